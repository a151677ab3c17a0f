// The installed road, as a person takes it: the package installed with apt-get, an ordinary
// user whose sudo rule asks for a password starts /usr/bin/velmar on a display, with an
// emulated Kv031 on an emulated USB bus and the content server on 127.0.0.1; Start, the
// password dialog answered with the user's keys, the device flashed. Then apt-get purge.
//
// The user owns the emulated bus (devsim-usb runs as the user), as the user at a seat gets
// the device nodes through the package's udev rules. udev does not run on emulated nodes:
// its rule engine (udevadm test) is run on the emulated devices instead and must tag them for
// the seat's access, with the installed rules; granting that access is logind's part on a
// real seat, which this machine does not have.
#include "processtree.h"
#include "testservers.h"
#include "upgradetestsupport.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString programFolder = QStringLiteral("/usr/lib/velmar");
const QString launcher = QStringLiteral("/usr/bin/velmar");

struct Run {
    bool ok = false; // ended in time with status 0
    QByteArray output; // standard output and error
};

// Runs a command (found wherever Debian keeps it) to its end, at most timeoutMs.
Run run(const QString &program, const QStringList &arguments, int timeoutMs = 60000,
        const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(UpgradeTest::systemProgram(program), arguments);
    Run result;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
    }
    result.output = process.readAll();
    result.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return result;
}

// apt-get waits for another apt or dpkg (an unattended upgrade, say) to end rather than fail.
QStringList aptGet(const QStringList &arguments)
{
    return QStringList{QStringLiteral("-o"), QStringLiteral("DPkg::Lock::Timeout=300")} + arguments;
}

bool packageInstalled()
{
    const Run query = run(QStringLiteral("dpkg-query"), {QStringLiteral("-W"), QStringLiteral("-f=${Status}"),
                                                         QStringLiteral("velmar")});
    return query.ok && query.output.contains("installed") && !query.output.contains("not-installed");
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every entry below the folder with its kind, mode, owner, link target and content digest.
QByteArray treeDigest(const QString &folder)
{
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            continue;
        QString line = QStringLiteral("%1 %2 %3:%4 %5").arg(path).arg(st.st_mode, 0, 8).arg(st.st_uid).arg(st.st_gid).arg(st.st_size);
        if (S_ISLNK(st.st_mode))
            line += QStringLiteral(" -> ") + QFile::symLinkTarget(path);
        else if (S_ISREG(st.st_mode))
            line += QLatin1Char(' ')
                + QString::fromLatin1(QCryptographicHash::hash(readAll(path), QCryptographicHash::Sha256).toHex());
        entries << line;
    }
    entries.sort();
    return entries.join(QLatin1Char('\n')).toUtf8();
}

// One variable of a running process's environment.
QByteArray environmentOf(qint64 pid, const QByteArray &name)
{
    for (const QByteArray &entry : readAll(QStringLiteral("/proc/%1/environ").arg(pid)).split('\0'))
        if (entry.startsWith(name + '='))
            return entry.mid(name.size() + 1);
    return QByteArray();
}

QString executableOf(qint64 pid)
{
    return QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
}

struct UdevResult {
    QString devpath;
    QStringList tags;
};

// The system's environment, with the emulated bus at umockdevDir in place of the real one.
QProcessEnvironment onEmulatedBus(const QByteArray &umockdevDir)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral("libumockdev-preload.so.0"));
    environment.insert(QStringLiteral("UMOCKDEV_DIR"), QString::fromLocal8Bit(umockdevDir));
    return environment;
}

