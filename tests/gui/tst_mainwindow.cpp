/*
 * Builds the main window over a fresh backdrop in each case. It checks the window's layout, mouse
 * handling, progress picture, run-mode variants, and the signals that update its widgets from
 * other threads. makeWindow waits for the construction log to finish and then clears it, so each
 * case sees only its own log lines. cleanup destroys the backdrop after every case; the window
 * gets the backdrop as its first constructor argument and is not deleted separately. Worker
 * emissions go through runOnWorkerThread, which joins the thread before returning, so any widget
 * change seen afterwards was delivered by the main event loop.
 */
#include "shell/backgroundwidget.h"
#include "shell/bringtoforeground.h"
#include "common/messageoutput.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QtTest>

namespace {
bool sameColour(QRgb pixel, const QColor &expected)
{
    // Allows a difference of up to 2 per channel, so small rounding differences in rendering still
    // match; alpha is ignored.
    return qAbs(qRed(pixel) - expected.red()) <= 2 && qAbs(qGreen(pixel) - expected.green()) <= 2
        && qAbs(qBlue(pixel) - expected.blue()) <= 2;
}

struct Message {
    QString category;
    QtMsgType type;
    QString text;
};
// Filled by collectMessages while statusTitlesOnTheirOwnChannel has it installed; that case clears
// it first.
QList<Message> messages;

void collectMessages(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // May be called from worker threads; the test reads the list only after those threads have
    // been joined.
    messages.append({QString::fromLatin1(context.category), type, text});
}

// Blocks until the work ends. The emissions are then finished, but queued slots have not yet run,
// because the main thread sat in wait instead of its event loop.
void runOnWorkerThread(const std::function<void()> &work)
{
    std::unique_ptr<QThread> worker(QThread::create(work));
    worker->start();
    worker->wait();
}
} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void staleImageRemovedAndToolPaths();
    void tabSize_data();
    void tabSize();
    void middleClick_data();
    void middleClick();
    void progressPicture_data();
    void progressPicture();
    void runModeControls_data();
    void runModeControls();
    void partitionBoxes();
    void signalsFromWorkerThread();
    void signalsOnMainThread();
    void statusTitlesOnTheirOwnChannel();
    void comboArrowFollowsPointerAndList();

private:
    // The defaults build the normal, non-run mode.
    bringToForeground *makeWindow(bool kv031 = false, bool korvane = false, const QString &device = {});

    QTemporaryDir workDir;
    // Owning the backdrop here lets cleanup drop each case's windows before the next case builds
    // new ones.
    std::unique_ptr<BackgroundWidget> backdrop;
};

void TestMainWindow::initTestCase()
{
    QVERIFY(QDir::setCurrent(workDir.path()));
}

void TestMainWindow::cleanup()
{
    backdrop.reset();
}

bringToForeground *TestMainWindow::makeWindow(bool kv031, bool korvane, const QString &device)
{
    // Assigning replaces, and so destroys, any backdrop left from before.
    backdrop = std::make_unique<BackgroundWidget>();
    backdrop->show();
    auto *window = new bringToForeground(backdrop.get(), kv031, korvane, device);
    window->show();
    // A failure only warns, so cases that need no painting still run.
    if (!QTest::qWaitForWindowExposed(backdrop.get()))
        qWarning("backdrop not exposed");
    // The window logs its own construction (the IAP dialog); cases look at their own lines.
    QTextEdit *log = window->textWindow->textEdit;
    // If the final construction line landed after the clear, it would mix into the case's own log,
    // so the wait comes first.
    if (!QTest::qWaitFor([log] { return log->toPlainText().endsWith(QStringLiteral("create IAPUpDate Mode done.")); }))
        qWarning("construction log lines missing");
    log->clear();
    return window;
}

