// The IAP dialog with the main window as its host and the stand-in programmer behind it.
#include "iap/iapupdate.h"
#include "shell/backgroundwidget.h"
#include "shell/bringtoforeground.h"
#include "vexloscenario.h"

#include "common/languageutilities.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

namespace {

// Looks up key through the LanguageUtilities singleton, with two empty strings for the other
// arguments. Expected titles are built with it, so the comparisons hold whatever translation is
// loaded.
QString title(const char *key)
{
    return LanguageUtilities::instance()->getTranslation(QString::fromLatin1(key), QString(), QString());
}

// The IAP model as the polling recognises it.
RecognisedDevice recognisedKv094()
{
    RecognisedDevice device;
    // Assigns only the VPID base part of the device, and the rest of RecognisedDevice keeps its
    // defaults. With these numbers the programmer later gets "3142" and "38" (hex, no leading
    // zeros), and the log shows them in decimal as "56,12610", pid first.
    static_cast<VPID &>(device) = VPID{QStringLiteral("Kv094"), 0x3142, 0x0038, true};
    return device;
}

} // namespace

// Each case installs its own programmer scenario and then builds a fresh window, because the
// window's construction already runs one query. The list fields record emissions in arrival order,
// and init empties them.
class IapUpdateTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void createdHiddenWithTheFirstQuery();
    void portTypeChange_data();
    void portTypeChange();
    void shownByIapSetAndClosingUnchecksIt();
    void followsTheBackdrop();
    void download_data();
    void download();
    void noDeviceMarker();
    void onlyBinFilesAreDownloaded_data();
    void onlyBinFilesAreDownloaded();
    void hungQueryAndAnExitWithoutMarker();
    void secondStartWhileRunning();
    void programmerThatDoesNotStart();
    void downloadRefusedWhileTheWindowUpgrades_data();
    void downloadRefusedWhileTheWindowUpgrades();

private:
    void makeWindow();
    QString logText() const;
    void expectIdle();

    // Reset last in cleanup, so the scenario's environment stays set while the window is torn
    // down.
    std::unique_ptr<VexloScenario> vexlo;
    std::unique_ptr<BackgroundWidget> backdrop;
    // Neither window nor dialog is deleted here: cleanup resets the backdrop and then only clears
    // these pointers.
    bringToForeground *window = nullptr;
    IAPUpDate *dialog = nullptr;
    QStringList titles;
    // Every progress value emitted by the window, in order. A download starts it with 0, so the
    // first reported step is at index 1.
    QList<int> progress;
    QList<bool> finished;
    // Holds the image paths. No test writes a file into it, so only the path and its suffix
    // matter.
    QTemporaryDir dir;
};

void IapUpdateTest::init()
{
    titles.clear();
    progress.clear();
    finished.clear();
}

void IapUpdateTest::cleanup()
{
    backdrop.reset();
    window = nullptr;
    dialog = nullptr;
    vexlo.reset();
}

// Must run after the scenario is set, since constructing bringToForeground creates the dialog and
// runs its first query. The signal hookups come after construction, so anything emitted while
// building is not recorded.
void IapUpdateTest::makeWindow()
{
    backdrop = std::make_unique<BackgroundWidget>();
    backdrop->show();
    window = new bringToForeground(backdrop.get(), false, false, QString());
    window->show();
    dialog = window->iapDialog;
    QVERIFY(dialog);
    connect(window, &bringToForeground::sigSetStateTitle, this, [this](QString text) { titles << text; });
    connect(window, &bringToForeground::sigSetprogressBarValue, this, [this](int value) { progress << value; });
    connect(dialog, &IAPUpDate::iapFinished, this, [this](bool ok) { finished << ok; });
    // Flushes queued work from construction before the case inspects the widgets.
    QCoreApplication::processEvents();
}

QString IapUpdateTest::logText() const
{
    // Processes events first so appends queued from other threads reach the text edit before it is
    // read.
    QCoreApplication::processEvents();
    return window->textWindow->textEdit->toPlainText();
}

// Polling and the start button are back, the dialog is ready for the next download.
void IapUpdateTest::expectIdle()
{
    // Everything a finished or refused download must restore: connection polling, both start
    // buttons, and no programmer process kept.
    QVERIFY(window->checkConnectTimer->isActive());
    QVERIFY(window->startButton->isEnabled());
    QVERIFY(dialog->downloadButton->isEnabled());
    QVERIFY(!dialog->iapProcess);
}

