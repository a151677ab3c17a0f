// The window's polling, its duo-model handle and the update-mode command against emulated
// devices: the real libusb and hidapi (hidraw backend) on an emulated USB bus, the devices
// in this process.
#include "shell/backgroundwidget.h"
#include "shell/bringtoforeground.h"

#include "device/controllist.h"
#include "device/usbbus.h"
#include "iap/iapupdate.h"
#include "upgrade/deviceclaims.h"

#include "upgradetestsupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <hidapi.h>
#include <libusb.h>

#include <memory>

using devsim::AppModel;
using devsim::AppModelConfig;
using devsim::UsbIdentity;

namespace {

// What a row puts on the bus: an application-mode model, or the SoC's upgrade device.
struct Plugged {
    // plug reads vid, pid and interfaces only for model; the two upgrade kinds ignore them.
    enum Kind { model, upgradeBulk, upgradeHid } kind = model;
    int vid = 0, pid = 0;
    // HID interface numbers the emulated model exposes; the default is interface 0 alone.
    std::vector<int> interfaces{0};
};

// Read once, before any test runs, from the path built into the test. An unreadable file gives an
// empty array, which initTestCase rejects.
const QByteArray shippedList = [] {
    QFile file(QStringLiteral(VELMAR_SHIPPED_CONTROL_LIST));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}();

// Devices on the bus as libusb lists them, without the emulation's hubs.
int devicesListed()
{
    int count = 0;
    // Each device whose vendor id is neither of the two adds 1 through the bool.
    for (const DeviceTable::UsbId &id : UsbBus::deviceIds())
        count += id.first != 0x1d6b && id.first != 0x05e3;
    return count;
}

// Where the devices with the identifiers sit, in bus order.
QList<UsbBus::Place> placesOf(const DeviceTable::UsbId &id)
{
    QList<UsbBus::Place> places;
    // Order follows UsbBus::devices, so index 0 is the first on the bus.
    for (const UsbBus::Device &device : UsbBus::devices())
        if (device.id == id)
            places << device.place;
    return places;
}

QByteArray listWith(const QByteArray &devices)
{
    // A control list with USB writing on and the given entries; listWith("") gives an empty
    // devices array, unlike a list that has no devices key at all.
    return R"({"WriteType":[{"id":"USB","is_on":true}],"devices":[)" + devices + "]}";
}

} // namespace

// Lets addColumn and QFETCH carry these two types in data rows.
Q_DECLARE_METATYPE(QList<Plugged>)
Q_DECLARE_METATYPE(std::vector<int>)

class TestDevicePolling : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void poll_data();
    void poll();
    void busOrderDecidesNotTableOrder_data();
    void busOrderDecidesNotTableOrder();
    void iapModelGoesToTheIapDialog();
    void upgradeDeviceReplacesTheWholeRecognisedDevice();
    void twoWindowsTakeTwoProductsOfOneModel();
    void productsClaimedElsewhereAreNotRecognised();
    void upgradeDeviceClaimedElsewhereIsNotShown();
    void usbUpgradeDeviceIdentity();
    void duoHandle_data();
    void duoHandle();
    void duoHandleLeaksNothing();
    void updateModeReport_data();
    void updateModeReport();
    void reportOnlyToTheRecognisedProduct_data();
    void reportOnlyToTheRecognisedProduct();
    void modelThatCannotBeOpened();
    void noDeviceNoReport();
    void stopsTheTimerOnTheGuiThread();

private:
    // Waits until the bus shows exactly devices.size() devices, so it assumes the bus was empty
    // before.
    void plug(const QList<Plugged> &devices);
    void waitBusShows(int count);
    void setControlList(const QByteArray &contents); // empty: no file
    // kv031 and korvane select the window's modes; device is the product name passed to its
    // constructor.
    bringToForeground *makeWindow(bool kv031 = false, bool korvane = false, const QString &device = {});
    QStringList logLines();
    // TryToBootloader on a worker thread, as the upgrade does; the GUI thread keeps serving.
    bool tryToBootloaderFromWorker();

    // Created once with 1 in initTestCase and shared by every test; cleanup unplugs everything it
    // holds.
    std::unique_ptr<UpgradeTest::EmulatedProducts> products;
    // The current directory for the whole run, so log.txt and other relative paths resolve inside
    // it.
    QTemporaryDir workDir;
    std::unique_ptr<BackgroundWidget> backdrop;
    // Built on backdrop; cleanup nulls it right after destroying backdrop so no later test reaches
    // a destroyed window.
    bringToForeground *window = nullptr;
};

void TestDevicePolling::initTestCase()
{
    products = std::make_unique<UpgradeTest::EmulatedProducts>(1);
    // libusb's default context, which the window's code and waitBusShows' listing share.
    QCOMPARE(libusb_init(nullptr), 0);
    // Changing directory here makes the log.txt removed in init and read by duoHandle land in the
    // temporary directory.
    QVERIFY(QDir::setCurrent(workDir.path()));
    QVERIFY(!shippedList.isEmpty());
}