void TestMainWindow::staleImageRemovedAndToolPaths()
{
    // Plants a stale image in tmp beside the test binary; constructing the window must delete it.
    const QString programDir = QCoreApplication::applicationDirPath();
    QVERIFY(QDir(programDir).mkpath(QStringLiteral("tmp")));
    QFile stale(programDir + QStringLiteral("/tmp/dev.img"));
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write("old image");
    stale.close();

    bringToForeground *window = makeWindow();
    QVERIFY(!QFile::exists(programDir + QStringLiteral("/tmp/dev.img")));
    // Tool paths are the binary's folder plus fixed names, independent of the working directory
    // set in initTestCase.
    QCOMPARE(window->toolPath, programDir + QStringLiteral("/morvast"));
    QCOMPARE(window->hidToolPath, programDir + QStringLiteral("/morvastHid"));
    QVERIFY(window->lastDirFile.endsWith(QStringLiteral("/last_dir.txt")));
    QCOMPARE(window->size(), QSize(800, 490));
    QVERIFY(window->startButton->isEnabled());
    QCOMPARE(window->progressBar->value(), 0);
    QVERIFY(window->checkConnectTimer->isActive());
    QCOMPARE(window->checkConnectTimer->interval(), 1000);
}

void TestMainWindow::tabSize_data()
{
    QTest::addColumn<QString>("title");
    // The long title shows the width does not grow with the text, and the empty one shows it does
    // not shrink.
    QTest::newRow("short") << "x";
    QTest::newRow("empty") << "";
    QTest::newRow("long") << "A title far longer than any tab of one hundred and twelve pixels";
}

void TestMainWindow::tabSize()
{
    QFETCH(QString, title);
    bringToForeground *window = makeWindow();
    window->tabWidget->addTab(new QWidget, title);
    QTabBar *bar = window->tabWidget->tabBar();
    QVERIFY(qobject_cast<CustomTabBar *>(bar));
    // Every tab, including those the window created itself, must be exactly 112 by 32.
    for (int i = 0; i < bar->count(); ++i)
        QCOMPARE(bar->tabRect(i).size(), QSize(112, 32));
}

void TestMainWindow::middleClick_data()
{
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<QPoint>("position");
    QTest::addColumn<bool>("opensLocalFile");

    // The rows probe a hit area whose inclusive corners are (709, 305) and (759, 320) in flashTab
    // coordinates. One pixel beyond any edge misses, and only the middle button counts.
    QTest::newRow("middle, top left corner") << Qt::MiddleButton << QPoint(709, 305) << true;
    QTest::newRow("middle, bottom right corner") << Qt::MiddleButton << QPoint(759, 320) << true;
    QTest::newRow("middle, inside") << Qt::MiddleButton << QPoint(730, 312) << true;
    QTest::newRow("middle, left of it") << Qt::MiddleButton << QPoint(708, 305) << false;
    QTest::newRow("middle, right of it") << Qt::MiddleButton << QPoint(760, 320) << false;
    QTest::newRow("middle, above") << Qt::MiddleButton << QPoint(730, 304) << false;
    QTest::newRow("middle, below") << Qt::MiddleButton << QPoint(730, 321) << false;
    QTest::newRow("left, inside") << Qt::LeftButton << QPoint(730, 312) << false;
    QTest::newRow("left, corner") << Qt::LeftButton << QPoint(709, 305) << false;
    QTest::newRow("right, inside") << Qt::RightButton << QPoint(730, 312) << false;
}

void TestMainWindow::middleClick()
{
    QFETCH(Qt::MouseButton, button);
    QFETCH(QPoint, position);
    QFETCH(bool, opensLocalFile);

    bringToForeground *window = makeWindow();
    // The local file controls start hidden; a qualifying click sets localFileMode and shows both.
    QVERIFY(window->filePathEdit->isHidden());
    QVERIFY(window->chooseFileButton->isHidden());

    QTest::mouseClick(window->flashTab, button, {}, position);
    QCOMPARE(window->localFileMode, opensLocalFile);
    QCOMPARE(window->filePathEdit->isVisible(), opensLocalFile);
    QCOMPARE(window->chooseFileButton->isVisible(), opensLocalFile);
}

