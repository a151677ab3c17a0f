// One upgrade end to end, without hardware: the real window (off screen) with an emulated
// product on an emulated USB bus that restarts into the SoC's upgrade device on the
// update-mode report, nginx over HTTPS serving the firmware index and the packed image, and
// the real morvast started through the real /usr/bin/sudo -A. The bus lives in this process;
// morvast reaches it through the emulation's variables, which sudo keeps for the test.
#include "shell/backgroundwidget.h"
#include "shell/bringtoforeground.h"

#include "firmware/chosefirmwarewidget.h"
#include "iap/iapupdate.h"
#include "upgrade/workfolders.h"

#include "app_model.h"
#include "testservers.h"
#include "upgradetestsupport.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include <libusb.h>
#include <unistd.h>

#include <memory>
#include <optional>

using devsim::AppModel;
using devsim::AppModelConfig;
using devsim::UsbIdentity;

namespace {

// Two minutes, the longest any one run from Start until the window gives the Start button and
// polling back is waited for; every QTRY wait on the end of a run uses it, and past it the test
// fails.
constexpr int upgradeTimeoutMs = 120000;

// Copies the bytes of a record from the emulation into a QByteArray, so that QCOMPARE can set a
// recorded shell command against a literal such as "reset ".
QByteArray bytesOf(const devsim::Bytes &b)
{
    return QByteArray(reinterpret_cast<const char *>(b.data()), int(b.size()));
}

// The status line as the English texts show it.
const QString parsing = "CurrentStatus: Trying to Parse Firmware Address from Server...";
const QString parsed = "CurrentStatus: Successfully Parsed file Address";
const QString notParsed = "CurrentStatus: Failed to Parse file Address";
// Written "Current Status" with a blank, unlike the other lines; titles are compared whole and
// exactly, so each text must match the window's letter for letter.
const QString retrieving = "Current Status: Trying to Retrieve File...";
const QString downloaded = "CurrentStatus: file Downloaded Successfully";
const QString downloadError = "CurrentStatus: Error Occurred While Downloading File!";
const QString md5Failed = "CurrentStatus: MD5 verification failed.";
const QString attempting = "CurrentStatus: Attempting to Upgrade...";
const QString successful = "CurrentStatus: Upgrade Successful";
const QString failed = "CurrentStatus: Upgrade Failed!";
// The first title of a run in local file mode, before the same attempting and successful titles a
// download run ends with.
const QString local = "CurrentStatus: Executing Local Flashing";
// An IAP run through the programmer expects this title twice in a row.
const QString iapProgress = "CurrentStatus: IAP upgrade in progress.";
// The last title when the product never returns in its upgrade mode, the never_back fault of the
// data rows.
const QString notBack = "CurrentStatus: The device did not come back in its upgrade mode";

} // namespace

// Lets QTest::addColumn and QFETCH take std::vector<int>, the ports column of
// switchedProductComesBackElsewhere_data; without it those calls do not compile.
Q_DECLARE_METATYPE(std::vector<int>)

class TestUpgradeEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Runs before each test function and each data row, so every row starts with empty titles and
    // progress.
    void init();
    // Runs after each test function and each data row, including failed ones.
    void cleanup();
    void fromTheServer_data();
    void fromTheServer();
    void chooserWithTheUpgradeDeviceAlreadyThere();
    void chooserAfterAnIapModelFlashesTheUpgradeDevice();
    void onlyTheSwitchedProductIsFlashed_data();
    void onlyTheSwitchedProductIsFlashed();
    void chooserRefusesTwoUpgradeDevices();
    void switchedProductComesBackElsewhere_data();
    void switchedProductComesBackElsewhere();
    void twoUpgradeDevicesAppearingAtOnceAreRefused();
    void nothingElseStartsBesideAFlash();
    void rejectedImageIsNeverFlashedLater_data();
    void rejectedImageIsNeverFlashedLater();
    void iapModelThroughTheProgrammer();
    void localFile();

private:
    // Plugs an application-mode product of the given VID and PID into the emulated bus, on top of
    // any other settings in base.
    AppModel &plugModel(int vid, int pid, const AppModelConfig &base = {});
    // Builds and shows the window and starts recording its status titles and progress values.
    void makeWindow();
    // Presses Start and waits for the run to end, with checks on the buttons at both ends.
    void startAndWaitForTheEnd();
    // The window's log text as lines, pending events delivered first.
    QStringList logLines();
    // The lines in this order, others between them allowed.
    void verifyLogOrder(const QStringList &expected);
    // Checks that an upgrade device's record holds every component of testsupport::full_image().
    void verifyFlashHoldsImage(const devsim::DeviceRecord &record);
    // Checks that a device got no command, flash write, loaded image or shell command at all.
    void verifyUntouched(const devsim::DeviceRecord &record);
    // Presses the chooser button whose text is name.
    void chooseModel(const QString &name);
    // With an upgrade device in its HID mode on the bus: Start, the user names the model in
    // the chooser, and the run ends.
    void startChoosingAndWaitForTheEnd(const QString &name);
    // Publishes the firmware index on nginx.
    void putIndex();

    // The emulated bus shared by every test; cleanup removes all it holds, so each test plugs its
    // own products.
    std::unique_ptr<UpgradeTest::EmulatedProducts> products;
    // The sudoers rules that keep the emulation's variables for the flashing tool; it lives as
    // long as the test object.
    std::unique_ptr<UpgradeTest::SudoersDropIn> keepEmulation;
    // The nginx server over HTTPS that serves the index and the images.
    TestServers servers;
    // Holds fw.img, the image cache, the programmer's scenario and record files and, after
    // initTestCase, the current directory.
    QTemporaryDir dir;
    QByteArray image;   // the packed image the server offers
    QByteArray iapFile; // an IAP model's firmware
    // Made anew by makeWindow and reset in cleanup; the window is built with backdrop.get() as its
    // first argument.
    std::unique_ptr<BackgroundWidget> backdrop;
    // Null between tests, so cleanup prints a log only when this test made a window.
    bringToForeground *window = nullptr;
    // Filled through queued connections from makeWindow and cleared by init.
    QStringList titles;   // the status line, in order
    QList<int> progress;  // the progress bar, in order
};