void TestDevicePolling::init()
{
    // Every test starts from the shipped list; rows that need another list overwrite it.
    setControlList(shippedList);
    // Removed so that a test counting lines in log.txt sees only what its own polls wrote.
    QFile::remove(QStringLiteral("log.txt"));
}

void TestDevicePolling::cleanup()
{
    // After the window, the devices it may hold are removed.
    backdrop.reset(); // the window first: it may hold a handle of a device below
    window = nullptr;
    products->removeAll();
    // The next test's plug counts devices from zero, so the bus must be seen empty first.
    waitBusShows(0);
}

void TestDevicePolling::setControlList(const QByteArray &contents)
{
    // The path is derived from the application directory, and its folder is created if missing.
    const QString path = ControlList::filePath(QCoreApplication::applicationDirPath());
    QDir().mkpath(QFileInfo(path).path());
    // The old file goes first, so a null argument leaves no file at all.
    QFile::remove(path);
    // Only a null array skips writing; an empty but non-null array writes an empty file.
    if (contents.isNull())
        return;
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(contents);
}

void TestDevicePolling::plug(const QList<Plugged> &devices)
{
    for (const Plugged &d : devices) {
        if (d.kind == Plugged::model) {
            AppModelConfig config;
            config.vid = uint16_t(d.vid);
            config.pid = uint16_t(d.pid);
            config.hid_interfaces = d.interfaces;
            products->plugModel(config);
        } else {
            // Upgrade devices are plugged with stage 1 and the HID or bulk identity the kind
            // names.
            devsim::DeviceConfig deviceConfig;
            deviceConfig.stage = 1;
            products->plugUpgradeDevice(deviceConfig, d.kind == Plugged::upgradeHid ? UsbIdentity::hid : UsbIdentity::bulk);
        }
    }
    waitBusShows(devices.size());
}

void TestDevicePolling::waitBusShows(int count)
{
    // libusb learns of plugs and unplugs from its hotplug thread; wait until its list agrees.
    QTRY_COMPARE_WITH_TIMEOUT(devicesListed(), count, 5000);
}

bringToForeground *TestDevicePolling::makeWindow(bool kv031, bool korvane, const QString &device)
{
    // Replacing backdrop destroys any window from earlier in the same test.
    backdrop = std::make_unique<BackgroundWidget>();
    window = new bringToForeground(backdrop.get(), kv031, korvane, device);
    // The tests poll by hand.
    window->checkConnectTimer->stop();
    // Queued lines from construction are delivered before the clear, so they cannot appear in
    // logLines later.
    QCoreApplication::processEvents();
    window->textWindow->textEdit->clear();
    return window;
}

QStringList TestDevicePolling::logLines()
{
    QCoreApplication::processEvents(); // queued log lines
    // Blank lines are dropped; each entry is one logged line.
    return window->textWindow->textEdit->toPlainText().split('\n', Qt::SkipEmptyParts);
}

bool TestDevicePolling::tryToBootloaderFromWorker()
{
    // As the start handler does: the upgrade works on what the poll recognised.
    window->upgradeRun.device = window->currentDevice;
    bool sent = false;
    // sent and window are captured by reference, so the thread must finish before this function
    // returns.
    std::unique_ptr<QThread> worker(QThread::create([&] { sent = window->TryToBootloader(); }));
    worker->start();
    // The worker may wait for the GUI thread (the timer stops there): keep serving it.
    if (!QTest::qWaitFor([&] { return worker->isFinished(); }, 10000))
        qFatal("TryToBootloader did not return");
    return sent;
}

