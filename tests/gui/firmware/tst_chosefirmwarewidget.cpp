// The model chooser: its list comes from the firmware index on the content server
// (nginx), its choice and its close reach the waiting worker.
#include "firmware/chosefirmwarewidget.h"
#include "firmware/firmwareindex.h"
#include "testservers.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtConcurrent>
#include <QtTest>

namespace {

const char kIndexPath[] = "Korvane/firmware/firmware-version-check-test.json";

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
    void initTestCase();
    void listsModelsOfTheIndex_data();
    void listsModelsOfTheIndex();
    void unreachableServerLeavesTheListEmpty();
    void listFetchHasATimeLimit();
    void choosingAModel();
    void closingWithoutAChoice();
    void workerThreadShowsAndHidesIt();

private:
    TestServers m_servers;
};

void ChosefirmwareWidgetTest::initTestCase()
{
    const QString error = m_servers.startTrusted();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    qputenv("VELMAR_CONTENT_SERVER", m_servers.nginxOrigin().toUtf8());
    m_servers.putFile(kIndexPath, R"({"CurrentVersion":{"Kv012":{"downloadURL":"https://h/12"},
                                                         "Kv011":{"downloadURL":"https://h/11"}}})");
}

void ChosefirmwareWidgetTest::listsModelsOfTheIndex_data()
{
    QTest::addColumn<QByteArray>("index"); // empty: the server has none
    QTest::addColumn<QStringList>("buttons");

    QTest::newRow("sorted, whatever the document's order")
        << QByteArray(R"({"CurrentVersion":{"Kv013":{"downloadURL":"https://h/13"},
                          "Kv011":{"downloadURL":"https://h/11"},"Kv012":{"downloadURL":"https://h/12"}}})")
        << QStringList{"Kv011", "Kv012", "Kv013"};
    QTest::newRow("model without downloadURL")
        << QByteArray(R"({"CurrentVersion":{"Kv020":{"fileURL":"https://h/20.img"},"Kv021":{}}})")
        << QStringList{"Kv020", "Kv021"};
    QTest::newRow("no CurrentVersion") << QByteArray(R"({"Versions":{"Kv011":{}}})") << QStringList();
    QTest::newRow("array at top level") << QByteArray(R"([{"CurrentVersion":{"Kv011":{}}}])") << QStringList();
    QTest::newRow("not JSON") << QByteArray("<html></html>") << QStringList();
    QTest::newRow("no index on the server") << QByteArray() << QStringList();
}

void ChosefirmwareWidgetTest::listsModelsOfTheIndex()
{
    QFETCH(QByteArray, index);
    QFETCH(QStringList, buttons);
    const QString path = m_servers.wwwDir() + "/" + kIndexPath;
    const QByteArray before = [&] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    if (index.isEmpty())
        QFile::remove(path);
    else
        m_servers.putFile(kIndexPath, index);

    ChosefirmwareWidget chooser;
    m_servers.putFile(kIndexPath, before);

    QCOMPARE(buttonTexts(chooser), buttons);
    QVERIFY(chooser.isHidden());
    QCOMPARE(chooser.windowTitle(), QString("选择你的设备"));
    QCOMPARE(chooser.size(), QSize(200, 270));
    QVERIFY(!(chooser.windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(chooser.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(chooser.chosenModel.isEmpty());
}

void ChosefirmwareWidgetTest::unreachableServerLeavesTheListEmpty()
{
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    qputenv("VELMAR_CONTENT_SERVER", QString("https://127.0.0.1:%1").arg(port).toUtf8());
    ChosefirmwareWidget chooser;
    qputenv("VELMAR_CONTENT_SERVER", m_servers.nginxOrigin().toUtf8());
    QVERIFY(buttonTexts(chooser).isEmpty());
}

void ChosefirmwareWidgetTest::listFetchHasATimeLimit()
{
    m_servers.putFile("silent.json", "{}");
    const QString url = m_servers.faultOrigin() + "/silent.json?silent=60";
    QVERIFY(FirmwareIndex::fetchModelList(url, 500).isEmpty());
    QCOMPARE(m_servers.faultHits("/silent.json?silent=60"), 1);
}

void ChosefirmwareWidgetTest::choosingAModel()
{
    ChosefirmwareWidget chooser;
    QSignalSpy closed(&chooser, &ChosefirmwareWidget::close);
    chooser.show();
    const QList<QPushButton*> buttons = chooser.findChildren<QPushButton*>();
    QCOMPARE(buttons.size(), 2);
    QTest::mouseClick(buttons.at(1), Qt::LeftButton);

    QCOMPARE(chooser.chosenModel, QString("Kv012"));
    QVERIFY(chooser.isHidden());
    QCOMPARE(closed.count(), 1);
}

void ChosefirmwareWidgetTest::closingWithoutAChoice()
{
    ChosefirmwareWidget chooser;
    QSignalSpy closed(&chooser, &ChosefirmwareWidget::close);
    chooser.show();
    QVERIFY(chooser.QWidget::close()); // what the title bar's close button does
    QCOMPARE(closed.count(), 1);
    QVERIFY(chooser.chosenModel.isEmpty());
    QVERIFY(chooser.isHidden());
}

void ChosefirmwareWidgetTest::workerThreadShowsAndHidesIt()
{
    ChosefirmwareWidget chooser;
    QFuture<void> show = QtConcurrent::run([&] { emit chooser.sigSetHide(false); });
    QTRY_VERIFY(show.isFinished() && chooser.isVisible());
    QFuture<void> hide = QtConcurrent::run([&] { emit chooser.sigSetHide(true); });
    QTRY_VERIFY(hide.isFinished() && chooser.isHidden());
}

QTEST_MAIN(ChosefirmwareWidgetTest)
#include "tst_chosefirmwarewidget.moc"