void IapUpdateTest::createdHiddenWithTheFirstQuery()
{
    vexlo = std::make_unique<VexloScenario>("[GetData]\nprint COM: /dev/ttyS0;COM:/dev/ttyS1 ;device: Link 2;\n");
    makeWindow();

    QVERIFY(!dialog->isVisible());
    QVERIFY(dialog->windowFlags() & Qt::Tool);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("IAP UpDate"));
    QCOMPARE(dialog->size(), QSize(320, 260));
    QCOMPARE(dialog->pos(), backdrop->geometry().topLeft());
    QCOMPARE(dialog->programPath, QCoreApplication::applicationDirPath() + QStringLiteral("/Vexlo.exe"));
    // Only the construction's query has run, and with no recognised device its vid and pid are
    // passed as "-1".
    QCOMPARE(vexlo->runs(), (QList<QStringList>{{"GetData", "-1", "-1"}}));
    // The scenario's output is split at ';'. The two "COM:" entries fill the USART port list,
    // trimmed of the stray space. The "device:" entry goes to the USB list that the USB row of
    // portTypeChange shows.
    QCOMPARE(dialog->portTypeBox->currentText(), QStringLiteral("USART"));
    QCOMPARE(dialog->portNameBox->count(), 2);
    QCOMPARE(dialog->portNameBox->itemText(0), QStringLiteral("/dev/ttyS0"));
    QCOMPARE(dialog->portNameBox->itemText(1), QStringLiteral("/dev/ttyS1"));
    QCOMPARE(dialog->portNameBox->currentIndex(), 0);
    QCOMPARE(dialog->rateBox->count(), 19);
    QCOMPARE(dialog->rateBox->currentText(), QStringLiteral("110"));
    QCOMPARE(dialog->appStartEdit->text(), QStringLiteral("08004000"));
    QVERIFY(!dialog->addressEdit->isEnabled());
    QVERIFY(!dialog->crcCheckBox->isEnabled() && !dialog->crcCheckBox->isChecked());
    QCOMPARE(dialog->downloadButton->text(), QStringLiteral("Download"));

    const QString log = logText();
    QVERIFY(log.contains(QStringLiteral("IAP RunProcessGetData: COM: /dev/ttyS0;COM:/dev/ttyS1 ;device: Link 2;")));
    // The two lines must be adjacent in the log, and the "done" line must come after them.
    const qsizetype creating = log.indexOf(QStringLiteral("create IAPUpDate Mode...\nIAP Process exists\n"));
    QVERIFY2(creating >= 0, qPrintable(log));
    QVERIFY(log.indexOf(QStringLiteral("create IAPUpDate Mode done.")) > creating);
}

// Pins the exact label text per type. CAN and SPI keep "Port Name: " with its trailing space,
// while I2C sets "Port Name:" without it. The USB row has an empty first rate because its rate box
// has no item 0.
void IapUpdateTest::portTypeChange_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("addressEnabled");
    QTest::addColumn<bool>("crcEnabled");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("firstRate");

    const QStringList ports{"/dev/ttyS0", "/dev/ttyS1"};
    QTest::newRow("USB") << "USB" << "USB Device: " << false << true << QStringList{"Link 2"} << "";
    QTest::newRow("CAN keeps the label") << "CAN" << "Port Name: " << false << false << ports << "1Mbit";
    QTest::newRow("SPI keeps the label") << "SPI" << "Port Name: " << false << false << ports << "13.5MHz";
    QTest::newRow("I2C") << "I2C" << "Port Name:" << true << true << ports << "1M";
}

void IapUpdateTest::portTypeChange()
{
    QFETCH(QString, type);
    vexlo = std::make_unique<VexloScenario>("[GetData]\nprint COM: /dev/ttyS0;COM:/dev/ttyS1 ;device: Link 2;\n");
    makeWindow();

    dialog->portTypeBox->setCurrentText(type);
    QTEST(dialog->portNameLabel->text(), "label");
    QTEST(dialog->addressEdit->isEnabled(), "addressEnabled");
    QTEST(dialog->crcCheckBox->isEnabled(), "crcEnabled");
    QStringList names;
    for (int i = 0; i < dialog->portNameBox->count(); ++i)
        names << dialog->portNameBox->itemText(i);
    QTEST(names, "names");
    QTEST(dialog->rateBox->itemText(0), "firstRate");
    // Changing the port type runs a second query after the construction's one.
    QCOMPARE(vexlo->runs().size(), 2);
}