void TestDevicePolling::poll_data()
{
    QTest::addColumn<QList<Plugged>>("devices");
    QTest::addColumn<QByteArray>("controlList"); // null: no file
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("runDevice");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("style");
    QTest::addColumn<QString>("modelLabel");
    QTest::addColumn<QString>("current");
    QTest::addColumn<bool>("bootloader");
    QTest::addColumn<int>("clicks");
    QTest::addColumn<QStringList>("log"); // lines the log must hold

    // The vendor and product ids of each named model as the rows plug it; kv056a and kv056b are
    // two identities that the rows expect to be recognised under one name.
    const Plugged kv012{Plugged::model, 0x0300, 0x1010}, kv031{Plugged::model, 0x6603, 0x1008},
        kv009{Plugged::model, 0x6602, 0x1001}, kv094{Plugged::model, 0x3142, 0x0038},
        kv056a{Plugged::model, 0x33C3, 0x6781}, kv056b{Plugged::model, 0x5548, 0x1017},
        hidUpgrade{Plugged::upgradeHid}, usbUpgrade{Plugged::upgradeBulk};
    // The label texts and stylesheets the window is expected to show.
    const QString none = "Device not detected", found = "Device Detected", blue = "color: blue;",
                  green = "color: green;", red = "color: red;", model = "DeviceModel: ";

    // Column order: devices, control list, mode, run device, label, style, model label, current
    // name, bootloader flag, clicks, log lines.
    QTest::newRow("nothing connected") << QList<Plugged>{} << shippedList << "normal" << "" << none << blue << model
                                       << "" << false << 0 << QStringList{};
    QTest::newRow("listed model") << QList<Plugged>{kv012} << shippedList << "normal" << "" << found << green
                                  << model + "Kv012" << "Kv012" << false << 0
                                  << QStringList{"Find dev for json dev: Kv012", "Find deviceName: Kv012"};
    QTest::newRow("model off") << QList<Plugged>{kv012} << listWith(R"({"id":"Kv012","is_on":false})") << "normal"
                               << "" << none << blue << model << "" << false << 0
                               << QStringList{"Find deviceName: Kv012"};
    QTest::newRow("model missing in the list") << QList<Plugged>{kv012} << listWith(R"({"id":"Kv031","is_on":true})")
                                               << "normal" << "" << none << blue << model << "" << false << 0
                                               << QStringList{"Find deviceName: Kv012"};
    // The devices array is empty, yet in korvane mode with run device Kv012 the model is
    // recognised and the start button clicked once.
    QTest::newRow("Korvane mode clicks without a list entry")
        << QList<Plugged>{kv012} << listWith("") << "korvane" << "Kv012" << found << green << model + "Kv012"
        << "Kv012" << false << 1 << QStringList{"Find deviceName: Kv012"};
    QTest::newRow("Korvane mode, another model") << QList<Plugged>{kv031} << shippedList << "korvane" << "Kv012"
                                                 << none << blue << model << "" << false << 0 << QStringList{};
    QTest::newRow("Kv031 mode ignores Kv009") << QList<Plugged>{kv009} << shippedList << "kv031" << "" << none << blue
                                              << model << "" << false << 0 << QStringList{};
    // Even with no control list file, kv031 mode recognises Kv031 and clicks, while still logging
    // the failed open.
    QTest::newRow("Kv031 mode clicks without a list") << QList<Plugged>{kv031} << QByteArray() << "kv031" << ""
                                                      << found << green << model + "Kv031" << "Kv031" << false << 1
                                                      << QStringList{"Failed to open file: dev json.!"};
    // One unclaimed HID upgrade device turns the label red and sets bootloaderFound without
    // recognising a model.
    QTest::newRow("one HID-mode upgrade device")
        << QList<Plugged>{hidUpgrade} << shippedList << "normal" << "" << "FindBootloader" << red << model << ""
        << true << 0 << QStringList{"Find Bootloader Dev.!!, bootloader Count: 1", "Run User Chose Mode."};
    // Two such devices give the label "bootloader>1" and the count 2 in the log.
    QTest::newRow("two HID-mode upgrade devices")
        << QList<Plugged>{hidUpgrade, hidUpgrade} << shippedList << "normal" << "" << "bootloader>1" << red << model
        << "" << true << 0 << QStringList{"Find Bootloader Dev.!!, bootloader Count: 2", "warnning: bootloaderCount>1"};
    // A bulk upgrade device changes nothing in this poll.
    QTest::newRow("USB-mode upgrade device is not counted") << QList<Plugged>{usbUpgrade} << shippedList << "normal"
                                                            << "" << none << blue << model << "" << false << 0
                                                            << QStringList{};
    QTest::newRow("IAP model") << QList<Plugged>{kv094} << shippedList << "normal" << "" << "IAP Device Detected"
                               << green << model + "Kv094" << "Kv094" << false << 0
                               << QStringList{"Find deviceName: Kv094"};
    QTest::newRow("Kv056, first identity") << QList<Plugged>{kv056a} << shippedList << "normal" << "" << found << green
                                           << model + "Kv056" << "Kv056" << false << 0 << QStringList{};
    QTest::newRow("Kv056, second identity") << QList<Plugged>{kv056b} << shippedList << "normal" << "" << found
                                            << green << model + "Kv056" << "Kv056" << false << 0 << QStringList{};
    // Each unusable list (missing, malformed, an array, no devices key) leaves the model
    // unrecognised, with its own log line.
    QTest::newRow("control list missing") << QList<Plugged>{kv012} << QByteArray() << "normal" << "" << none << blue
                                          << model << "" << false << 0
                                          << QStringList{"Failed to open file: dev json.!"};
    QTest::newRow("control list invalid") << QList<Plugged>{kv012} << QByteArray("{\"devices\":[") << "normal" << ""
                                          << none << blue << model << "" << false << 0
                                          << QStringList{"Invalid JSON format!"};
    QTest::newRow("control list an array") << QList<Plugged>{kv012} << QByteArray(R"([{"id":"Kv012","is_on":true}])")
                                           << "normal" << "" << none << blue << model << "" << false << 0
                                           << QStringList{"Invalid JSON format!"};
    QTest::newRow("control list without devices") << QList<Plugged>{kv012} << QByteArray(R"({"WriteType":[]})")
                                                  << "normal" << "" << none << blue << model << "" << false << 0
                                                  << QStringList{"No devices found in the JSON data.!"};
    // A later entry that is on does not help: the row expects no recognition once the first entry
    // for the id is off.
    QTest::newRow("model listed twice, first off")
        << QList<Plugged>{kv012} << listWith(R"({"id":"Kv012","is_on":false},{"id":"Kv012","is_on":true})")
        << "normal" << "" << none << blue << model << "" << false << 0 << QStringList{"Find dev for json dev: Kv012"};
}