// udev's rule engine, with the installed rules, on the emulated device at syspath. It runs in
// a mount namespace of its own with empty /run and /dev, where it leaves its database and links.
UdevResult udevTest(const QByteArray &umockdevDir, const QString &syspath)
{
    const QProcessEnvironment environment = onEmulatedBus(umockdevDir);
    const Run test = run(QStringLiteral("unshare"),
                         {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                          QStringLiteral("sh"), QStringLiteral("-c"),
                          QStringLiteral("mount -t tmpfs velmar-udev /run && mount -t tmpfs velmar-udev /dev && "
                                         "exec udevadm test --action=add \"$1\""),
                          QStringLiteral("sh"), syspath},
                         60000, environment);
    UdevResult result;
    for (const QByteArray &line : test.output.split('\n')) {
        if (line.startsWith("DEVPATH="))
            result.devpath = QString::fromUtf8(line.mid(8));
        else if (line.startsWith("TAGS="))
            result.tags = QString::fromUtf8(line.mid(5)).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    }
    if (result.devpath.isEmpty())
        qWarning("udevadm test %s:\n%s", qPrintable(syspath), test.output.constData());
    return result;
}

// What the installed maintainer script does to udev, run on the emulated bus: its calls of
// udevadm, with each trigger run in udev's dry-run mode, which names every device it would
// send the event to. In a mount namespace of its own where /run/udev exists, as on a system
// that runs udev.
QStringList maintainerScriptReach(const QByteArray &umockdevDir, const QString &script, const QString &argument)
{
    QTemporaryDir stub;
    QFile udevadm(stub.filePath(QStringLiteral("udevadm")));
    if (!udevadm.open(QIODevice::WriteOnly))
        return {};
    udevadm.write(QStringLiteral("#!/bin/sh\necho \"udevadm $*\"\n"
                                 "if [ \"$1\" = trigger ]; then shift; exec %1 trigger --dry-run --verbose \"$@\"; fi\n")
                      .arg(UpgradeTest::systemProgram(QStringLiteral("udevadm")))
                      .toUtf8());
    udevadm.close();
    udevadm.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    const QProcessEnvironment environment = onEmulatedBus(umockdevDir);
    const Run test = run(QStringLiteral("unshare"),
                         {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                          QStringLiteral("sh"), QStringLiteral("-c"),
                          QStringLiteral("mount -t tmpfs velmar-udev /run && mkdir /run/udev && "
                                         "PATH=\"$0:$PATH\" exec sh \"$1\" \"$2\""),
                          stub.path(), script, argument},
                         60000, environment);
    if (!test.ok)
        qWarning("%s %s:\n%s", qPrintable(script), qPrintable(argument), test.output.constData());
    return QString::fromUtf8(test.output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The emulated bus's USB device of the given vendor ("1-1.2.3"), or empty.
QString usbDeviceOf(const QByteArray &umockdevDir, const QByteArray &vendor)
{
    const QString devices = QString::fromLocal8Bit(umockdevDir) + QStringLiteral("/sys/bus/usb/devices/");
    for (const QString &name : QDir(devices).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
        if (readAll(devices + name + QStringLiteral("/idVendor")).trimmed() == vendor)
            return name;
    return QString();
}

} // namespace

class InstalledRoadTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void launcherFolders_data();
    void launcherFolders();
    void upgradeAsDesktopUser();
    void purgeLeavesNothing();

private:
    QProcessEnvironment userEnvironment() const;
    // Starts the launcher as the user; the Velmar it became, or 0.
    qint64 startVelmar(QProcess &process, const QProcessEnvironment &environment);
    void endProcess(qint64 pid);
    Run xdotool(const QStringList &arguments, int timeoutMs = 30000);
    // Answers every password dialog that shows until the log holds one of the lines.
    bool answerUntil(const QString &log, const QList<QByteArray> &lines, int *answered);

    QTemporaryDir rootOnly; // the sudo rule's environment file
    QTemporaryDir shared{QStringLiteral("/tmp/velmar-road-XXXXXX")}; // the user's home and bus
    QString home;
    std::unique_ptr<UpgradeTest::TestUser> user;
    std::unique_ptr<UpgradeTest::SudoersDropIn> rules;
    TestServers servers;
    QString caFile;
    UpgradeTest::VirtualDisplay screen;
    QString display;
    QStringList installedPaths; // dpkg -L velmar
};

void InstalledRoadTest::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP(VELMAR_NEEDS_ROOT "installs a package, makes a user and a sudo rule");
    QVERIFY2(QFile::exists(QStringLiteral(VELMAR_DEB)), VELMAR_DEB " is missing: build the target package");
    // The test removes the package at its end: it must not be someone's installation.
    QVERIFY2(!packageInstalled(), "velmar is installed already: remove it with apt-get purge velmar first");

    QProcessEnvironment apt = QProcessEnvironment::systemEnvironment();
    apt.insert(QStringLiteral("DEBIAN_FRONTEND"), QStringLiteral("noninteractive"));
    const Run install = run(QStringLiteral("apt-get"),
                            aptGet({QStringLiteral("install"), QStringLiteral("-y"), QStringLiteral("--no-install-recommends"),
                                    QStringLiteral(VELMAR_DEB)}),
                            600000, apt);
    QVERIFY2(install.ok, install.output.constData());
    QVERIFY(packageInstalled());
    const Run list = run(QStringLiteral("dpkg"), {QStringLiteral("-L"), QStringLiteral("velmar")});
    QVERIFY(list.ok);
    installedPaths = QString::fromUtf8(list.output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(installedPaths.contains(programFolder + QStringLiteral("/Velmar")));

    user = std::make_unique<UpgradeTest::TestUser>();
    QVERIFY(user->created());
    QVERIFY(shared.isValid());
    home = shared.filePath(QStringLiteral("home"));
    QVERIFY(QDir().mkpath(home));
    for (const QString &path : {shared.path(), home})
        QVERIFY(::chown(QFile::encodeName(path).constData(), uid_t(user->uid), gid_t(user->gid)) == 0);

    // A password every time, for the tools in the program folder. For the emulation only: its
    // variables reach the tool from a file only root can change (the loader drops LD_PRELOAD on
    // the way through setuid sudo), and the tool's uevent socket in the user's testbed must be
    // one the user's bus can send to, so the tool runs with the umask 0. The user is the test's
    // own and may run nothing else through sudo, so these defaults reach no other command.
    QVERIFY(rootOnly.isValid());
    rules = std::make_unique<UpgradeTest::SudoersDropIn>(
        QStringLiteral("Defaults:%1 timestamp_timeout=0, passwd_tries=1, env_file=\"%2\", umask=0000, umask_override\n"
                       "%1 ALL=(root) %3/morvast, %3/morvastHid\n")
            .arg(user->name, rootOnly.filePath(QStringLiteral("sudo-environment")), programFolder)
            .toUtf8());
    QVERIFY(rules->installed());

    const QString error = servers.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The test's certificate, where the user can read it.
    caFile = shared.filePath(QStringLiteral("ca.pem"));
    QVERIFY(QFile::copy(servers.caFile(), caFile));
    QVERIFY(QFile::setPermissions(caFile, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));

    display = screen.start(1024, 768);
    QVERIFY(!display.isEmpty());
}

void InstalledRoadTest::cleanupTestCase()
{
    rules.reset();
    if (user && user->created())
        for (qint64 pid : ProcessTree::ofUser(user->uid))
            ::kill(pid_t(pid), SIGKILL);
    user.reset();
    if (packageInstalled())
        run(QStringLiteral("apt-get"), aptGet({QStringLiteral("purge"), QStringLiteral("-y"), QStringLiteral("velmar")}), 600000);
}

QProcessEnvironment InstalledRoadTest::userEnvironment() const
{
    // What a desktop session hands a program it starts, and nothing of the test's.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("USER"), user->name);
    environment.insert(QStringLiteral("LOGNAME"), user->name);
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/local/bin:/usr/bin:/bin"));
    environment.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
    environment.insert(QStringLiteral("DISPLAY"), display);
    return environment;
}

qint64 InstalledRoadTest::startVelmar(QProcess &process, const QProcessEnvironment &environment)
{
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(QStringLiteral("/"));
    user->runAs(process);
    process.start();
    if (!process.waitForStarted())
        return 0;
    // The launcher runs Velmar in its own process, or under devsim-usb in a child of it.
    for (int i = 0; i < 300; i++) {
        QList<qint64> candidates = ProcessTree::descendants(process.processId());
        candidates << process.processId();
        for (qint64 pid : candidates)
            if (executableOf(pid) == programFolder + QStringLiteral("/Velmar"))
                return pid;
        if (process.state() == QProcess::NotRunning)
            break;
        QTest::qWait(100);
    }
    return 0;
}

void InstalledRoadTest::endProcess(qint64 pid)
{
    ::kill(pid_t(pid), SIGTERM);
    for (int i = 0; i < 100 && ProcessTree::alive(pid); i++)
        QTest::qWait(100);
    if (ProcessTree::alive(pid))
        ::kill(pid_t(pid), SIGKILL);
}

Run InstalledRoadTest::xdotool(const QStringList &arguments, int timeoutMs)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    return run(QStringLiteral("xdotool"), arguments, timeoutMs, environment);
}