void IapUpdateTest::shownByIapSetAndClosingUnchecksIt()
{
    vexlo = std::make_unique<VexloScenario>();
    makeWindow();

    window->iapCheckBox->setChecked(true);
    QVERIFY(dialog->isVisible());
    window->iapCheckBox->setChecked(false);
    QVERIFY(!dialog->isVisible());

    window->iapCheckBox->setChecked(true);
    // Closing succeeds and unchecks the box, so the checkbox and the dialog's visibility stay in
    // step both ways.
    QVERIFY(dialog->close());
    QVERIFY(!window->iapCheckBox->isChecked());
    QVERIFY(!dialog->isVisible());
}

void IapUpdateTest::followsTheBackdrop()
{
    vexlo = std::make_unique<VexloScenario>();
    makeWindow();
    window->iapCheckBox->setChecked(true);

    backdrop->move(140, 60);
    // Retried because the move reaches the dialog through the event loop.
    QTRY_COMPARE(dialog->pos(), backdrop->geometry().topLeft());

    dialog->move(500, 400);
    // A resize event sent straight to the backdrop realigns the dialog at once, even after it was
    // moved away. The WindowActivate case below shows that other events leave it where it is.
    QResizeEvent resize(backdrop->size(), backdrop->size());
    QCoreApplication::sendEvent(backdrop.get(), &resize);
    QCOMPARE(dialog->pos(), backdrop->geometry().topLeft());

    dialog->move(500, 400);
    QEvent other(QEvent::WindowActivate);
    QCoreApplication::sendEvent(backdrop.get(), &other);
    QCOMPARE(dialog->pos(), QPoint(500, 400));
}

void IapUpdateTest::download_data()
{
    QTest::addColumn<bool>("usbDefaults");
    QTest::addColumn<QStringList>("startArguments"); // without the file

    // Argument order after "Start": port type index (0 USART, 1 USB), an empty field, vid and pid
    // in hex, two port-selection fields, the rate, the start address, and the crc flag. The USB
    // defaults leave the rate empty and turn crc on.
    QTest::newRow("USART") << false
                           << QStringList{"Start", "0", "", "3142", "38", "0", "0", "110", "08004000", "false"};
    QTest::newRow("USB defaults") << true
                                  << QStringList{"Start", "1", "", "3142", "38", "0", "0", "", "08004000", "true"};
}

void IapUpdateTest::download()
{
    QFETCH(bool, usbDefaults);
    QFETCH(QStringList, startArguments);
    // The programmer reports 42, pauses so the busy state can be checked, reports 100 and then
    // hangs. The run can only end by the dialog ending the process.
    vexlo = std::make_unique<VexloScenario>("[GetData]\nprint COM: /dev/ttyS0;device: Link 2;\n"
                                            "[Start]\nprint SetProgress: 42\nsleep 300\nprint SetProgress:100\nhang\n");
    makeWindow();
    if (usbDefaults)
        dialog->DefaultUsbProfileChose();
    window->currentDevice = recognisedKv094();
    // The upper-case suffix still counts as .bin.
    const QString image = dir.filePath(QStringLiteral("app.BIN"));
    window->imagePath = image;

    // The worker hands an IAP model over from its pool thread.
    std::unique_ptr<QThread> worker(QThread::create([this] { emit dialog->sigStartClicked(); }));
    worker->start();
    // value(1, -1) waits for the second recorded value, the first being the 0 emitted at start.
    QTRY_COMPARE(progress.value(1, -1), 42);
    QVERIFY(!window->checkConnectTimer->isActive());
    QVERIFY(!window->startButton->isEnabled());
    QVERIFY(!dialog->downloadButton->isEnabled());
    // The hanging programmer has to be ended first, hence the long timeout.
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);

    // Reaching 100 ends the hanging process, so iapFinished carries false, yet the titles still
    // end in "Upgrade Successful".
    QCOMPARE(finished, QList<bool>{false}); // terminated at 100
    QCOMPARE(progress, (QList<int>{0, 42, 100}));
    QCOMPARE(window->progressBar->value(), 100);
    // Retried because this value is set after the signal arrives.
    QTRY_COMPARE(window->flashTab->JD, 100.0);
    QCOMPARE(titles, (QStringList{title("Current Status: Attempting to Upgrade..."),
                                  title("Current Status: IAP Progress"), title("Current Status: IAP Progress"),
                                  title("Current Status: Upgrade Successful")}));
    QCOMPARE(window->stateLabel->text(), title("Current Status: Upgrade Successful"));
    expectIdle();

    const QList<QStringList> runs = vexlo->runs();
    // The construction's query, the start's query, the download; the USB defaults' query too.
    QCOMPARE(runs.size(), usbDefaults ? 4 : 3);
    // The query just before the download carries the device's vid and pid in hex.
    QCOMPARE(runs[runs.size() - 2], (QStringList{"GetData", "3142", "38"}));
    QCOMPARE(runs.last(), startArguments + QStringList{QDir::toNativeSeparators(image)});
    const QString log = logText();
    for (const char *line : {"IAP comm ModeInit...", "check IAP Process exists...", "IAPPVID: 56,12610",
                             "IAPData: COM: /dev/ttyS0;device: Link 2;", "try to Start IAP Process...",
                             "StopCheckConnectTimer.", "disable IAPbtnStart_", "SetProgress: 42", "SetProgress:100",
                             "IAP finished, exitCode=", "StartCheckConnectTimer.", "enable IAPbtnStart_"})
        QVERIFY2(log.contains(QLatin1String(line)), line);
}