void TestDevicePolling::poll()
{
    QFETCH(QList<Plugged>, devices);
    QFETCH(QByteArray, controlList);
    QFETCH(QString, mode);
    QFETCH(QString, runDevice);
    setControlList(controlList);
    plug(devices);
    // Only the two mode flags are derived from the row's mode string; "normal" sets neither.
    makeWindow(mode == "kv031", mode == "korvane", runDevice);
    // Only the click counts here, not the upgrade it would start.
    QObject::disconnect(window->startButton, &QPushButton::clicked, window, nullptr);
    QSignalSpy clicks(window->startButton, &QPushButton::clicked);

    window->UpDateConnectAndTitle();

    QTEST(window->connectionLabel->text(), "label");
    QTEST(window->connectionLabel->styleSheet(), "style");
    QTEST(window->modelLabel->text(), "modelLabel");
    QTEST(window->currentDevice.name, "current");
    QTEST(window->bootloaderFound, "bootloader");
    QTEST(int(clicks.count()), "clicks");
    // An unrecognised device must also leave the ids zeroed, not stale from an earlier value.
    if (window->currentDevice.name.isEmpty()) {
        QCOMPARE(window->currentDevice.vid, 0);
        QCOMPARE(window->currentDevice.pid, 0);
    }
    const QStringList lines = logLines();
    QFETCH(QStringList, log);
    // Each expected line must appear somewhere; order and extra lines are not checked.
    for (const QString &line : log)
        QVERIFY2(lines.contains(line), qPrintable(line + " not in: " + lines.join(" | ")));
}

void TestDevicePolling::busOrderDecidesNotTableOrder_data()
{
    QTest::addColumn<bool>("kv031Last"); // plugged last; Kv012 comes first in the table
    QTest::addColumn<QString>("expected");
    QTest::newRow("Kv031 plugged last") << true << "Kv031";
    QTest::newRow("Kv012 plugged last") << false << "Kv012";
}

void TestDevicePolling::busOrderDecidesNotTableOrder()
{
    QFETCH(bool, kv031Last);
    // libusb puts the device it learnt of last at the head of its list: the product plugged
    // last is the first on the bus.
    AppModelConfig kv012, kv031;
    // The same ids as the kv012 and kv031 rows of poll_data.
    kv012.vid = 0x0300, kv012.pid = 0x1010;
    kv031.vid = 0x6603, kv031.pid = 0x1008;
    products->plugModel(kv031Last ? kv012 : kv031);
    // Waiting between the plugs makes libusb learn of the two devices in a known order.
    waitBusShows(1);
    // The reference is kept so its place can be compared with what the window recorded.
    AppModel &last = products->plugModel(kv031Last ? kv031 : kv012);
    waitBusShows(2);

    makeWindow();
    window->UpDateConnectAndTitle();
    QTEST(window->currentDevice.name, "expected");
    QFETCH(QString, expected);
    QCOMPARE(window->modelLabel->text(), "DeviceModel: " + expected);
    // The place recorded is that product's: the upgrade writes to nothing else.
    QCOMPARE(window->currentDevice.place, UpgradeTest::placeOf(last.place()));
}

void TestDevicePolling::iapModelGoesToTheIapDialog()
{
    plug({{Plugged::model, 0x3142, 0x0038}}); // Kv094
    makeWindow();
    // Before any poll the dialog holds -1, so the values after the poll come from the poll.
    QCOMPARE(window->iapDialog->deviceVid, -1);
    // Non-default values are set first, so the poll's reset to USB and CRC on is visible.
    window->iapDialog->portTypeBox->setCurrentText("CAN");
    window->iapDialog->crcCheckBox->setChecked(false);
    window->UpDateConnectAndTitle();
    QCOMPARE(window->connectionLabel->text(), QString("IAP Device Detected"));
    QCOMPARE(window->iapDialog->deviceVid, 0x3142);
    QCOMPARE(window->iapDialog->devicePid, 0x0038);
    // Back to the USB defaults on every poll.
    QCOMPARE(window->iapDialog->portTypeBox->currentText(), QString("USB"));
    QVERIFY(window->iapDialog->crcCheckBox->isChecked());
}