void TestMainWindow::progressPicture_data()
{
    // The expected heights equal 125 rows times percent / 100 with the fraction dropped: 10 gives
    // 12.5, so 12; 50.5 gives 63.125, so 63; 80 gives exactly 100.
    QTest::addColumn<double>("percent");
    QTest::addColumn<int>("filledRows");

    QTest::newRow("0") << 0.0 << 0;
    QTest::newRow("10") << 10.0 << 12;
    QTest::newRow("50") << 50.0 << 62;
    QTest::newRow("50.5") << 50.5 << 63;
    QTest::newRow("80") << 80.0 << 100;
    QTest::newRow("100") << 100.0 << 125;
}

// The body spans rows 115..239; the fill rises from its bottom edge. Column 20 lies between
// the body's left edge and the screen, clear of the rounded corners in rows 125..235.
void TestMainWindow::progressPicture()
{
    QFETCH(double, percent);
    QFETCH(int, filledRows);

    bringToForeground *window = makeWindow();
    WidgetTab1 *page = window->flashTab;
    // Emitting from a worker sends the value through the queued path; the QTRY waits until the
    // event loop has stored it in JD.
    runOnWorkerThread([page, percent] { emit page->sigSetPicJD(percent); });
    QTRY_COMPARE(page->JD, percent);

    const QImage picture = page->grab().toImage();
    const QColor body(154, 154, 154);
    const QColor fill(45, 99, 167);
    // The body's bottom row is 239, so the fill covers rows 240 - filledRows through 239; at 50
    // percent, that is rows 178 to 239.
    const int firstFilledRow = 240 - filledRows;
    for (int y = 125; y <= 235; ++y) {
        const QRgb pixel = picture.pixel(20, y);
        const QColor expected = y >= firstFilledRow ? fill : body;
        QVERIFY2(sameColour(pixel, expected),
                 qPrintable(QStringLiteral("row %1 is %2").arg(y).arg(QColor(pixel).name())));
    }
    // These two points must stay white at every percent, so the fill does not paint over them.
    QVERIFY(sameColour(picture.pixel(100, 180), Qt::white));
    QVERIFY(sameColour(picture.pixel(182, 177), Qt::white));
}

void TestMainWindow::runModeControls_data()
{
    QTest::addColumn<bool>("kv031");
    QTest::addColumn<bool>("korvane");
    QTest::addColumn<QString>("device");

    // The third row sets only the second flag and gives a device name; both special modes hide the
    // same controls.
    QTest::newRow("normal") << false << false << "";
    QTest::newRow("Kv031") << true << false << "";
    QTest::newRow("Korvane Kv012") << false << true << "Kv012";
}

void TestMainWindow::runModeControls()
{
    QFETCH(bool, kv031);
    QFETCH(bool, korvane);
    QFETCH(QString, device);
    const bool runMode = kv031 || korvane;

    bringToForeground *window = makeWindow(kv031, korvane, device);
    QCOMPARE(window->kv031Mode, kv031);
    QCOMPARE(window->korvaneMode, korvane);
    QCOMPARE(window->runDeviceName, device);

    const QList<QWidget *> userControls{window->iapCheckBox,       window->restartCheckBox,
                                        window->connectTypeLabel,  window->writeTypeBox,
                                        window->partitionCheckBox, window->partitionSeparator,
                                        window->logCheckBox,       window->startButton};
    // Each user control is hidden exactly in the run modes; the class name in the failure message
    // identifies which control failed.
    for (QWidget *control : userControls)
        QVERIFY2(control->isHidden() == runMode, qPrintable(control->metaObject()->className()));
    QCOMPARE(window->tabWidget->tabBar()->isTabVisible(0), !runMode);
    QVERIFY(window->flashTab->isVisible());
    QVERIFY(window->noticeLabel->isVisible());
    QVERIFY(window->connectionLabel->isVisible());

    QCOMPARE(window->noticeLabel->size(), runMode ? QSize(480, 250) : QSize(280, 100));
    const QString notice = window->noticeLabel->text();
    QVERIFY2(notice.startsWith(runMode ? QStringLiteral("    Warm Tips:\n\n    1. During the firmware")
                                       : QStringLiteral("    Note:\n    Do not shake the USB cable")),
             qPrintable(notice));
    QCOMPARE(window->noticeDividerLayout->contentsMargins(),
             runMode ? QMargins(200, 50, 0, 0) : QMargins(70, 50, 0, 0));
}

