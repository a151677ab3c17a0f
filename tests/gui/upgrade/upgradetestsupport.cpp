/*
 * Support for the upgrade tests: finding system programs, running short commands, a private Xvfb
 * server, simulated upgrade devices and products on an emulated USB bus this process owns, packing
 * and checking images, and starting a child as the test user. EmulatedUpgradeDevice and
 * EmulatedProducts each own a devsim::UsbBus, and each front end ties a device to a place on that
 * bus. Front ends are released before the devices they serve. Constructing an
 * EmulatedUpgradeDevice sets LD_PRELOAD, so only processes started after it reach its bus.
 */
#include "upgradetestsupport.h"

#include "system_program.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace UpgradeTest {

QString systemProgram(const QString &name)
{
    return QString::fromStdString(testsupport::system_program(name.toStdString()));
}

VirtualDisplay::~VirtualDisplay()
{
    if (!xvfb)
        return;
    // Terminate, then wait, so the server has ended before its QProcess is deleted.
    xvfb->terminate();
    xvfb->waitForFinished();
    delete xvfb;
}

QString VirtualDisplay::start(int width, int height)
{
    xvfb = new QProcess;
    // Xvfb picks a free display and writes its number on the descriptor given.
    xvfb->start(systemProgram(QStringLiteral("Xvfb")),
                {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                 QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("%1x%2x24").arg(width).arg(height)});
    if (!xvfb->waitForStarted())
        return QString();
    QElapsedTimer clock;
    clock.start();
    // Polls in 100 ms steps for up to 20 s until Xvfb writes its display number; a line "5" yields
    // ":5".
    while (!xvfb->canReadLine() && clock.elapsed() < 20000)
        xvfb->waitForReadyRead(100);
    return xvfb->canReadLine() ? QLatin1Char(':') + QString::fromLatin1(xvfb->readLine().trimmed()) : QString();
}

bool runCommand(const QString &program, const QStringList &arguments, QByteArray *output)
{
    QProcess process;
    process.start(systemProgram(program), arguments);
    // A timeout, a crash or a nonzero exit code all count as failure; kill ends a command still
    // running after 30 s, and the wait reaps it before its standard error is read.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        process.kill();
        process.waitForFinished();
        qWarning("%s failed: %s", qPrintable(program), process.readAllStandardError().constData());
        return false;
    }
    // On failure *output is left untouched.
    if (output)
        *output = process.readAllStandardOutput();
    return true;
}

QByteArray keepEmulationRules(const QString &programFolder)
{
    return QByteArray::fromStdString(testsupport::keep_emulation_rules(programFolder.toStdString()));
}

void preloadEmulationForChildren()
{
    // Built from the current LD_PRELOAD value and applies only to processes started afterwards.
    qputenv("LD_PRELOAD", QByteArray::fromStdString(devsim::emulation_preload(qgetenv("LD_PRELOAD").constData())));
}

EmulatedUpgradeDevice::EmulatedUpgradeDevice(devsim::DeviceConfig config, devsim::UsbIdentity identity,
                                             devsim::UsbPlace place)
    : usbPlace(std::move(place))
    , device(config)
{
    // The bus set UMOCKDEV_DIR; the preload sends the children's device opens to it.
    preloadEmulationForChildren();
    devsim::UsbFrontEndConfig usb;
    usb.identity = identity;
    // The device keeps the same identity after it restarts.
    usb.identity_after_restart = identity;
    frontEnd = std::make_unique<devsim::UsbFrontEnd>(bus, device, usbPlace, usb);
}

UsbBus::Place EmulatedUpgradeDevice::place() const
{
    return placeOf(usbPlace);
}

EmulatedUpgradeDevice::~EmulatedUpgradeDevice()
{
    // The front end goes before the device and bus it refers to.
    frontEnd.reset();
}

void EmulatedUpgradeDevice::plug()
{
    frontEnd->plug();
}