void TestDevicePolling::upgradeDeviceReplacesTheWholeRecognisedDevice()
{
    // An IAP model is recognised, then a product in its HID upgrade mode is plugged in: the
    // poll that sees it leaves nothing of the IAP model for an upgrade to act on.
    plug({{Plugged::model, 0x3142, 0x0038}}); // Kv094
    makeWindow();
    window->UpDateConnectAndTitle();
    QCOMPARE(window->currentDevice.name, QString("Kv094"));
    // The IAP flag and a known place are checked first, so the assertions below show the poll
    // clearing them.
    QVERIFY(window->currentDevice.iap);
    QVERIFY(window->currentDevice.place.isKnown());

    devsim::DeviceConfig config;
    config.stage = 1;
    products->plugUpgradeDevice(config, UsbIdentity::hid);
    waitBusShows(2);
    window->UpDateConnectAndTitle();
    QVERIFY(window->bootloaderFound);
    // Name, IAP flag, place, vid and duo flag are all expected cleared, not just the name.
    QCOMPARE(window->currentDevice.name, QString());
    QVERIFY(!window->currentDevice.iap);
    QVERIFY(!window->currentDevice.place.isKnown());
    QCOMPARE(window->currentDevice.vid, 0);
    QVERIFY(!window->currentDevice.duo);
}

void TestDevicePolling::twoWindowsTakeTwoProductsOfOneModel()
{
    plug({{Plugged::model, 0x0300, 0x1010}, {Plugged::model, 0x0300, 0x1010}}); // two Kv012
    const QList<UsbBus::Place> kv012 = placesOf({0x0300, 0x1010});
    QCOMPARE(kv012.size(), 2);

    makeWindow();
    window->UpDateConnectAndTitle();
    // Index 0 is the first device on the bus, from placesOf.
    QCOMPARE(window->currentDevice.place, kv012[0]); // the first on the bus

    BackgroundWidget secondBackdrop;
    // A second window polls while the first still has its product; it is expected to take the
    // other one.
    auto *second = new bringToForeground(&secondBackdrop, false, false, QString());
    second->checkConnectTimer->stop();
    second->UpDateConnectAndTitle();
    QCOMPARE(second->currentDevice.name, QString("Kv012"));
    QCOMPARE(second->currentDevice.place, kv012[1]);
    QCOMPARE(second->connectionLabel->text(), QString("Device Detected"));

    // Each keeps its own on the following polls.
    for (int poll = 0; poll < 3; poll++) {
        window->UpDateConnectAndTitle();
        second->UpDateConnectAndTitle();
        QCOMPARE(window->currentDevice.place, kv012[0]);
        QCOMPARE(second->currentDevice.place, kv012[1]);
    }
    // A third window finds nothing left to take.
    BackgroundWidget thirdBackdrop;
    auto *third = new bringToForeground(&thirdBackdrop, false, false, QString());
    third->checkConnectTimer->stop();
    // With both products taken, the third poll recognises nothing.
    third->UpDateConnectAndTitle();
    QCOMPARE(third->currentDevice.name, QString());
    QCOMPARE(third->connectionLabel->text(), QString("Device not detected"));
}

void TestDevicePolling::productsClaimedElsewhereAreNotRecognised()
{
    plug({{Plugged::model, 0x0300, 0x1010}, {Plugged::model, 0x0300, 0x1010}});
    const QList<UsbBus::Place> kv012 = placesOf({0x0300, 0x1010});
    QCOMPARE(kv012.size(), 2);
    // Another instance of Velmar holds the first product.
    DeviceClaims other;
    QVERIFY(other.claim(kv012[0]));

    makeWindow();
    window->UpDateConnectAndTitle();
    QCOMPARE(window->currentDevice.place, kv012[1]);
    // The window claims what it recognises.
    QVERIFY(window->deviceClaims.holds(kv012[1]));

    // Once it has both, nothing is recognised here, and this window holds nothing.
    window->deviceClaims.releaseAll();
    QVERIFY(other.claim(kv012[1]));
    window->UpDateConnectAndTitle();
    QCOMPARE(window->currentDevice.name, QString());
    QCOMPARE(window->connectionLabel->text(), QString("Device not detected"));
    QVERIFY(!window->deviceClaims.holds(kv012[0]) && !window->deviceClaims.holds(kv012[1]));

    // The other instance ends: the product is recognised again.
    other.releaseAll();
    window->UpDateConnectAndTitle();
    QCOMPARE(window->currentDevice.place, kv012[0]);
}