void TestMainWindow::partitionBoxes()
{
    bringToForeground *window = makeWindow();
    // The five boxes start hidden and are always checked and disabled, so they show a fixed set
    // that cannot be changed; only their visibility follows partitionCheckBox.
    QCOMPARE(window->partitionBoxes.size(), 5);
    QStringList names;
    for (QCheckBox *box : window->partitionBoxes) {
        names << box->text();
        QVERIFY(box->isHidden());
    }
    QCOMPARE(names, (QStringList{"spl", "env", "os", "rodata", "data"}));
    QVERIFY(!window->partitionCheckBox->isChecked());

    // Toggling true, false, true checks that hiding is undone as well as the first showing.
    for (bool checked : {true, false, true}) {
        window->partitionCheckBox->setChecked(checked);
        for (QCheckBox *box : window->partitionBoxes) {
            QCOMPARE(box->isVisible(), checked);
            QVERIFY(box->isChecked());
            QVERIFY(!box->isEnabled());
        }
    }
}

// Emitted elsewhere, nothing changes until the main thread's event loop runs the slots.
void TestMainWindow::signalsFromWorkerThread()
{
    bringToForeground *window = makeWindow();
    runOnWorkerThread([window] {
        emit window->sigSetBtnEnable(window->startButton, false);
        emit window->sigStartCheckDeviceQTimer(false);
        emit window->sigSetprogressBarValue(42);
        emit window->sigAppendLog(window->textWindow, QStringLiteral("from the worker"));
        emit window->sigSetStateTitle(QStringLiteral("state from the worker"));
        emit window->sigSetPVIDState(QStringLiteral("id from the worker"));
    });
    // Checked before any event processing: the worker has finished but no queued slot has run, so
    // nothing has changed yet.
    QVERIFY(window->startButton->isEnabled());
    QVERIFY(window->checkConnectTimer->isActive());
    QCOMPARE(window->progressBar->value(), 0);

    // The id label is set by the last signal emitted, and queued slots run in emission order, so
    // once it changes all the earlier updates have landed too.
    QTRY_COMPARE(window->upgradeIdLabel->text(), QStringLiteral("id from the worker"));
    QVERIFY(!window->startButton->isEnabled());
    QVERIFY(!window->checkConnectTimer->isActive());
    QCOMPARE(window->progressBar->value(), 42);
    QCOMPARE(window->textWindow->textEdit->toPlainText(), QStringLiteral("from the worker"));
    QCOMPARE(window->stateLabel->text(), QStringLiteral("state from the worker"));

    runOnWorkerThread([window] {
        emit window->sigStartCheckDeviceQTimer(true);
        emit window->sigSetBtnEnable(window->startButton, true);
    });
    // Restarting the timer keeps its one-second interval.
    QTRY_VERIFY(window->startButton->isEnabled());
    QVERIFY(window->checkConnectTimer->isActive());
    QCOMPARE(window->checkConnectTimer->interval(), 1000);
}

// On the main thread the automatic connections run at once; the log line still waits its turn.
void TestMainWindow::signalsOnMainThread()
{
    bringToForeground *window = makeWindow();
    emit window->sigAppendLog(window->textWindow, QStringLiteral("first"));
    emit window->sigSetStateTitle(QStringLiteral("direct"));
    emit window->sigSetprogressBarValue(7);
    QCOMPARE(window->stateLabel->text(), QStringLiteral("direct"));
    QCOMPARE(window->progressBar->value(), 7);
    // The log text is still empty although the other two widgets updated at once, so sigAppendLog
    // is queued even when emitted on the main thread.
    QCOMPARE(window->textWindow->textEdit->toPlainText(), QString());
    emit window->sigAppendLog(window->textWindow, QStringLiteral("second"));
    // Both queued lines arrive in emission order, joined by a newline.
    QTRY_COMPARE(window->textWindow->textEdit->toPlainText(), QStringLiteral("first\nsecond"));
}

