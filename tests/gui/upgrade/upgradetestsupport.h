// What the upgrade tests share: sudoers drop-ins, the simulated upgrade device and products on
// an emulated bus in the test process, packed test images, and running a program as another user.
#pragma once

#include "device/usbbus.h"

#include "app_model.h"
#include "imgpack.h"
#include "system_user.h"
#include "test_image.h"
#include "upgrade_device.h"
#include "usb_bus.h"
#include "usb_front_end.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class QProcess;

namespace UpgradeTest {

// A sudoers drop-in for the length of a test (see testsupport::SudoersDropIn).
class SudoersDropIn
{
public:
    explicit SudoersDropIn(const QByteArray &rules)
        : dropIn(rules.toStdString())
    {
    }

    // Written and accepted by visudo.
    bool installed() const { return dropIn.installed(); }

private:
    testsupport::SudoersDropIn dropIn;
};

// sudo drops the emulation's variables (and the sanitizers' settings) unless told to keep them:
// the rule keeps them for the flashing tools (morvast, morvastHid) of that program folder only.
QByteArray keepEmulationRules(const QString &programFolder);

// Child processes started from now on reach the emulated bus this process owns: its preload
// library and ours in front of it (devsim::emulation_preload) go into LD_PRELOAD; the bus
// itself sets UMOCKDEV_DIR.
void preloadEmulationForChildren();

// The simulated upgrade device on an emulated USB bus owned by this process. Child processes
// reach it through LD_PRELOAD and UMOCKDEV_DIR, which this sets in the environment.
class EmulatedUpgradeDevice
{
public:
    explicit EmulatedUpgradeDevice(devsim::DeviceConfig config = {},
                                   devsim::UsbIdentity identity = devsim::UsbIdentity::bulk,
                                   devsim::UsbPlace place = devsim::UsbPlace());
    ~EmulatedUpgradeDevice();

    void plug();
    devsim::DeviceRecord record();
    // Where it is plugged, as the window names places.
    UsbBus::Place place() const;

private:
    const devsim::UsbPlace usbPlace;
    devsim::UsbBus bus;
    devsim::UpgradeDevice device;
    std::unique_ptr<devsim::UsbFrontEnd> frontEnd;
};

// Products and upgrade devices on an emulated USB bus this process owns for its whole run
// (libusb keeps watching the bus it saw first), each at a port of hub 1-hub never used before
// in the run. Destroy it before libusb_exit.
class EmulatedProducts
{
public:
    explicit EmulatedProducts(int hub);
    ~EmulatedProducts();
    EmulatedProducts(const EmulatedProducts &) = delete;
    EmulatedProducts &operator=(const EmulatedProducts &) = delete;

    // A product in its application mode, as config describes it.
    devsim::AppModel &plugModel(const devsim::AppModelConfig &config);

    struct PluggedUpgradeDevice {
        devsim::UpgradeDevice &device;
        devsim::UsbFrontEnd &usb;
    };
    // The SoC's upgrade device, already on the bus under the given identity, on bus 1 unless
    // told otherwise.
    PluggedUpgradeDevice plugUpgradeDevice(const devsim::DeviceConfig &config, devsim::UsbIdentity identity,
                                           int busNumber = 1);

    // Every product leaves the bus; the models stay readable.
    void unplugModels();
    // Everything leaves the bus and is gone.
    void removeAll();

private:
    devsim::UsbPlace nextPlace(int busNumber = 1);

    devsim::UsbBus bus;
    const int hub;
    int lastPort = 0;
    std::vector<std::unique_ptr<devsim::AppModel>> models;
    std::vector<std::unique_ptr<devsim::UpgradeDevice>> upgradeDevices;
    std::vector<std::unique_ptr<devsim::UsbFrontEnd>> frontEnds;
};

// The window's name for a place on the emulated bus.
UsbBus::Place placeOf(const devsim::UsbPlace &place);

// Packs the components into path; false when it cannot.
bool writeImage(const QString &path, const std::vector<imgpack::Component> &components);
// Every component arrived intact: the executable one loaded, the others in flash.
bool deviceHolds(const devsim::DeviceRecord &record, const std::vector<imgpack::Component> &components);

// A user account for the length of a test, with a password (see testsupport::TestUser).
class TestUser
{
public:
    bool created() const { return account.created(); }
    // Makes process start its program as this user.
    void runAs(QProcess &process) const;

private:
    testsupport::TestUser account; // first: the members below are copied from it

public:
    const QString name = QString::fromStdString(account.name);
    const QString password = QString::fromStdString(account.password);
    const int uid = account.uid;
    const int gid = account.gid;
};

// An X server of a test's own (Xvfb), for windows a test user must see and type into; it
// ends with this object.
class VirtualDisplay
{
public:
    VirtualDisplay() = default;
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay &) = delete;
    VirtualDisplay &operator=(const VirtualDisplay &) = delete;

    // The display's name (":N") once the server runs, empty when it did not start within 20 s.
    QString start(int width, int height);

private:
    QProcess *xvfb = nullptr;
};

// The program's full path wherever Debian keeps it, whatever the PATH (testsupport::system_program).
QString systemProgram(const QString &name);

// Runs a short command, found by systemProgram; true when it ended with status 0, its
// standard output in *output.
bool runCommand(const QString &program, const QStringList &arguments, QByteArray *output = nullptr);

} // namespace UpgradeTest