void TestDevicePolling::upgradeDeviceClaimedElsewhereIsNotShown()
{
    // Another instance's product in the middle of its upgrade sits on the bus in its HID
    // upgrade mode: this window goes on showing its own product.
    plug({{Plugged::upgradeHid}, {Plugged::model, 0x0300, 0x1010}});
    // The identifiers the emulated HID upgrade device shows on the bus.
    const QList<UsbBus::Place> upgrade = placesOf({0x33C3, 0x8899});
    QCOMPARE(upgrade.size(), 1);
    makeWindow();
    window->UpDateConnectAndTitle();
    QVERIFY(window->bootloaderFound); // nobody's: offered for the chooser

    DeviceClaims other;
    QVERIFY(other.claim(upgrade[0]));
    // Once that device is claimed elsewhere, the next poll stops counting it and recognises the
    // model instead.
    window->UpDateConnectAndTitle();
    QVERIFY(!window->bootloaderFound);
    QCOMPARE(window->currentDevice.name, QString("Kv012"));
    QCOMPARE(window->connectionLabel->text(), QString("Device Detected"));
}

void TestDevicePolling::usbUpgradeDeviceIdentity()
{
    makeWindow();
    // The results expected: -1 with nothing plugged, 1 with a bulk upgrade device, 0 with a HID
    // one beside a model.
    QCOMPARE(window->CheckUSBConnect_BootloaderState(), -1);
    plug({{Plugged::upgradeBulk}});
    QCOMPARE(window->CheckUSBConnect_BootloaderState(), 1);
    // Called by hand to empty the bus and drop the window before the second setup; the framework
    // calls it again after the test.
    cleanup();
    plug({{Plugged::upgradeHid}, {Plugged::model, 0x0300, 0x1010}});
    makeWindow();
    QCOMPARE(window->CheckUSBConnect_BootloaderState(), 0);
}

void TestDevicePolling::duoHandle_data()
{
    QTest::addColumn<int>("vid");
    QTest::addColumn<int>("pid");
    QTest::addColumn<std::vector<int>>("interfaces");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<int>("linesSeen"); // HID devices enumerated until one opened
    const QString first = "find DuoDevices at Kv019 or Kv048 or Kv047 or Kv057 or Kv059 or Kv061 or Kv054";
    // Interfaces 0 and 1 open on the first HID device seen, so one line is logged.
    QTest::newRow("Kv048, first group") << 0x6603 << 0x1016 << std::vector<int>{0, 1} << first << 1;
    QTest::newRow("Kv019, first group") << 0x1200 << 0x2000 << std::vector<int>{0} << first << 1;
    QTest::newRow("Kv009, second group") << 0x6602 << 0x1001 << std::vector<int>{0}
                                         << "find DuoDevices at Kv050 or Kv051 or Kv009 or Kv010 and the other duo models"
                                         << 1;
    // Interface 1 is absent, so no handle opens; the enumeration logs both interfaces, giving two
    // lines.
    QTest::newRow("Kv047 without its interface 1") << 0x6603 << 0x1015 << std::vector<int>{0, 2}
                                                   << "not find DuoDevices!" << 2;
}

void TestDevicePolling::duoHandle()
{
    QFETCH(int, vid);
    QFETCH(int, pid);
    QFETCH(std::vector<int>, interfaces);
    QFETCH(QString, logLine);
    QFETCH(int, linesSeen);
    plug({{Plugged::model, vid, pid, interfaces}});
    makeWindow();
    window->UpDateConnectAndTitle();
    QVERIFY(window->currentDevice.duo);
    // A handle is expected unless the expected line starts with "not".
    QCOMPARE(window->duoHandle != nullptr, !logLine.startsWith("not"));
    QVERIFY2(logLines().contains(logLine), qPrintable(logLines().join(" | ")));

    // One line per HID device the enumeration saw, with the identifiers in decimal.
    QFile devices(QStringLiteral("log.txt"));
    QVERIFY(devices.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(devices.readAll()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), linesSeen);
    // Ids are printed in decimal with no gap before Path, e.g. 0x6603 and 0x1016 give "Found
    // device: VID: 26115 PID: 4118Path:/dev/hidraw3".
    const QRegularExpression line(QStringLiteral("^Found device: VID: %1 PID: %2Path:/dev/hidraw\\d+$").arg(vid).arg(pid));
    for (const QString &l : lines)
        QVERIFY2(line.match(l).hasMatch(), qPrintable(l));

    // Gone from the bus: the next poll lets the handle go.
    products->unplugModels();
    waitBusShows(0);
    window->UpDateConnectAndTitle();
    QCOMPARE(window->duoHandle, nullptr);
    QCOMPARE(window->currentDevice.name, QString());
}