void IapUpdateTest::noDeviceMarker()
{
    // The scenario has no GetData section, so both queries print nothing. The "no usb iap device"
    // output after progress 10 turns the run into a failure.
    vexlo = std::make_unique<VexloScenario>("[Start]\nprint SetProgress: 10\\nNo USB IAP device!\nsleep 300\n"
                                            "print error: no usb iap device!\nhang\n");
    makeWindow();
    window->imagePath = dir.filePath(QStringLiteral("app.bin"));
    dialog->onStartClicked();
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);

    QCOMPARE(progress, (QList<int>{0, 10}));
    QCOMPARE(titles, (QStringList{title("Current Status: Attempting to Upgrade..."),
                                  title("Current Status: IAP Progress"), title("Current Status: Upgrade Failed!")}));
    QVERIFY(logText().contains(QStringLiteral("Current PVID is Not IAP Dev.!")));
    // Fields 3 and 4 are vid and pid, "-1" because no device was set.
    QCOMPARE(vexlo->runs().last().mid(3, 2), (QStringList{"-1", "-1"}));
    expectIdle();
}

void IapUpdateTest::onlyBinFilesAreDownloaded_data()
{
    QTest::addColumn<QString>("file");
    QTest::newRow("image file") << "fw.img";
    // An empty path and a ".bin" in the middle of the name are refused like any other suffix.
    QTest::newRow("no file") << "";
    QTest::newRow("bin only in the middle") << "fw.bin.img";
}

void IapUpdateTest::onlyBinFilesAreDownloaded()
{
    QFETCH(QString, file);
    vexlo = std::make_unique<VexloScenario>();
    makeWindow();
    window->imagePath = file.isEmpty() ? QString() : dir.filePath(file);

    QStringList boxes;
    // onStartClicked blocks in a modal warning. This timer polls every 20 ms from inside that
    // modal loop, records the box and presses OK, so the call can return.
    QTimer closer;
    connect(&closer, &QTimer::timeout, this, [&boxes] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            boxes << box->windowTitle() + QLatin1Char('|') + box->text();
            box->button(QMessageBox::Ok)->click();
        }
    });
    closer.start(20);
    dialog->onStartClicked();

    QCOMPARE(boxes, QStringList{QStringLiteral("Warning!|u are not chose update file.!")});
    QVERIFY(logText().contains(QStringLiteral("UpDateFile is not .bin.!")));
    // The start's query runs before the file is checked, so a refused file still adds one query.
    QCOMPARE(vexlo->runs().size(), 2); // two queries, no download
    QVERIFY(finished.isEmpty());
    QVERIFY(titles.isEmpty());
    expectIdle();
}

void IapUpdateTest::downloadRefusedWhileTheWindowUpgrades_data()
{
    QTest::addColumn<QString>("file"); // what the Download would have taken
    QTest::newRow("a download that would start") << "app.bin";
    QTest::newRow("a download refused for its file") << "dev.img";
}