// Runs once before all tests; any failed check here fails the whole class.
void TestUpgradeEndToEnd::initTestCase()
{
    // Without root, sudo -A would ask for a password, so every test is skipped; VELMAR_NEEDS_ROOT
    // is put before the reason.
    if (geteuid() != 0)
        QSKIP(VELMAR_NEEDS_ROOT "the flashing tool runs through sudo, which asks no password only of root");
    // The rules are built for the folder the test binary runs from.
    keepEmulation = std::make_unique<UpgradeTest::SudoersDropIn>(
        UpgradeTest::keepEmulationRules(QCoreApplication::applicationDirPath()));
    QVERIFY(keepEmulation->installed());
    // The emulated bus exists, and the preload is set for child processes, before libusb is
    // started in this process and before any child is started.
    products = std::make_unique<UpgradeTest::EmulatedProducts>(2);
    UpgradeTest::preloadEmulationForChildren();
    // The default libusb context, started once and kept for the whole run; zero is success.
    QCOMPARE(libusb_init(nullptr), 0);

    // An empty string means the servers run; any other string is the reason, and fails every test.
    const QString error = servers.startTrusted();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Set in this process before any window exists, so each window made later reads the nginx
    // origin as its content server.
    qputenv("VELMAR_CONTENT_SERVER", servers.nginxOrigin().toUtf8());
    // The window's image cache: the test's own, empty at its start.
    qputenv("XDG_CACHE_HOME", dir.filePath("cache").toLocal8Bit());

    // The packed full image is written once and read back, so image holds exactly the bytes the
    // server sends.
    const QString imagePath = dir.filePath("fw.img");
    QVERIFY(UpgradeTest::writeImage(imagePath, testsupport::full_image()));
    QFile file(imagePath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    image = file.readAll();
    // Both models get the same bytes; only Kv031's index digest is computed over image plus "x",
    // so its download never matches.
    servers.putFile("fw/kv012.img", image);
    servers.putFile("fw/kv031.img", image);
    // 20000 random bytes, kept so that iapModelThroughTheProgrammer can compare the programmer's
    // file with them.
    iapFile = servers.putRandomFile("fw/kv094.bin", 20000, 94);
    // Last, since every digest in the index is computed from image and iapFile.
    putIndex();
    // Set last, so a failed step above leaves the current directory unchanged.
    QVERIFY(QDir::setCurrent(dir.path()));
}

// Writes {"CurrentVersion": {model: {fileURL, md5, downloadURL}}}, each URL pointing at /fw/ on
// nginx; a model absent from it, such as the one of PID 0x1020, fails already at parsing the
// address.
void TestUpgradeEndToEnd::putIndex()
{
    // Lowercase hex MD5, as QByteArray::toHex gives it.
    const auto md5 = [](const QByteArray &data) {
        return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
    };
    const QString origin = servers.nginxOrigin();
    // fileURL and downloadURL name the same address.
    const auto entry = [&](const QString &file, const QString &digest) {
        return QJsonObject{{"fileURL", origin + "/fw/" + file}, {"md5", digest}, {"downloadURL", origin + "/fw/" + file}};
    };
    const QJsonObject current{
        {"Kv012", entry("kv012.img", md5(image))},
        // An index whose digest does not match its image.
        {"Kv031", entry("kv031.img", md5(image + "x"))},
        // An address nobody serves, of an image no cache holds (a cached image of the same
        // digest would need no download).
        {"Kv009", entry("missing.img", md5(image + "missing"))},
        {"Kv094", entry("kv094.bin", md5(iapFile))},
    };
    servers.putFile("Korvane/firmware/firmware-version-check-test.json",
                    QJsonDocument(QJsonObject{{"CurrentVersion", current}}).toJson());
}

// Removes a dev.img that a digest failure of an earlier row left, so fromTheServer's check on that
// file sees only this row's run.
void TestUpgradeEndToEnd::init()
{
    titles.clear();
    progress.clear();
    QFile::remove(WorkFolders::tmpPath() + "/tmp/dev.img");
}

void TestUpgradeEndToEnd::cleanup()
{
    // Prints the log while the window still exists; after the reset below it is gone.
    if (QTest::currentTestFailed() && window)
        qWarning("the window's log:\n%s", qPrintable(logLines().join('\n')));
    backdrop.reset();
    window = nullptr;
    // Every emulated device leaves the bus, so the next test's window finds only its own products.
    products->removeAll();
}

// base is copied, then only VID and PID are replaced; both are cut to 16 bits, so 0x0300 and
// 0x1010 go in unchanged.
AppModel &TestUpgradeEndToEnd::plugModel(int vid, int pid, const AppModelConfig &base)
{
    AppModelConfig config = base;
    config.vid = uint16_t(vid);
    config.pid = uint16_t(pid);
    return products->plugModel(config);
}

void TestUpgradeEndToEnd::makeWindow()
{
    backdrop = std::make_unique<BackgroundWidget>();
    // A new window for each test; cleanup only resets backdrop and clears this pointer.
    window = new bringToForeground(backdrop.get(), false, false, QString());
    backdrop->show();
    window->show();
    // Recorded on this thread in the order the worker emits them.
    connect(window, &bringToForeground::sigSetStateTitle, window, [this](const QString &t) { titles << t; },
            Qt::QueuedConnection);
    connect(window, &bringToForeground::sigSetprogressBarValue, window, [this](int v) { progress << v; },
            Qt::QueuedConnection);
    // Restart after flash is on unless a test turns it off, as the "no restart chosen" row does.
    window->restartCheckBox->setChecked(true);
}

void TestUpgradeEndToEnd::startAndWaitForTheEnd()
{
    // Checked right after the click, so the window must disable Start and the file button within
    // the click itself, not later.
    window->startButton->click();
    QVERIFY(!window->startButton->isEnabled());
    QVERIFY(!window->chooseFileButton->isEnabled());
    // The end gives polling and the start button back.
    QTRY_VERIFY_WITH_TIMEOUT(window->startButton->isEnabled() && window->checkConnectTimer->isActive(),
                             upgradeTimeoutMs);
    QVERIFY(window->chooseFileButton->isEnabled());
    // Delivers titles and progress values still queued, so the lists hold the whole run when the
    // caller compares them.
    QCoreApplication::processEvents();
}

QStringList TestUpgradeEndToEnd::logLines()
{
    // Lets pending appends reach the text edit before it is read; empty lines are dropped.
    QCoreApplication::processEvents();
    return window->textWindow->textEdit->toPlainText().split('\n', Qt::SkipEmptyParts);
}

void TestUpgradeEndToEnd::verifyLogOrder(const QStringList &expected)
{
    const QStringList lines = logLines();
    int at = 0;
    for (const QString &want : expected) {
        while (at < lines.size() && !lines[at].contains(want))
            at++;
        QVERIFY2(at < lines.size(), qPrintable("\"" + want + "\" missing or out of order in:\n" + lines.join('\n')));
        at++;
    }
}

void TestUpgradeEndToEnd::verifyFlashHoldsImage(const devsim::DeviceRecord &record)
{
    // The same components that were packed into fw.img.
    QVERIFY(UpgradeTest::deviceHolds(record, testsupport::full_image()));
}

void TestUpgradeEndToEnd::verifyUntouched(const devsim::DeviceRecord &record)
{
    // All four lists empty: the device received nothing of any kind.
    QVERIFY(record.commands.empty());
    QVERIFY(record.flash.empty());
    QVERIFY(record.loaded.empty());
    QVERIFY(record.shell_commands.empty());
}

// The user names the model in the chooser, once it shows.
void TestUpgradeEndToEnd::chooseModel(const QString &name)
{
    // Waits up to 20 s for the chooser to exist and show; before that it is null.
    QTRY_VERIFY_WITH_TIMEOUT(window->firmwareChooser && window->firmwareChooser->isVisible(), 20000);
    QPushButton *model = nullptr;
    // The button text must equal name exactly; if two match, the later one is taken.
    for (QPushButton *button : window->firmwareChooser->findChildren<QPushButton *>())
        if (button->text() == name)
            model = button;
    QVERIFY(model);
    model->click();
}

void TestUpgradeEndToEnd::startChoosingAndWaitForTheEnd(const QString &name)
{
    // Start offers the chooser only once the window has seen the upgrade device, so that is waited
    // for first.
    QTRY_VERIFY_WITH_TIMEOUT(window->bootloaderFound, 5000);
    window->startButton->click();
    chooseModel(name);
    QTRY_VERIFY_WITH_TIMEOUT(window->startButton->isEnabled() && window->checkConnectTimer->isActive(),
                             upgradeTimeoutMs);
}

void TestUpgradeEndToEnd::fromTheServer_data()
{
    // The columns go pid then vid, and each row gives its values in that order.
    QTest::addColumn<int>("pid");            // of a Kv vendor 0x0300 or 0x6603 model, below
    QTest::addColumn<int>("vid");
    QTest::addColumn<QString>("writeType");
    QTest::addColumn<bool>("backAsHid");
    QTest::addColumn<int>("backAfterMs");
    QTest::addColumn<int>("fault");          // AppModelConfig::Fault
    QTest::addColumn<unsigned>("burnResult"); // reported by the upgrade device
    QTest::addColumn<bool>("restart");        // the user's "restart after flash" box
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<QStringList>("log");
    QTest::addColumn<bool>("flashed");

    // As an int, since the fault column holds int values; fromTheServer turns it back into the
    // enum.
    const int none = int(AppModelConfig::Fault::none);
    const QStringList success{parsing, parsed, retrieving, downloaded, attempting, successful};
    // The full path of a USB flash: address, download, the switch into the upgrade device, the
    // write, the reset.
    QTest::newRow("USB write type") << 0x1010 << 0x0300 << "USB" << false << 200 << none << 0u << true << success
                                    << QStringList{"Try To Get File Address...", "Download Success",
                                                   "try to bootloader...", "TryToBootloader Success!",
                                                   "Current writeType is: USB.", "in usb write mode..",
                                                   "Upgrade fwc: image.target.spl", "Burn Image Success",
                                                   "run usb reset.", "RunCmdReset Done."}
                                    << true;
    // The product comes back with its HID identity, and the HID write type is chosen to match.
    QTest::newRow("HID write type, HID-identity upgrade device")
        << 0x1010 << 0x0300 << "HID" << true << 200 << none << 0u << true << success
        << QStringList{"Current writeType is: HID.", "in hid write mode..", "Burn Image Success", "run hid reset."}
        << true;
    QTest::newRow("no restart chosen") << 0x1010 << 0x0300 << "USB" << false << 200 << none << 0u << false << success
                                       << QStringList{"Burn Image Success", "Restart after flash not chosen, no reset."}
                                       << true;
    // The product returns 3.5 s after the report, and the log shows the tool waiting for it at
    // 1:2-.
    QTest::newRow("device slow to restart: waited for")
        << 0x1010 << 0x0300 << "USB" << false << 3500 << none << 0u << true << success
        << QStringList{"TryToBootloader Success!", "The upgrade device is back at 1:2-", "Burn Image Success"} << true;
    // The product never returns: the run ends with notBack and the tool is never run.
    QTest::newRow("device never comes back: nothing is run")
        << 0x1010 << 0x0300 << "USB" << false << 200 << int(AppModelConfig::Fault::never_back) << 0u << true
        << QStringList{parsing, parsed, retrieving, downloaded, attempting, notBack}
        << QStringList{"TryToBootloader Success!", "The product did not come back as the upgrade device within 20 s",
                       "Burn Image Failed"}
        << false;
    // The upgrade device reports a nonzero burn result; the run ends with failed, and the product
    // was switched but not flashed.
    QTest::newRow("burn failure reported by the device")
        << 0x1010 << 0x0300 << "USB" << false << 200 << none << 5u << true
        << QStringList{parsing, parsed, retrieving, downloaded, attempting, failed}
        << QStringList{"failed!", "Burn Image Failed"} << false;
    // The titles stop at md5Failed right after downloaded: the image came but its digest did not
    // match.
    QTest::newRow("digest mismatch") << 0x1008 << 0x6603 << "USB" << false << 200 << none << 0u << true
                                     << QStringList{parsing, parsed, retrieving, downloaded, md5Failed}
                                     << QStringList{"Download Success"} << false;
    // The download fails: the row ends with downloadError and no image is kept.
    QTest::newRow("download fails") << 0x1001 << 0x6602 << "USB" << false << 200 << none << 0u << true
                                    << QStringList{parsing, parsed, retrieving, downloadError}
                                    << QStringList{"Download ERROR!"} << false;
    // The model's address cannot be found, so the run stops at notParsed before any download.
    QTest::newRow("model not in the index") << 0x1020 << 0x0300 << "USB" << false << 200 << none << 0u << true
                                            << QStringList{parsing, notParsed}
                                            << QStringList{"Get File Address Failed!"} << false;
}

void TestUpgradeEndToEnd::fromTheServer()
{
    QFETCH(int, vid);
    QFETCH(int, pid);
    QFETCH(QString, writeType);
    QFETCH(bool, backAsHid);
    QFETCH(int, backAfterMs);
    QFETCH(int, fault);
    QFETCH(unsigned, burnResult);
    QFETCH(bool, restart);
    QFETCH(bool, flashed);

    // The data row's settings go into the emulated product before it is plugged.
    AppModelConfig config;
    config.comes_back_as = backAsHid ? UsbIdentity::hid : UsbIdentity::bulk;
    config.back_after_ms = unsigned(backAfterMs);
    config.fault = AppModelConfig::Fault(fault);
    config.upgrade.faults.burn_result = burnResult;
    AppModel &model = plugModel(vid, pid, config);

    makeWindow();
    // Start acts on the recognised product, so its name must show first.
    QTRY_VERIFY_WITH_TIMEOUT(!window->currentDevice.name.isEmpty(), 5000);
    // setCurrentText changes a non-editable combo box only to an existing item; the comparison
    // turns a missing write type into a failure instead of a silent default.
    window->writeTypeBox->setCurrentText(writeType);
    QCOMPARE(window->writeTypeBox->currentText(), writeType);
    window->restartCheckBox->setChecked(restart);
    startAndWaitForTheEnd();

    QTEST(titles, "titles");
    QFETCH(QStringList, log);
    verifyLogOrder(log);
    // Deleted once the flashing step was reached; a digest failure leaves it for the next
    // download to clear.
    QCOMPARE(QFile::exists(WorkFolders::tmpPath() + "/tmp/dev.img"), titles.last() == md5Failed && titles.contains(downloaded));

    const std::vector<devsim::HidReport> reports = model.reports();
    // The rows that stop before the device: digest mismatch, failed download and missing index
    // entry; none sent the update-mode report or caused a restart.
    if (!flashed && burnResult == 0 && fault == int(AppModelConfig::Fault::none)) {
        // Stopped before the device was touched.
        QVERIFY(reports.empty());
        QCOMPARE(model.restarts(), 0);
        return;
    }
    // Every other row switched the product exactly once.
    QCOMPARE(reports.size(), size_t(1));
    // The tool had no device to name, so no record is read.
    if (fault == int(AppModelConfig::Fault::never_back)) {
        // The tool never ran: it had no device to name.
        QVERIFY(!logLines().contains("in usb write mode.."));
        return;
    }
    // The last upgrade device this product turned into, the one the run flashed.
    const devsim::DeviceRecord record = model.upgrade_devices().back()->record();
    // The failed burn row: the device reported the failure, and nothing was kept or reset.
    if (!flashed) {
        QVERIFY(record.flash.empty());
        QVERIFY(record.shell_commands.empty());
        return;
    }
    verifyFlashHoldsImage(record);
    // An empty list gives 0 and fails, so at least one progress value of 100 must have been shown.
    QCOMPARE(progress.isEmpty() ? 0 : *std::max_element(progress.begin(), progress.end()), 100);
    QCOMPARE(window->progressBar->value(), 100);
    if (restart) {
        // Exactly one shell command, "reset " with its trailing blank.
        QCOMPARE(record.shell_commands.size(), size_t(1));
        QCOMPARE(bytesOf(record.shell_commands[0]), QByteArray("reset "));
        // The product boots its application again, and the polling, back on, sees it.
        QTRY_VERIFY_WITH_TIMEOUT(logLines().mid(logLines().lastIndexOf(QRegularExpression(".*RunCmdReset Done.*")))
                                     .contains("Find deviceName: Kv012"),
                                 10000);
    } else {
        // The box was off: the device got no reset.
        QVERIFY(record.shell_commands.empty());
    }
}

void TestUpgradeEndToEnd::chooserWithTheUpgradeDeviceAlreadyThere()
{
    // Plugged before the window exists, so the window finds the device already in its HID upgrade
    // mode.
    const auto upgradeDevice = products->plugUpgradeDevice(devsim::DeviceConfig{}, UsbIdentity::hid);

    makeWindow();
    startChoosingAndWaitForTheEnd("Kv012");
    QCOMPARE(titles.last(), successful);
    verifyLogOrder({"Find BootloaderMode.!, Show ChosefirmwareWidget.", "ChoseDev: Kv012",
                    "Find BootloaderDev Skip try2Bootloader", "Burn Image Success"});
    // No update-mode report was tried: the device is in its upgrade mode already.
    for (const QString &line : logLines())
        QVERIFY2(!line.contains("TryToBootloader"), qPrintable(line));
    // Halted before its record is read, as every plugged upgrade device here is.
    upgradeDevice.usb.halt();
    verifyFlashHoldsImage(upgradeDevice.device.record());
}

void TestUpgradeEndToEnd::chooserAfterAnIapModelFlashesTheUpgradeDevice()
{
    // An IAP model is recognised first; then a product in its HID upgrade mode is plugged in
    // and the user names Kv012 in the chooser. Nothing of the IAP model may remain: the image
    // goes to the upgrade device, and the programmer never runs.
    const QString record = dir.filePath("vexlo-after-iap.txt");
    // Removed first, so a record left by an earlier run cannot count here.
    QFile::remove(record);
    qputenv("VEXLO_RECORD", record.toLocal8Bit());
    // Unset whichever way the test ends, so later tests run the programmer without a record unless
    // they set one.
    const auto guard = qScopeGuard([] { qunsetenv("VEXLO_RECORD"); });
    // The IAP model, VID 0x3142 and PID 0x0038.
    AppModel &iapModel = plugModel(0x3142, 0x0038); // Kv094
    makeWindow();
    QTRY_COMPARE_WITH_TIMEOUT(window->connectionLabel->text(), QString("IAP Device Detected"), 5000);

    const auto upgradeDevice = products->plugUpgradeDevice(devsim::DeviceConfig{}, UsbIdentity::hid);
    startChoosingAndWaitForTheEnd("Kv012");
    QCOMPARE(titles.last(), successful);
    verifyLogOrder({"ChoseDev: Kv012", "is img file type.", "Find BootloaderDev Skip try2Bootloader",
                    "Burn Image Success"});
    // An exact whole-line match: the IAP path was never entered.
    QVERIFY(!logLines().contains("IAP Dev - Run IAPUpDate Mode!"));
    QFile recorded(record);
    // With no record file the programmer never ran, so there is nothing to check; a "Start" tab
    // line would be a download run.
    if (recorded.open(QIODevice::ReadOnly))
        QVERIFY(!recorded.readAll().contains("Start\t"));
    upgradeDevice.usb.halt();
    verifyFlashHoldsImage(upgradeDevice.device.record());
    // The IAP product got no update-mode report either.
    QVERIFY(iapModel.reports().empty());
}

void TestUpgradeEndToEnd::onlyTheSwitchedProductIsFlashed_data()
{
    QTest::addColumn<QString>("otherAt");   // where another product sits in its upgrade mode
    QTest::addColumn<bool>("otherIsHid");   // its identity
    QTest::addColumn<QString>("writeType"); // the product comes back as the matching identity

    // Each row sets where the other upgrade device sits in relation to the product, and the
    // identity the product comes back with.
    QTest::newRow("bulk one at a lower port, USB write type") << "lower port" << false << "USB";
    QTest::newRow("bulk one at a higher port, USB write type") << "higher port" << false << "USB";
    QTest::newRow("bulk one at a lower port, HID write type") << "lower port" << false << "HID";
    QTest::newRow("bulk one on another bus, HID write type") << "other bus" << false << "HID";
    QTest::newRow("HID one at a lower port: the chooser's only upgrade device") << "lower port" << true << "USB";
    QTest::newRow("HID one at a higher port: the chooser's only upgrade device") << "higher port" << true << "HID";
}

void TestUpgradeEndToEnd::onlyTheSwitchedProductIsFlashed()
{
    QFETCH(QString, otherAt);
    QFETCH(bool, otherIsHid);
    QFETCH(QString, writeType);

    const UsbIdentity otherIdentity = otherIsHid ? UsbIdentity::hid : UsbIdentity::bulk;
    AppModelConfig config;
    config.comes_back_as = writeType == "HID" ? UsbIdentity::hid : UsbIdentity::bulk;
    std::optional<UpgradeTest::EmulatedProducts::PluggedUpgradeDevice> other;
    // Plugged before the product, so it sits at a lower port.
    if (otherAt == "lower port")
        other.emplace(products->plugUpgradeDevice(devsim::DeviceConfig{}, otherIdentity));
    AppModel &model = plugModel(0x0300, 0x1010, config);
    // Plugged after the product, so it sits at a higher port.
    if (otherAt == "higher port")
        other.emplace(products->plugUpgradeDevice(devsim::DeviceConfig{}, otherIdentity));
    // The third argument, 3, puts it on a bus of its own.
    if (otherAt == "other bus")
        other.emplace(products->plugUpgradeDevice(devsim::DeviceConfig{}, otherIdentity, 3));

    makeWindow();
    window->writeTypeBox->setCurrentText(writeType);
    // A HID upgrade device makes the window offer the chooser rather than act on the product.
    if (otherIsHid) {
        // An upgrade device in HID mode makes the window offer the chooser, and the user
        // names the model of the one upgrade device there is.
        QTRY_VERIFY_WITH_TIMEOUT(window->bootloaderFound, 5000);
        window->startButton->click();
        chooseModel("Kv012");
    } else {
        // A bulk one does not count: the window recognises Kv012 and Start switches it.
        QTRY_COMPARE_WITH_TIMEOUT(window->currentDevice.name, QString("Kv012"), 5000);
        window->startButton->click();
    }
    QTRY_VERIFY_WITH_TIMEOUT(window->startButton->isEnabled() && window->checkConnectTimer->isActive(),
                             upgradeTimeoutMs);
    QCOMPARE(titles.last(), successful);

    other->usb.halt();
    model.halt();
    const devsim::DeviceRecord otherRecord = other->device.record();
    // The chooser path flashes the upgrade device that was there and resets it; the product beside
    // it got no report and never restarted.
    if (otherIsHid) {
        // The device the user chose for is flashed and reset; the product beside it got nothing.
        verifyFlashHoldsImage(otherRecord);
        QCOMPARE(otherRecord.shell_commands.size(), size_t(1));
        QVERIFY(model.reports().empty());
        QCOMPARE(model.restarts(), 0);
        return;
    }
    // The product that was switched got the image and the reset; the other one nothing at all.
    QCOMPARE(model.reports().size(), size_t(1));
    const devsim::DeviceRecord record = model.upgrade_devices().back()->record();
    verifyFlashHoldsImage(record);
    QCOMPARE(record.shell_commands.size(), size_t(1));
    verifyUntouched(otherRecord);
}

void TestUpgradeEndToEnd::chooserRefusesTwoUpgradeDevices()
{
    // One HID and one bulk upgrade device, so there are two on the bus.
    const auto first = products->plugUpgradeDevice(devsim::DeviceConfig{}, UsbIdentity::hid);
    const auto second = products->plugUpgradeDevice(devsim::DeviceConfig{}, UsbIdentity::bulk);

    makeWindow();
    QTRY_VERIFY_WITH_TIMEOUT(window->bootloaderFound, 5000);
    window->startButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(window->startButton->isEnabled() && window->checkConnectTimer->isActive(),
                             upgradeTimeoutMs);
    // Nothing tells the two apart: nothing is asked, downloaded or flashed.
    QCOMPARE(titles, QStringList{"CurrentStatus: More than one upgrade device - keep only one connected"});
    verifyLogOrder({"2 upgrade devices on the bus (at "});
    QVERIFY(!window->firmwareChooser); // never made: the chooser comes only with an index
    // No line reads exactly as the address request, so nothing was asked of the server.
    QVERIFY(!logLines().contains("Try To Get File Address..."));
    first.usb.halt();
    second.usb.halt();
    verifyUntouched(first.device.record());
    verifyUntouched(second.device.record());
}

void TestUpgradeEndToEnd::switchedProductComesBackElsewhere_data()
{
    QTest::addColumn<int>("bus");
    QTest::addColumn<std::vector<int>>("ports");
    QTest::addColumn<QString>("writeType");
    // Places no other test uses (the products sit behind hub 2 of bus 1): libusb in this
    // process keeps watching the bus all run long.
    QTest::newRow("on the companion bus") << 5 << std::vector<int>{2, 31} << "USB";
    // Same place on bus 5, next port, and the HID identity.
    QTest::newRow("on the companion bus, HID identity") << 5 << std::vector<int>{2, 32} << "HID";
    // Bus 1 but three hubs deep: ports 4, 1 and 4.
    QTest::newRow("deeper, behind another hub") << 1 << std::vector<int>{4, 1, 4} << "USB";
}

void TestUpgradeEndToEnd::switchedProductComesBackElsewhere()
{
    QFETCH(int, bus);
    QFETCH(std::vector<int>, ports);
    QFETCH(QString, writeType);
    AppModelConfig config;
    config.comes_back_as = writeType == "HID" ? UsbIdentity::hid : UsbIdentity::bulk;
    // The product returns at this place rather than at its own.
    config.back_at = devsim::UsbPlace{bus, ports};
    AppModel &model = plugModel(0x0300, 0x1010, config);
    makeWindow();
    window->writeTypeBox->setCurrentText(writeType);
    QTRY_COMPARE_WITH_TIMEOUT(window->currentDevice.name, QString("Kv012"), 5000);
    // Read once the product is recognised, in the form the tool takes for a place.
    const QString home = window->currentDevice.place.toolArgument();
    const QString elsewhere = UpgradeTest::placeOf(*config.back_at).toolArgument();
    startAndWaitForTheEnd();

    QCOMPARE(titles.last(), successful);
    // The window names the product's own place first, then logs that it came back elsewhere, and
    // flashes it there.
    verifyLogOrder({"Upgrade device: " + home, "TryToBootloader Success!",
                    "The upgrade device came back at " + elsewhere + ", not at " + home, "Burn Image Success",
                    "RunCmdReset Done."});
    model.halt();
    QCOMPARE(model.reports().size(), size_t(1));
    const devsim::DeviceRecord record = model.upgrade_devices().back()->record();
    verifyFlashHoldsImage(record);
    QCOMPARE(record.shell_commands.size(), size_t(1));
}

void TestUpgradeEndToEnd::twoUpgradeDevicesAppearingAtOnceAreRefused()
{
    // Two products come back elsewhere at the same moment: nothing tells which one is ours.
    AppModelConfig config;
    // Both products return at bus 6, behind hub 2, at ports 41 and 42.
    config.back_at = devsim::UsbPlace{6, {2, 42}};
    // config is reused; only back_at changes before the second plug.
    AppModel &second = plugModel(0x6603, 0x1008, config);
    config.back_at = devsim::UsbPlace{6, {2, 41}};
    // Plugged last, first on the bus: the window takes it.
    AppModel &first = plugModel(0x0300, 0x1010, config);
    // The second product restarts whenever the first does, without a report of its own.
    first.restart_together_with(second);
    makeWindow();
    QTRY_COMPARE_WITH_TIMEOUT(window->currentDevice.name, QString("Kv012"), 5000);
    startAndWaitForTheEnd();

    QCOMPARE(titles.last(), QString("CurrentStatus: More than one upgrade device - keep only one connected"));
    verifyLogOrder({"TryToBootloader Success!", "2 upgrade devices appeared elsewhere (at ", "Burn Image Failed"});
    // The place {6, {2, 41}} is written 6:2-41; both places must be named in the refusal.
    const QString refusal = logLines().filter("upgrade devices appeared elsewhere").value(0);
    QVERIFY2(refusal.contains("6:2-41") && refusal.contains("6:2-42"), qPrintable(refusal));
    // The tool never wrote in USB mode.
    QVERIFY(!logLines().contains("in usb write mode.."));
    first.halt();
    second.halt();
    // Only the first product got the report; each product became exactly one upgrade device, and
    // neither was touched.
    QCOMPARE(first.reports().size(), size_t(1));
    QVERIFY(second.reports().empty());
    for (AppModel *model : {&first, &second}) {
        QCOMPARE(model->upgrade_devices().size(), size_t(1));
        verifyUntouched(model->upgrade_devices().back()->record());
    }
}

void TestUpgradeEndToEnd::nothingElseStartsBesideAFlash()
{
    const QString record = dir.filePath("vexlo-beside.txt");
    QFile::remove(record);
    // Unset at the end of this test, once the run is over.
    qputenv("VEXLO_RECORD", record.toLocal8Bit());
    // The product takes three seconds to come back: the tool is run again and again meanwhile.
    AppModelConfig config;
    // The product takes three seconds to return, which keeps the run in progress long enough for
    // the presses below.
    config.back_after_ms = 3000;
    AppModel &model = plugModel(0x0300, 0x1010, config);
    makeWindow();
    QTRY_COMPARE_WITH_TIMEOUT(window->currentDevice.name, QString("Kv012"), 5000);
    // The path field's text before Start, compared again at the end.
    const QString field = window->filePathEdit->text();
    window->startButton->click();
    // Waits until the flash itself has begun.
    QTRY_VERIFY_WITH_TIMEOUT(logLines().contains("in usb write mode.."), upgradeTimeoutMs);

    QVERIFY(!window->startButton->isEnabled());
    QVERIFY(!window->chooseFileButton->isEnabled());
    QVERIFY(!window->iapCheckBox->isEnabled());
    QVERIFY(!window->iapDialog->downloadButton->isEnabled());
    // While flashing, every control that could start something is disabled, and polling is off.
    QVERIFY(!window->checkConnectTimer->isActive());
    // The path being flashed now, which the presses below must not change.
    const QString flashing = window->imagePath;

    // Each as a press would, whatever the buttons show.
    window->iapDialog->onStartClicked();
    emit window->startButton->clicked();
    bool dialogShown = false;
    // A zero timer: if the file button opened a modal dialog, its nested loop runs this, which
    // records and closes it; otherwise it runs in processEvents below and finds no modal widget.
    QTimer::singleShot(0, window, [&dialogShown] {
        if (QWidget *dialog = QApplication::activeModalWidget()) {
            dialogShown = true;
            dialog->close();
        }
    });
    emit window->chooseFileButton->clicked();
    QCoreApplication::processEvents();
    QVERIFY(!dialogShown);
    // The refused presses changed neither the image path nor polling nor the Start button.
    QCOMPARE(window->imagePath, flashing);
    QVERIFY(!window->checkConnectTimer->isActive());
    QVERIFY(!window->startButton->isEnabled());
    verifyLogOrder({"IAP download refused: an upgrade is running.", "Start refused: an upgrade is running."});

    QTRY_VERIFY_WITH_TIMEOUT(window->startButton->isEnabled() && window->checkConnectTimer->isActive(),
                             upgradeTimeoutMs);
    // Unset only now, since the record must cover the whole flash.
    qunsetenv("VEXLO_RECORD");
    QCOMPARE(titles.last(), successful);
    const QStringList lines = logLines();
    // Whole-line counts: one working folder and one successful burn for the whole run.
    QCOMPARE(lines.count("usb tmpPath: " + WorkFolders::tmpPath()), 1);
    QCOMPARE(lines.count("Burn Image Success"), 1);
    // No line reads exactly "StartCheckConnectTimer.", though polling is on again.
    QVERIFY(!lines.contains("StartCheckConnectTimer."));
    // The programmer never ran a download; the product was switched once and flashed once.
    QFile recorded(record);
    if (recorded.open(QIODevice::ReadOnly))
        QVERIFY(!recorded.readAll().contains("Start\t"));
    // The product was switched once and flashed once, despite the second Start.
    QCOMPARE(model.restarts(), 1);
    verifyFlashHoldsImage(model.upgrade_devices().back()->record());
    // Back to idle, the image path is the field's again, not the deleted download.
    QCOMPARE(window->imagePath, field);
}

void TestUpgradeEndToEnd::rejectedImageIsNeverFlashedLater_data()
{
    QTest::addColumn<int>("vid");
    QTest::addColumn<int>("pid");
    QTest::addColumn<QString>("failure");
    // Both rows fail before the device is touched, one after the download and one during it.
    QTest::newRow("digest mismatch") << 0x6603 << 0x1008 << md5Failed;
    QTest::newRow("download fails") << 0x6602 << 0x1001 << downloadError;
}

void TestUpgradeEndToEnd::rejectedImageIsNeverFlashedLater()
{
    QFETCH(int, vid);
    QFETCH(int, pid);
    QFETCH(QString, failure);
    // The user chose a local image earlier; the field shows it.
    std::vector<imgpack::Component> chosen = testsupport::full_image();
    // The last component is filled with 0x5a, so the chosen image differs from the one served, and
    // deviceHolds below tells the two apart.
    chosen.back().data.assign(chosen.back().data.size(), 0x5a);
    const QString localImage = dir.filePath("chosen.img");
    QVERIFY(UpgradeTest::writeImage(localImage, chosen));
    AppModel &model = plugModel(vid, pid);
    makeWindow();
    // The path and the field both show the chosen image, as after a local choice.
    window->imagePath = localImage;
    window->filePathEdit->setText(localImage);
    QTRY_VERIFY_WITH_TIMEOUT(!window->currentDevice.name.isEmpty(), 5000);

    startAndWaitForTheEnd();
    QCOMPARE(titles.last(), failure);
    // The failed run leaves the path as the field shows it, not pointing at the rejected download.
    QCOMPARE(window->imagePath, window->filePathEdit->text());
    QVERIFY(!window->imagePath.contains("/tmp/dev.img"));

    // A local flash afterwards writes what the field shows.
    titles.clear();
    // The local flash is set on without a click on the file button.
    window->localFileMode = true;
    startAndWaitForTheEnd();
    QCOMPARE(titles, (QStringList{local, attempting, successful}));
    // The first run never switched the product, so its last upgrade device comes from this run and
    // holds the chosen image.
    QVERIFY(UpgradeTest::deviceHolds(model.upgrade_devices().back()->record(), chosen));
}

void TestUpgradeEndToEnd::iapModelThroughTheProgrammer()
{
    const QString scenario = dir.filePath("vexlo-scenario.txt");
    QFile file(scenario);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The programmer's script for a Start run; it prints two progress values and then hangs, and
    // the titles below expect iapProgress twice.
    file.write("[Start]\nprint SetProgress: 40\nsleep 100\nprint SetProgress: 100\nhang\n");
    file.close();
    const QString record = dir.filePath("vexlo-record.txt");
    QFile::remove(record);
    // Both set before the window exists and unset once the run is over.
    qputenv("VEXLO_SCENARIO", scenario.toLocal8Bit());
    qputenv("VEXLO_RECORD", record.toLocal8Bit());

    // The IAP model, which the window recognises without a switch.
    AppModel &model = plugModel(0x3142, 0x0038);
    makeWindow();
    QTRY_COMPARE_WITH_TIMEOUT(window->connectionLabel->text(), QString("IAP Device Detected"), 5000);
    startAndWaitForTheEnd();
    qunsetenv("VEXLO_SCENARIO");
    qunsetenv("VEXLO_RECORD");

    QCOMPARE(titles, (QStringList{parsing, parsed, retrieving, downloaded, attempting, iapProgress, iapProgress,
                                  successful}));
    // The IDs in decimal, PID then VID: 56 is 0x0038 and 12610 is 0x3142.
    verifyLogOrder({"is bin file type.", "Download Success", "IAP Dev - Run IAPUpDate Mode!", "IAPPVID: 56,12610",
                    "StartCheckConnectTimer."});
    // The programmer got the downloaded file, which stays; the device got no report.
    QFile recorded(record);
    QVERIFY(recorded.open(QIODevice::ReadOnly));
    // The record ends with a newline, so the last element is empty and the one before it is the
    // last run; value() gives an empty line when there is none, which fails the check below.
    const QList<QByteArray> runs = recorded.readAll().split('\n');
    const QByteArray start = runs.value(runs.size() - 2);
    // The last run was a Start on the downloaded file in the working folder, compared as bytes.
    QVERIFY2(start.startsWith("Start\t") && start.endsWith("\t" + QFile::encodeName(WorkFolders::tmpPath()) + "/tmp/dev.bin"),
             start.constData());
    QFile bin(WorkFolders::tmpPath() + "/tmp/dev.bin");
    QVERIFY(bin.open(QIODevice::ReadOnly));
    // The file stays after the run and holds exactly the bytes served.
    QCOMPARE(bin.readAll(), iapFile);
    // No update-mode report was sent to the IAP product.
    QVERIFY(model.reports().empty());
}

void TestUpgradeEndToEnd::localFile()
{
    const QString localImage = dir.filePath("local.img");
    QFile file(localImage);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The local file holds the same bytes the server offers.
    file.write(image);
    file.close();
    AppModel &model = plugModel(0x0300, 0x1010);
    makeWindow();
    QTRY_VERIFY_WITH_TIMEOUT(!window->currentDevice.name.isEmpty(), 5000);
    // Both set directly, without the file button or the path field.
    window->localFileMode = true;
    window->imagePath = localImage;
    startAndWaitForTheEnd();
    QCOMPARE(titles, (QStringList{local, attempting, successful}));
    // The local mode still switches the product with the report before it flashes.
    verifyLogOrder({"Run LocalFile Update Model!", "TryToBootloader Success!", "Burn Image Success"});
    // The user's file is never deleted, unlike a download.
    QVERIFY(QFile::exists(localImage));
    verifyFlashHoldsImage(model.upgrade_devices().back()->record());
}

// QTEST_MAIN with a QApplication, since the test shows widgets.
QTEST_MAIN(TestUpgradeEndToEnd)
#include "tst_upgrade_e2e.moc"