void TestDevicePolling::duoHandleLeaksNothing()
{
    plug({{Plugged::model, 0x6603, 0x1016, {0, 1}}});
    makeWindow();
    // Descriptors of the whole process, and those on hidraw nodes (the window's handle, and the
    // emulation's own end of each node).
    const auto descriptors = [](bool hidrawOnly) {
        int count = 0;
        const QDir fds(QStringLiteral("/proc/self/fd"));
        for (const QString &fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot))
            count += !hidrawOnly || QFile::symLinkTarget(fds.filePath(fd)).contains(QStringLiteral("/dev/hidraw"));
        return count;
    };
    // The first poll opens the handle before the baseline is taken, so the counts include it.
    window->UpDateConnectAndTitle();
    QVERIFY(window->duoHandle);
    const int before = descriptors(false);
    const int hidrawBefore = descriptors(true);
    // A minute of polling.
    for (int i = 0; i < 60; i++)
        window->UpDateConnectAndTitle();
    QVERIFY(window->duoHandle);
    // The hidraw count must not change at all: each poll has to reuse or release what it opens.
    QCOMPARE(descriptors(true), hidrawBefore);
    // Other threads of the process (the bus, libusb's hotplug) may open one now and then;
    // a handle a poll leaks would add sixty.
    QVERIFY2(descriptors(false) < before + 5, qPrintable(QString("%1 -> %2").arg(before).arg(descriptors(false))));
}

void TestDevicePolling::updateModeReport_data()
{
    QTest::addColumn<int>("vid");
    QTest::addColumn<int>("pid");
    QTest::addColumn<std::vector<int>>("interfaces");
    // numbered: the report starts with one leading byte, 4, and the command follows it.
    QTest::addColumn<bool>("numbered");
    QTest::addColumn<int>("reportInterface"); // -1: the first qualifying one hidapi lists
    QTest::addColumn<QString>("resultLine");
    // Whether the product comes back as the HID or the bulk upgrade device.
    QTest::addColumn<bool>("backAsHid");
    QTest::newRow("Kv047 through its control interface") << 0x6603 << 0x1015 << std::vector<int>{0, 1} << true << 1
                                                          << "write res: 513CommandKind: 3IsDuoDev: 1" << false;
    QTest::newRow("Kv048 through the first of its interfaces") << 0x6603 << 0x1016 << std::vector<int>{0, 1} << true
                                                               << -1 << "write res: 513CommandKind: 3IsDuoDev: 1"
                                                               << true;
    QTest::newRow("Kv009, a duo model of the second group") << 0x6602 << 0x1001 << std::vector<int>{0} << false << 0
                                                            << "write res: 513CommandKind: 4IsDuoDev: 1" << false;
    QTest::newRow("Kv012, opened by its identifiers") << 0x0300 << 0x1010 << std::vector<int>{0} << false << 0
                                                      << "write res: 513CommandKind: 4IsDuoDev: 2" << true;
}

void TestDevicePolling::updateModeReport()
{
    QFETCH(int, vid);
    QFETCH(int, pid);
    QFETCH(std::vector<int>, interfaces);
    QFETCH(bool, numbered);
    QFETCH(int, reportInterface);
    QFETCH(QString, resultLine);
    QFETCH(bool, backAsHid);

    AppModelConfig config;
    config.vid = uint16_t(vid);
    config.pid = uint16_t(pid);
    config.hid_interfaces = interfaces;
    // The identity the product takes after it restarts into the upgrade device.
    config.comes_back_as = backAsHid ? UsbIdentity::hid : UsbIdentity::bulk;
    config.upgrade.stage = 1;
    AppModel &model = products->plugModel(config);
    waitBusShows(1);
    // A row with -1 resolves the interface through hidapi's own first entry for these ids.
    if (reportInterface < 0) {
        // The first interface hidapi lists for the device.
        hid_device_info *all = hid_enumerate(ushort(vid), ushort(pid));
        QVERIFY(all);
        reportInterface = all->interface_number;
        hid_free_enumeration(all);
    }

    makeWindow();
    window->UpDateConnectAndTitle();
    // Clearing after the poll makes the log lines below come only from TryToBootloader.
    window->textWindow->textEdit->clear();
    QVERIFY(tryToBootloaderFromWorker());

    // What the device received, byte for byte, built here from its definition.
    QByteArray expected(513, '\0');
    const QByteArray command("CRT\0\0APPNEW", 11);
    if (numbered)
        expected[0] = 4;
    expected.replace(numbered ? 1 : 0, command.size(), command);
    // Waits up to 5 s for the report, then requires exactly one, on the expected interface and
    // through hidraw.
    QVERIFY(model.wait_reports(1, 5000));
    const std::vector<devsim::HidReport> reports = model.reports();
    QCOMPARE(reports.size(), size_t(1));
    QCOMPARE(reports[0].interface, reportInterface);
    QCOMPARE(reports[0].path, devsim::HidReport::hidraw);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(reports[0].data.data()), int(reports[0].data.size())), expected);
    const QStringList lines = logLines();
    QVERIFY2(lines.contains(resultLine), qPrintable(lines.join(" | ")));
    QVERIFY(lines.contains("hid_open...") && lines.contains("start hid_write..."));

    // The device comes back as the upgrade device, which the next poll sees.
    QVERIFY(model.wait_upgrade_present(5000));
    // The model has been replaced by its upgrade device, so the bus again shows one device.
    waitBusShows(1);
    window->UpDateConnectAndTitle();
    // A HID comeback is state 0 and shown as FindBootloader; a bulk comeback is state 1 and leaves
    // the label at not detected.
    QCOMPARE(window->CheckUSBConnect_BootloaderState(), backAsHid ? 0 : 1);
    QCOMPARE(window->bootloaderFound, backAsHid);
    QCOMPARE(window->connectionLabel->text(), backAsHid ? QString("FindBootloader") : QString("Device not detected"));
    QCOMPARE(window->duoHandle, nullptr);
}

