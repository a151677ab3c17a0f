// The model chooser: its list comes from the firmware index the upgrade fetched (the window
// tests show the index is fetched once, in tst_firmwaremembers), its choice and its close
// reach the waiting worker.
#include "firmware/chosefirmwarewidget.h"

#include <QJsonDocument>
#include <QPushButton>
#include <QSignalSpy>
#include <QtConcurrent>
#include <QtTest>

namespace {

// Models listed out of order: a sorted chooser shows Kv011 first and Kv012 second, which
// choosingAModel relies on when it clicks the second button.
const QJsonObject kTwoModels{{"CurrentVersion", QJsonObject{{"Kv012", QJsonObject{{"downloadURL", "https://h/12"}}},
                                                            {"Kv011", QJsonObject{{"downloadURL", "https://h/11"}}}}}};

// Texts in the order findChildren yields the buttons; the tests compare this with the sorted model
// list, so that order must match the display order.
QStringList buttonTexts(const ChosefirmwareWidget& chooser)
{
    QStringList texts;
    for (const QPushButton* button : chooser.findChildren<QPushButton*>())
        texts << button->text();
    return texts;
}

} // namespace

class ChosefirmwareWidgetTest : public QObject
{
    Q_OBJECT

private slots:
    void listsModelsOfTheIndex_data();
    void listsModelsOfTheIndex();
    void choosingAModel();
    void closingWithoutAChoice();
    void workerThreadShowsAndHidesIt();
};

// Besides sorting, rows check that a model without downloadURL still gets a button with an empty
// URL, and that a missing, non-object or empty CurrentVersion gives no buttons at all.
void ChosefirmwareWidgetTest::listsModelsOfTheIndex_data()
{
    QTest::addColumn<QByteArray>("index");
    QTest::addColumn<QStringList>("buttons");
    QTest::addColumn<QStringList>("downloadUrls");

    QTest::newRow("sorted, whatever the document's order")
        << QByteArray(R"({"CurrentVersion":{"Kv013":{"downloadURL":"https://h/13"},
                          "Kv011":{"downloadURL":"https://h/11"},"Kv012":{"downloadURL":"https://h/12"}}})")
        << QStringList{"Kv011", "Kv012", "Kv013"} << QStringList{"https://h/11", "https://h/12", "https://h/13"};
    // A fileURL is not taken for a downloadURL: both models appear, each with an empty URL.
    QTest::newRow("model without downloadURL")
        << QByteArray(R"({"CurrentVersion":{"Kv020":{"fileURL":"https://h/20.img"},"Kv021":{}}})")
        << QStringList{"Kv020", "Kv021"} << QStringList{"", ""};
    QTest::newRow("no CurrentVersion") << QByteArray(R"({"Versions":{"Kv011":{}}})") << QStringList() << QStringList();
    QTest::newRow("CurrentVersion not an object") << QByteArray(R"({"CurrentVersion":["Kv011"]})") << QStringList()
                                                  << QStringList();
    QTest::newRow("empty index") << QByteArray("{}") << QStringList() << QStringList();
}

void ChosefirmwareWidgetTest::listsModelsOfTheIndex()
{
    QFETCH(QByteArray, index);
    QFETCH(QStringList, buttons);
    QFETCH(QStringList, downloadUrls);
    const QJsonObject parsed = QJsonDocument::fromJson(index).object();

    ChosefirmwareWidget chooser(parsed);

    QCOMPARE(buttonTexts(chooser), buttons);
    // keys() and values() come out in the same order, so the n-th URL belongs to the n-th button.
    QCOMPARE(ChosefirmwareWidget::GetFirmwareJson(parsed).keys(), buttons);
    QCOMPARE(ChosefirmwareWidget::GetFirmwareJson(parsed).values(), downloadUrls);
    // Building the chooser shows nothing; it appears only when the worker asks for it.
    QVERIFY(chooser.isHidden());
    QCOMPARE(chooser.windowTitle(), QString("选择你的设备"));
    QCOMPARE(chooser.size(), QSize(200, 270));
    QVERIFY(!(chooser.windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(chooser.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(chooser.chosenModel.isEmpty());
}

void ChosefirmwareWidgetTest::choosingAModel()
{
    ChosefirmwareWidget chooser(kTwoModels);
    // The spy needs a signal, so this close is the chooser's own signal, the one the waiting
    // worker sees, not the QWidget slot.
    QSignalSpy closed(&chooser, &ChosefirmwareWidget::close);
    chooser.show();
    const QList<QPushButton*> buttons = chooser.findChildren<QPushButton*>();
    QCOMPARE(buttons.size(), 2);
    // The second button is Kv012: clicking records it, hides the window and emits close exactly
    // once.
    QTest::mouseClick(buttons.at(1), Qt::LeftButton);

    QCOMPARE(chooser.chosenModel, QString("Kv012"));
    QVERIFY(chooser.isHidden());
    QCOMPARE(closed.count(), 1);
}

void ChosefirmwareWidgetTest::closingWithoutAChoice()
{
    ChosefirmwareWidget chooser(kTwoModels);
    QSignalSpy closed(&chooser, &ChosefirmwareWidget::close);
    chooser.show();
    // Qualified to reach the QWidget slot, because the plain name refers to the chooser's signal.
    QVERIFY(chooser.QWidget::close()); // what the title bar's close button does
    QCOMPARE(closed.count(), 1);
    QVERIFY(chooser.chosenModel.isEmpty());
    QVERIFY(chooser.isHidden());
}

void ChosefirmwareWidgetTest::workerThreadShowsAndHidesIt()
{
    ChosefirmwareWidget chooser(kTwoModels);
    // The signal is emitted from a pool thread; QTRY_VERIFY spins the event loop until the queued
    // show arrives, and waiting for the future keeps the lambda's reference to chooser from
    // outliving it.
    QFuture<void> show = QtConcurrent::run([&] { emit chooser.sigSetHide(false); });
    QTRY_VERIFY(show.isFinished() && chooser.isVisible());
    QFuture<void> hide = QtConcurrent::run([&] { emit chooser.sigSetHide(true); });
    QTRY_VERIFY(hide.isFinished() && chooser.isHidden());
}

// QTEST_MAIN creates a full application object, which the widget tests need.
QTEST_MAIN(ChosefirmwareWidgetTest)
#include "tst_chosefirmwarewidget.moc"