void IapUpdateTest::downloadRefusedWhileTheWindowUpgrades()
{
    QFETCH(QString, file);
    // Not expected to run: the refusal must come before any programmer is started.
    vexlo = std::make_unique<VexloScenario>("[Start]\nprint SetProgress: 5\nhang\n");
    makeWindow();
    window->currentDevice = recognisedKv094();
    window->imagePath = dir.filePath(file);
    // The start button's run is on: the worker flashes.
    QVERIFY(window->upgradeState.beginUpgrade());
    QVERIFY(!dialog->downloadButton->isEnabled());
    QVERIFY(!window->iapCheckBox->isEnabled());

    QStringList boxes;
    QTimer closer;
    connect(&closer, &QTimer::timeout, this, [&boxes] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            boxes << box->text();
            box->button(QMessageBox::Ok)->click();
        }
    });
    closer.start(20);
    // Both rows give the same result: the check for a running upgrade comes before the start's
    // query and the file check, so even "dev.img" shows no warning box.
    dialog->onStartClicked(); // as a press of Download would
    // Gives any timer or queued work a chance to show itself before the checks.
    QTest::qWait(300);

    // Refused at once: no query, no programmer, and the running upgrade keeps the window.
    QVERIFY(logText().contains(QStringLiteral("IAP download refused: an upgrade is running.")));
    QVERIFY(!logText().contains(QStringLiteral("StartCheckConnectTimer.")));
    QVERIFY(boxes.isEmpty());
    QCOMPARE(vexlo->runs().size(), 1); // the construction's query only
    QVERIFY(!dialog->iapProcess);
    QCOMPARE(window->upgradeState.phase(), UpgradeState::Phase::upgrading);
    QVERIFY(!window->checkConnectTimer->isActive());
    QVERIFY(!window->startButton->isEnabled());
    QVERIFY(!window->chooseFileButton->isEnabled());

    // Ending the window's upgrade alone brings back polling, both buttons and the IAP checkbox.
    QVERIFY(window->upgradeState.finish(UpgradeState::Phase::upgrading));
    expectIdle();
    QVERIFY(window->iapCheckBox->isEnabled());
}

void IapUpdateTest::hungQueryAndAnExitWithoutMarker()
{
    // Both queries print a port and then hang, and the start exits with code 3 without printing
    // any progress.
    vexlo = std::make_unique<VexloScenario>("[GetData]\nprint COM: /dev/ttyS0;\nhang\n[Start]\nprint working\nexit 3\n");
    // The hanging query is abandoned, so its output is never used: the port box stays empty and
    // nothing is logged for it.
    makeWindow(); // its query is given up on, so the window comes up at all

    QCOMPARE(dialog->portNameBox->count(), 0);
    QVERIFY(!logText().contains(QStringLiteral("IAP RunProcessGetData")));
    window->imagePath = dir.filePath(QStringLiteral("app.bin"));
    dialog->onStartClicked();
    // The start's own query also hangs before the download can begin, hence the longer timeout.
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);

    QCOMPARE(finished, QList<bool>{false});
    // An empty port box makes both port-selection fields "-1".
    QCOMPARE(vexlo->runs().last().mid(5, 2), (QStringList{"-1", "-1"})); // empty port box
    // With no progress printed, the state label never leaves its first title, even on a nonzero
    // exit.
    QCOMPARE(window->stateLabel->text(), title("Current Status: Attempting to Upgrade..."));
    QVERIFY(logText().contains(QStringLiteral("IAP finished, exitCode=3")));
    expectIdle();
}

void IapUpdateTest::secondStartWhileRunning()
{
    vexlo = std::make_unique<VexloScenario>("[Start]\nprint SetProgress: 5\nhang\n");
    makeWindow();
    window->imagePath = dir.filePath(QStringLiteral("app.bin"));
    dialog->onStartClicked();
    QTRY_COMPARE(progress.value(1, -1), 5);

    IAPArgs again;
    again.filePath = window->imagePath;
    // A second start while iapProcess exists is refused and records no further run.
    QVERIFY(!dialog->startIap(again));
    QCOMPARE(vexlo->runs().size(), 3); // two queries and one download
    QVERIFY(dialog->iapProcess);
    // The scenario hangs, so the case ends the process itself to get iapFinished.
    dialog->iapProcess->terminate();
    QTRY_COMPARE(finished.size(), 1);
    expectIdle();
}

void IapUpdateTest::programmerThatDoesNotStart()
{
    vexlo = std::make_unique<VexloScenario>();
    makeWindow();
    // A path where no program exists, so starting the process fails.
    dialog->programPath = dir.filePath(QStringLiteral("no-programmer"));
    // These two calls put the window in the same busy state as a real start. startIap's failure
    // path must undo both and emit no iapFinished.
    QVERIFY(window->beginIapDownload());
    window->StopCheckConnectTimer();

    IAPArgs args;
    args.filePath = dir.filePath(QStringLiteral("app.bin"));
    QVERIFY(!dialog->startIap(args));
    QVERIFY(finished.isEmpty());
    expectIdle();
}

QTEST_MAIN(IapUpdateTest)
#include "tst_iapupdate.moc"