void TestDevicePolling::reportOnlyToTheRecognisedProduct_data()
{
    QTest::addColumn<int>("vid");
    QTest::addColumn<int>("pid");
    QTest::addColumn<std::vector<int>>("interfaces");
    QTest::newRow("Kv012, opened for the report") << 0x0300 << 0x1010 << std::vector<int>{0};
    QTest::newRow("Kv047, a duo model through its handle") << 0x6603 << 0x1015 << std::vector<int>{0, 1};
}

void TestDevicePolling::reportOnlyToTheRecognisedProduct()
{
    QFETCH(int, vid);
    QFETCH(int, pid);
    QFETCH(std::vector<int>, interfaces);
    // Two products of one model. The one plugged last heads libusb's list and is recognised;
    // hidapi lists the other one first.
    AppModelConfig config;
    config.vid = uint16_t(vid);
    config.pid = uint16_t(pid);
    config.hid_interfaces = interfaces;
    config.upgrade.stage = 1;
    // Plugged first, so hidapi lists it first, while the second plug heads libusb's list.
    AppModel &other = products->plugModel(config);
    waitBusShows(1);
    AppModel &recognised = products->plugModel(config);
    waitBusShows(2);

    makeWindow();
    window->UpDateConnectAndTitle();
    QCOMPARE(window->currentDevice.place, UpgradeTest::placeOf(recognised.place()));
    QVERIFY(tryToBootloaderFromWorker());

    QVERIFY(recognised.wait_reports(1, 5000));
    QVERIFY(recognised.wait_upgrade_present(5000));
    // Only the recognised product gets the report and restarts, once; the other stays in its
    // application mode with no reports.
    QCOMPARE(recognised.restarts(), 1);
    QVERIFY(other.reports().empty());
    QVERIFY(other.in_app_mode());
}

void TestDevicePolling::modelThatCannotBeOpened()
{
    AppModelConfig config;
    config.vid = 0x0300;
    config.pid = 0x1010;
    // The emulated model refuses to be opened, yet the poll still recognises it by name.
    config.fault = AppModelConfig::Fault::refuse_open;
    AppModel &model = products->plugModel(config);
    waitBusShows(1);
    makeWindow();
    window->UpDateConnectAndTitle();
    QCOMPARE(window->currentDevice.name, QString("Kv012"));
    window->textWindow->textEdit->clear();
    QVERIFY(!tryToBootloaderFromWorker());
    const QStringList lines = logLines();
    QVERIFY2(lines.contains("one open device err"), qPrintable(lines.join(" | ")));
    // value(0) gives an empty string when no line matches, so the check below then fails.
    const QString result = lines.filter(QRegularExpression("^write res: ")).value(0);
    // The line must hold more than the bare prefix and suffix, i.e. some error text between them.
    QVERIFY2(result.startsWith("write res: -1") && result.endsWith("CommandKind: 4IsDuoDev: 2")
                 && result.size() > QString("write res: -1CommandKind: 4IsDuoDev: 2").size(),
             qPrintable(result)); // the library's error text in between
    // The failed open must leave the device without any report.
    QVERIFY(model.reports().empty());
}

void TestDevicePolling::noDeviceNoReport()
{
    makeWindow();
    window->UpDateConnectAndTitle();
    QVERIFY(!tryToBootloaderFromWorker());
    // With nothing recognised, TryToBootloader returns false and logs that there are no ids.
    QVERIFY(logLines().contains("return becu no pvid!"));
}

void TestDevicePolling::stopsTheTimerOnTheGuiThread()
{
    makeWindow();
    // Started before the call, so the check below shows that TryToBootloader stopped it even
    // though it sends nothing.
    window->checkConnectTimer->start(1000);
    QVERIFY(!tryToBootloaderFromWorker());
    QVERIFY(!window->checkConnectTimer->isActive());
}

QTEST_MAIN(TestDevicePolling)
#include "tst_devicepolling.moc"