bool InstalledRoadTest::answerUntil(const QString &log, const QList<QByteArray> &lines, int *answered)
{
    for (int i = 0; i < 2400; i++) { // 4 minutes
        const QByteArray text = readAll(log);
        for (const QByteArray &line : lines)
            if (text.contains(line))
                return true;
        const Run dialog = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--class"),
                                    QStringLiteral("^VelmarAskpass$")});
        if (dialog.ok) {
            const QString window = QString::fromLatin1(dialog.output.trimmed().split('\n').first());
            xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
            xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), user->password});
            xdotool({QStringLiteral("key"), QStringLiteral("Return")});
            ++*answered;
            // The dialog goes once sudo has the answer.
            for (int j = 0; j < 100 && xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                QStringLiteral("--class"), QStringLiteral("^VelmarAskpass$")})
                                           .ok;
                 j++)
                QTest::qWait(100);
        }
        QTest::qWait(100);
    }
    return false;
}

void InstalledRoadTest::launcherFolders_data()
{
    QTest::addColumn<QString>("stateHome");  // XDG_STATE_HOME, "-" for unset; "@" is the home
    QTest::addColumn<QString>("runtimeDir"); // XDG_RUNTIME_DIR, "-" for unset; "@" is the home,
                                             // "root@" a folder there of root's
    QTest::addColumn<QString>("folder");     // where Velmar runs, below the user's home
    QTest::addColumn<QString>("tmp");        // its temporary folder, below the user's home

    QTest::newRow("unset: the default") << "-" << "-" << ".local/state/velmar" << ".local/state/velmar/tmp";
    QTest::newRow("an absolute folder") << "@/elsewhere/state" << "-" << "elsewhere/state/velmar"
                                        << "elsewhere/state/velmar/tmp";
    QTest::newRow("a relative folder is ignored") << "relative/state" << "-" << ".local/state/velmar"
                                                  << ".local/state/velmar/tmp";
    QTest::newRow("empty is ignored") << "" << "-" << ".local/state/velmar" << ".local/state/velmar/tmp";
    QTest::newRow("the session's runtime folder") << "-" << "@/run-user" << ".local/state/velmar" << "run-user/velmar";
    QTest::newRow("a runtime folder of another user is ignored") << "-" << "root@/run-root" << ".local/state/velmar"
                                                                 << ".local/state/velmar/tmp";
    QTest::newRow("a relative runtime folder is ignored") << "-" << "run-user" << ".local/state/velmar"
                                                          << ".local/state/velmar/tmp";
}