void TestMainWindow::comboArrowFollowsPointerAndList()
{
    // The arrow area shows XL.png until the pointer enters, then XLChose.png. It stays highlighted
    // while the popup is open, even after the pointer leaves, and closing the popup restores the
    // normal picture.
    bringToForeground *window = makeWindow();
    CustomComboBox *box = window->writeTypeBox;
    QCOMPARE(box->size(), QSize(61, 27));
    QCOMPARE(box->currentText(), QStringLiteral("USB"));

    // A pixel of the arrow's background, compared with the same pixel of each picture.
    const QImage normal(QStringLiteral(":/images/XL.png"));
    const QImage highlighted(QStringLiteral(":/images/XLChose.png"));
    QVERIFY(!normal.isNull() && !highlighted.isNull());
    const QPoint inBox(box->width() - 8, 4);
    // Maps the sampled box pixel to the same pixel of a picture drawn one pixel in from the box's
    // right and top edges. With width 61 and a picture w pixels wide, box pixel (53, 4) maps to
    // (53 - (61 - w + 1), 3).
    const QPoint inPicture = inBox - QPoint(box->width() - normal.width() + 1, 1);
    auto shows = [&](const QImage &picture) {
        return sameColour(box->grab().toImage().pixel(inBox), picture.pixelColor(inPicture));
    };
    QVERIFY(shows(normal));

    // Enter and leave events are sent directly, so no real pointer position is needed.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), box->mapToGlobal(QPointF(5, 5)));
    QCoreApplication::sendEvent(box, &enter);
    QVERIFY(shows(highlighted));
    box->showPopup();
    QVERIFY(box->popupVisible);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(box, &leave);
    QVERIFY(shows(highlighted));
    box->hidePopup();
    QVERIFY(!box->popupVisible);
    QVERIFY(shows(normal));
}

void TestMainWindow::statusTitlesOnTheirOwnChannel()
{
    bringToForeground *window = makeWindow();
    messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectMessages);
    // Restoring the handler and clearing the rules on every exit, including after a failed check,
    // keeps later cases unaffected.
    const auto restore = qScopeGuard([previous] {
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QString());
    });

    // Off unless asked for.
    emit window->sigSetStateTitle(QStringLiteral("CurrentStatus: unheard"));
    // With no rule set, this title's info line is filtered out, so the list later holds only the
    // two titles emitted after the rule is set.
    QTRY_COMPARE(window->stateLabel->text(), QStringLiteral("CurrentStatus: unheard"));

    // Asked for, as a script does with QT_LOGGING_RULES: every title, from the worker too,
    // in the order shown, and nothing else on that channel.
    QLoggingCategory::setFilterRules(QStringLiteral("velmar.status.info=true"));
    runOnWorkerThread([window] {
        emit window->sigSetStateTitle(QStringLiteral("CurrentStatus: Trying to Parse Firmware Address from Server..."));
        emit window->sigAppendLog(window->textWindow, QStringLiteral("Get File Address Failed!"));
        emit window->sigSetStateTitle(QStringLiteral("当前状态: 解析文件地址失败"));
    });
    QTRY_COMPARE(window->stateLabel->text(), QStringLiteral("当前状态: 解析文件地址失败"));
    QList<Message> status;
    for (const Message &m : std::as_const(messages))
        if (m.category == QLatin1String("velmar.status"))
            status << m;
    // Exactly the two titles, in emission order, with the log line emitted between them absent
    // from the status category.
    QCOMPARE(status.size(), 2);
    QCOMPARE(status.at(0).text, QStringLiteral("CurrentStatus: Trying to Parse Firmware Address from Server..."));
    QCOMPARE(status.at(1).text, QStringLiteral("当前状态: 解析文件地址失败"));
    for (const Message &m : status)
        QCOMPARE(m.type, QtInfoMsg);
    // The log window and file keep their lines only.
    QCOMPARE(window->textWindow->textEdit->toPlainText(), QStringLiteral("Get File Address Failed!"));
    // The relative path resolves in the temporary working directory, where the window writes its
    // log file.
    QFile file(QStringLiteral("UPDLog.txt"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray logFile = file.readAll();
    QVERIFY(logFile.contains("Get File Address Failed!"));
    QVERIFY(!logFile.contains("CurrentStatus"));
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