devsim::DeviceRecord EmulatedUpgradeDevice::record()
{
    return frontEnd->inspect([](devsim::UpgradeDevice &d) { return d.record(); });
}

EmulatedProducts::EmulatedProducts(int hub) : hub(hub) {}

EmulatedProducts::~EmulatedProducts()
{
    removeAll();
}

devsim::UsbPlace EmulatedProducts::nextPlace(int busNumber)
{
    // Pre-increment gives ports 1, 2, 3… and never reuses one for this object's lifetime, even
    // after removeAll; with hub 2, the second plug lands at {2, 2}.
    return devsim::UsbPlace{busNumber, {hub, ++lastPort}};
}

devsim::AppModel &EmulatedProducts::plugModel(const devsim::AppModelConfig &config)
{
    // Models always go on bus 1, the default of nextPlace.
    models.push_back(std::make_unique<devsim::AppModel>(bus, nextPlace(), config));
    models.back()->plug();
    return *models.back();
}

EmulatedProducts::PluggedUpgradeDevice EmulatedProducts::plugUpgradeDevice(const devsim::DeviceConfig &config,
                                                                           devsim::UsbIdentity identity,
                                                                           int busNumber)
{
    devsim::UsbFrontEndConfig usb;
    usb.identity = usb.identity_after_restart = identity;
    upgradeDevices.push_back(std::make_unique<devsim::UpgradeDevice>(config));
    frontEnds.push_back(
        std::make_unique<devsim::UsbFrontEnd>(bus, *upgradeDevices.back(), nextPlace(busNumber), usb));
    frontEnds.back()->plug();
    // The references stay valid until removeAll, because the vectors hold unique_ptrs whose
    // objects do not move.
    return {*upgradeDevices.back(), *frontEnds.back()};
}

void EmulatedProducts::unplugModels()
{
    for (auto &m : models)
        m->unplug();
}

void EmulatedProducts::removeAll()
{
    unplugModels();
    models.clear();
    frontEnds.clear(); // before the devices they serve
    upgradeDevices.clear();
}

UsbBus::Place placeOf(const devsim::UsbPlace &place)
{
    UsbBus::Place windowPlace;
    windowPlace.bus = place.bus;
    // Copies the port chain in order, e.g. bus 1, ports {1, 3} stays 1 and {1, 3}.
    for (int port : place.ports)
        windowPlace.ports << port;
    return windowPlace;
}

bool writeImage(const QString &path, const std::vector<imgpack::Component> &components)
{
    std::string error;
    if (imgpack::write_file(QFile::encodeName(path).toStdString(), imgpack::Header(), components, &error))
        return true;
    qWarning("image not written: %s", error.c_str());
    return false;
}

bool deviceHolds(const devsim::DeviceRecord &record, const std::vector<imgpack::Component> &components)
{
    for (const imgpack::Component &c : components) {
        // A component whose attr contains "run" must be in the loaded store, any other in flash; a
        // missing name or different bytes fails the whole check.
        const auto &store = c.attr.find("run") != std::string::npos ? record.loaded : record.flash;
        const auto it = store.find(c.name);
        if (it == store.end() || it->second != c.data) {
            qWarning("%s did not arrive intact", c.name.c_str());
            return false;
        }
    }
    // Even with every component intact, any recorded error makes the result false.
    return record.errors.empty();
}

void TestUser::runAs(QProcess &process) const
{
    const uid_t userId = uid_t(uid);
    const gid_t groupId = gid_t(gid);
    // Runs in the child after fork and before exec: supplementary groups are cleared and the gid
    // is set before the uid, since the group can no longer be changed once setuid drops root; if
    // any step fails, exit 126 keeps the program from running with partly dropped privileges.
    process.setChildProcessModifier([userId, groupId] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(groupId) != 0 || ::setuid(userId) != 0)
            ::_exit(126);
    });
}

} // namespace UpgradeTest