void InstalledRoadTest::launcherFolders()
{
    QFETCH(QString, stateHome);
    QFETCH(QString, runtimeDir);
    QFETCH(QString, folder);
    QFETCH(QString, tmp);
    const QString expected = home + QLatin1Char('/') + folder;
    const QString expectedTmp = home + QLatin1Char('/') + tmp;
    QDir(home).removeRecursively();
    QVERIFY(QDir().mkpath(home));
    QVERIFY(::chown(QFile::encodeName(home).constData(), uid_t(user->uid), gid_t(user->gid)) == 0);

    QProcessEnvironment environment = userEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    if (stateHome != QLatin1String("-"))
        environment.insert(QStringLiteral("XDG_STATE_HOME"), QString(stateHome).replace(QLatin1Char('@'), home));
    if (runtimeDir != QLatin1String("-")) {
        const bool roots = runtimeDir.startsWith(QLatin1String("root@"));
        const QString path = QString(runtimeDir).remove(QStringLiteral("root")).replace(QLatin1Char('@'), home);
        if (path.startsWith(QLatin1Char('/'))) {
            // As a session makes it: the user's alone (or, for the other row, root's).
            QVERIFY(QDir().mkpath(path));
            QVERIFY(::chmod(QFile::encodeName(path).constData(), roots ? 0777 : 0700) == 0);
            if (!roots)
                QVERIFY(::chown(QFile::encodeName(path).constData(), uid_t(user->uid), gid_t(user->gid)) == 0);
        }
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), path);
    }
    QProcess velmar;
    velmar.setProgram(launcher);
    const qint64 pid = startVelmar(velmar, environment);
    QVERIFY(pid > 0);
    const auto end = qScopeGuard([&] {
        endProcess(pid);
        velmar.waitForFinished(10000);
    });

    // Its log lands in the state folder: the program's working directory.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(expected + QStringLiteral("/UPDLog.txt")), 30000);
    QCOMPARE(QFile::symLinkTarget(QStringLiteral("/proc/%1/cwd").arg(pid)), expected);
    QCOMPARE(QString::fromLocal8Bit(environmentOf(pid, "TMPDIR")), expectedTmp);
    for (const QString &path : {expected, expectedTmp}) {
        struct stat st;
        QVERIFY(::stat(QFile::encodeName(path).constData(), &st) == 0);
        QCOMPARE(int(st.st_mode & 07777), 0700);
        QCOMPARE(int(st.st_uid), user->uid);
    }
}

