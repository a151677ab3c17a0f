#include "upgradetestsupport.h"

#include "system_program.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace UpgradeTest {

namespace {

QString uniqueSuffix()
{
    static std::atomic<int> counter{0};
    return QString::number(QCoreApplication::applicationPid()) + QLatin1Char('x') + QString::number(++counter);
}

} // namespace

QString systemProgram(const QString &name)
{
    return QString::fromStdString(testsupport::system_program(name.toStdString()));
}

VirtualDisplay::~VirtualDisplay()
{
    if (!xvfb)
        return;
    xvfb->terminate();
    xvfb->waitForFinished();
    delete xvfb;
}

QString VirtualDisplay::start(int width, int height)
{
    xvfb = new QProcess;
    // Xvfb picks a free display and writes its number on the descriptor given.
    xvfb->start(systemProgram(QStringLiteral("Xvfb")), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                                         QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                                         QStringLiteral("%1x%2x24").arg(width).arg(height)});
    if (!xvfb->waitForStarted())
        return QString();
    QElapsedTimer clock;
    clock.start();
    while (!xvfb->canReadLine() && clock.elapsed() < 20000)
        xvfb->waitForReadyRead(100);
    return xvfb->canReadLine() ? QLatin1Char(':') + QString::fromLatin1(xvfb->readLine().trimmed()) : QString();
}

bool runCommand(const QString &program, const QStringList &arguments, QByteArray *output)
{
    QProcess process;
    process.start(systemProgram(program), arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        process.kill();
        process.waitForFinished();
        qWarning("%s failed: %s", qPrintable(program), process.readAllStandardError().constData());
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput();
    return true;
}

namespace {

const QString sudoersFolder = QStringLiteral("/etc/sudoers.d");
const QString dropInPrefix = QStringLiteral("velmar-test-");

// Drop-ins of test processes that have ended without removing theirs (killed at a time-out,
// say): their names carry the process id.
void removeDeadTestsDropIns()
{
    const QRegularExpression name(QStringLiteral("^") + dropInPrefix + QStringLiteral("(\\d+)x\\d+$"));
    for (const QString &entry : QDir(sudoersFolder).entryList(QDir::Files)) {
        const QRegularExpressionMatch match = name.match(entry);
        if (!match.hasMatch())
            continue;
        const pid_t pid = pid_t(match.captured(1).toLongLong());
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            QFile::remove(sudoersFolder + QLatin1Char('/') + entry);
    }
}

} // namespace

SudoersDropIn::SudoersDropIn(const QByteArray &rules)
    : path(sudoersFolder + QLatin1Char('/') + dropInPrefix + uniqueSuffix())
{
    removeDeadTestsDropIns();
    // Written and checked under a name sudo skips (it has a dot), then put in place whole.
    const QString draft = path + QStringLiteral(".draft");
    QFile file(draft);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(rules) != rules.size())
        return;
    file.close();
    const QByteArray name = QFile::encodeName(draft);
    valid = ::chown(name.constData(), 0, 0) == 0 && ::chmod(name.constData(), 0440) == 0
        && runCommand(QStringLiteral("visudo"), {QStringLiteral("-c"), QStringLiteral("-q"), QStringLiteral("-f"), draft})
        && ::rename(name.constData(), QFile::encodeName(path).constData()) == 0;
    if (!valid)
        QFile::remove(draft);
}

SudoersDropIn::~SudoersDropIn()
{
    QFile::remove(path);
}

QByteArray keepEmulationRules(const QString &programFolder)
{
    // sudo matches a command by its name and the file it is, through links too.
    const QString folder = QDir(programFolder).absolutePath();
    return QStringLiteral("Defaults!%1/morvast, %1/morvastHid env_keep += \"LD_PRELOAD UMOCKDEV_DIR ASAN_OPTIONS "
                          "UBSAN_OPTIONS LSAN_OPTIONS\"\n")
        .arg(folder)
        .toUtf8();
}

void preloadEmulationForChildren()
{
    // After anything already preloaded: a sanitizer's runtime must come first.
    const QByteArray preload("libumockdev-preload.so.0");
    const QByteArray old = qgetenv("LD_PRELOAD");
    if (!old.contains(preload))
        qputenv("LD_PRELOAD", old.isEmpty() ? preload : old + ':' + preload);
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
    usb.identity_after_restart = identity;
    frontEnd = std::make_unique<devsim::UsbFrontEnd>(bus, device, usbPlace, usb);
}

UsbBus::Place EmulatedUpgradeDevice::place() const
{
    return placeOf(usbPlace);
}

EmulatedUpgradeDevice::~EmulatedUpgradeDevice()
{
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
    return devsim::UsbPlace{busNumber, {hub, ++lastPort}};
}

devsim::AppModel &EmulatedProducts::plugModel(const devsim::AppModelConfig &config)
{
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
        const auto &store = c.attr.find("run") != std::string::npos ? record.loaded : record.flash;
        const auto it = store.find(c.name);
        if (it == store.end() || it->second != c.data) {
            qWarning("%s did not arrive intact", c.name.c_str());
            return false;
        }
    }
    return record.errors.empty();
}

TestUser::TestUser()
    : name(QStringLiteral("velmart") + uniqueSuffix())
    , password(QStringLiteral("Vt-") + QString::number(QRandomGenerator::global()->generate64(), 36))
{
    if (!runCommand(QStringLiteral("useradd"),
                    {QStringLiteral("-M"), QStringLiteral("-s"), QStringLiteral("/usr/sbin/nologin"), name}))
        return;
    QProcess chpasswd;
    chpasswd.start(systemProgram(QStringLiteral("chpasswd")));
    chpasswd.write((name + QLatin1Char(':') + password + QLatin1Char('\n')).toUtf8());
    chpasswd.closeWriteChannel();
    if (!chpasswd.waitForFinished(30000) || chpasswd.exitCode() != 0)
        return;
    const struct passwd *entry = ::getpwnam(name.toUtf8().constData());
    if (entry) {
        uid = int(entry->pw_uid);
        gid = int(entry->pw_gid);
    }
}

TestUser::~TestUser()
{
    runCommand(QStringLiteral("userdel"), {name});
}

void TestUser::runAs(QProcess &process) const
{
    const uid_t userId = uid_t(uid);
    const gid_t groupId = gid_t(gid);
    process.setChildProcessModifier([userId, groupId] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(groupId) != 0 || ::setuid(userId) != 0)
            ::_exit(126);
    });
}

} // namespace UpgradeTest