void InstalledRoadTest::upgradeAsDesktopUser()
{
    const QByteArray programBefore = treeDigest(programFolder);
    QDir(home).removeRecursively();
    QVERIFY(QDir().mkpath(home));
    QVERIFY(::chown(QFile::encodeName(home).constData(), uid_t(user->uid), gid_t(user->gid)) == 0);
    const QString state = home + QStringLiteral("/.local/state/velmar");
    const QString log = state + QStringLiteral("/UPDLog.txt");

    // The content server offers Kv031 an image.
    const QString imagePath = rootOnly.filePath(QStringLiteral("fw.img"));
    QVERIFY(UpgradeTest::writeImage(imagePath, testsupport::full_image()));
    const QByteArray image = readAll(imagePath);
    servers.putFile(QStringLiteral("fw/kv031.img"), image);
    const QString url = servers.nginxOrigin() + QStringLiteral("/fw/kv031.img");
    const QJsonObject entry{{QStringLiteral("fileURL"), url},
                            {QStringLiteral("md5"), QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Md5).toHex())},
                            {QStringLiteral("downloadURL"), url}};
    servers.putFile(QStringLiteral("Korvane/firmware/firmware-version-check-test.json"),
                    QJsonDocument(QJsonObject{{QStringLiteral("CurrentVersion"), QJsonObject{{QStringLiteral("Kv031"), entry}}}}).toJson());

    // The user's emulated bus: Kv031, and a device that is not in the table.
    const QString bus = shared.filePath(QStringLiteral("bus"));
    const QString dump = shared.filePath(QStringLiteral("dump"));
    const QString devsim = shared.filePath(QStringLiteral("devsim-usb"));
    QVERIFY(QDir().mkpath(bus));
    QVERIFY(::chown(QFile::encodeName(bus).constData(), uid_t(user->uid), gid_t(user->gid)) == 0);
    QFile::remove(devsim);
    QVERIFY(QFile::copy(QStringLiteral(DEVSIM_USB_PATH), devsim));
    QVERIFY(QFile::setPermissions(devsim, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
                                               | QFile::ReadOther | QFile::ExeOther));
    QProcessEnvironment environment = userEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), bus);
    environment.insert(QStringLiteral("VELMAR_CONTENT_SERVER"), servers.nginxOrigin());
    environment.insert(QStringLiteral("SSL_CERT_FILE"), caFile);
    // What devsim-usb and Velmar print, shown when the test fails: Velmar's debug stream too.
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("default.debug=true;velmar.*=true"));
    const QString output = shared.filePath(QStringLiteral("output.txt"));
    QProcess host;
    host.setProcessChannelMode(QProcess::MergedChannels);
    host.setStandardOutputFile(output);
    host.setProgram(devsim);
    host.setArguments({QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("400"), QStringLiteral("-o"), dump,
                       QStringLiteral("--model"), QStringLiteral("6603:1008"), QStringLiteral("--model"),
                       QStringLiteral("1234:5678"), QStringLiteral("--"), launcher});
    const qint64 velmar = startVelmar(host, environment);
    QVERIFY(velmar > 0);
    const auto end = qScopeGuard([&] {
        if (ProcessTree::alive(velmar))
            endProcess(velmar);
        if (host.state() != QProcess::NotRunning && !host.waitForFinished(60000))
            host.kill();
        if (QTest::currentTestFailed())
            qWarning("Velmar's log:\n%s\nWhat devsim-usb and Velmar printed:\n%s", readAll(log).constData(),
                     readAll(output).right(20000).constData());
    });
    const QByteArray testbed = environmentOf(velmar, "UMOCKDEV_DIR");
    QVERIFY(!testbed.isEmpty());
    QFile environmentFile(rootOnly.filePath(QStringLiteral("sudo-environment")));
    QVERIFY(environmentFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
    environmentFile.write("LD_PRELOAD=" + environmentOf(velmar, "LD_PRELOAD") + "\nUMOCKDEV_DIR=" + testbed + '\n');
    environmentFile.close();

    // The installed rules tag Kv031's HID interface for the seat's user, and not the stranger's.
    QTRY_VERIFY_WITH_TIMEOUT(readAll(log).contains("Find deviceName: Kv031"), 60000);
    int tagged = 0;
    for (const QString &node : QDir(QString::fromLocal8Bit(testbed) + QStringLiteral("/sys/class/hidraw")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const UdevResult udev = udevTest(testbed, QStringLiteral("/sys/class/hidraw/") + node);
        QVERIFY2(udev.devpath.contains(QStringLiteral(":6603:1008.")) || udev.devpath.contains(QStringLiteral(":1234:5678.")),
                 qPrintable(udev.devpath));
        const bool ours = udev.devpath.contains(QStringLiteral(":6603:1008."));
        QVERIFY2(udev.tags.contains(QStringLiteral("uaccess")) == ours, qPrintable(udev.devpath + udev.tags.join(' ')));
        tagged += ours;
    }
    QCOMPARE(tagged, 1);

    // The package's scripts ask udev to apply the rules again to Kv031, with its interface and
    // hidraw node, when it is installed and when it is removed; to nothing else on the bus.
    const QString kv031 = usbDeviceOf(testbed, "6603");
    const QString stranger = usbDeviceOf(testbed, "1234");
    QVERIFY(!kv031.isEmpty() && !stranger.isEmpty());
    for (const auto &[script, argument] : {std::pair{QStringLiteral("postinst"), QStringLiteral("configure")},
                                           std::pair{QStringLiteral("postrm"), QStringLiteral("remove")}}) {
        const QStringList reach
            = maintainerScriptReach(testbed, QStringLiteral("/var/lib/dpkg/info/velmar.") + script, argument);
        QVERIFY2(reach.contains(QStringLiteral("udevadm control --reload-rules")), qPrintable(reach.join('\n')));
        QStringList devices = reach.filter(QRegularExpression(QStringLiteral("^/sys/")));
        QVERIFY2(devices.filter(QRegularExpression(QStringLiteral("/%1$").arg(QRegularExpression::escape(kv031)))).size() == 1,
                 qPrintable(reach.join('\n')));
        QVERIFY2(devices.filter(QRegularExpression(QStringLiteral("/%1:[^/]*/0003:6603:1008\\.[^/]*/hidraw/hidraw\\d+$")
                                                       .arg(QRegularExpression::escape(kv031))))
                         .size() == 1,
                 qPrintable(reach.join('\n')));
        for (const QString &device : devices)
            QVERIFY2(device.contains(QLatin1Char('/') + kv031) && !device.contains(QLatin1Char('/') + stranger),
                     qPrintable(script + QLatin1Char(' ') + device));
    }

    // Start, as the user presses it: the window is alone on the screen, at its origin.
    const Run window = xdotool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                                QStringLiteral("--class"), QStringLiteral("^Velmar$")});
    QVERIFY2(window.ok, window.output.constData());
    const QString windowId = QString::fromLatin1(window.output.trimmed().split('\n').first());
    QVERIFY(xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), windowId, QStringLiteral("732"),
                     QStringLiteral("452"), QStringLiteral("click"), QStringLiteral("1")})
                .ok);
    int answered = 0;
    QVERIFY2(answerUntil(log, {"Burn Image Success", "Burn Image Failed"}, &answered), "the upgrade did not end");
    QVERIFY(answered >= 1);
    QVERIFY(readAll(log).contains("Burn Image Success"));

    // The product is now the upgrade device at the same port; the rules tag it too.
    QString upgradeDevice;
    const QString usbDevices = QString::fromLocal8Bit(testbed) + QStringLiteral("/sys/bus/usb/devices/");
    for (const QString &name : QDir(usbDevices).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
        if (readAll(usbDevices + name + QStringLiteral("/idVendor")).trimmed() == "33c3")
            upgradeDevice = name;
    QVERIFY(!upgradeDevice.isEmpty());
    const UdevResult udev = udevTest(testbed, QStringLiteral("/sys/bus/usb/devices/") + upgradeDevice);
    QVERIFY2(udev.tags.contains(QStringLiteral("uaccess")), qPrintable(udev.devpath + udev.tags.join(' ')));

    // Ending Velmar ends the bus, which then writes what the device received.
    endProcess(velmar);
    // It may have ended already while the test waited for Velmar.
    QVERIFY(host.state() == QProcess::NotRunning || host.waitForFinished(60000));
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    for (const imgpack::Component &c : testsupport::full_image()) {
        const QString folder = c.attr == "run" ? QStringLiteral("loaded") : QStringLiteral("flash");
        const QByteArray data(reinterpret_cast<const char *>(c.data.data()), int(c.data.size()));
        QCOMPARE(readAll(dump + QStringLiteral("/model0/upgrade1/") + folder + QLatin1Char('/') + QString::fromStdString(c.name)),
                 data);
    }

    // The logs are the user's, in the user's state folder; the program folder is as installed.
    struct stat st;
    QVERIFY(::stat(QFile::encodeName(log).constData(), &st) == 0);
    QCOMPARE(int(st.st_uid), user->uid);
    QCOMPARE(treeDigest(programFolder), programBefore);
}

void InstalledRoadTest::purgeLeavesNothing()
{
    QProcessEnvironment apt = QProcessEnvironment::systemEnvironment();
    apt.insert(QStringLiteral("DEBIAN_FRONTEND"), QStringLiteral("noninteractive"));
    const Run purge = run(QStringLiteral("apt-get"), aptGet({QStringLiteral("purge"), QStringLiteral("-y"), QStringLiteral("velmar")}),
                          600000, apt);
    QVERIFY2(purge.ok, purge.output.constData());
    QVERIFY(!packageInstalled());
    // What is left is a folder another package owns.
    for (const QString &path : installedPaths) {
        const QFileInfo info(path);
        if (!info.exists() && !info.isSymLink())
            continue;
        QVERIFY2(info.isDir() && !info.isSymLink() && run(QStringLiteral("dpkg-query"), {QStringLiteral("-S"), path}).ok,
                 qPrintable(path + QStringLiteral(" is left behind")));
    }
    QVERIFY(!QFileInfo::exists(programFolder));
}

QTEST_GUILESS_MAIN(InstalledRoadTest)
#include "tst_installed_road.moc"
