// The run modes as another program uses them: the real Velmar binary started with
// "KorvaneUpDate" and a model name or with "Kv031UpDate", off screen, as the command of
// devsim-usb, which puts the emulated product on its bus. Velmar finds the product, starts
// the upgrade by itself, flashes it through the real sudo -A, resets it and parks: the
// product, back in its application, is never upgraded a second time. Two instances, one per
// product, upgrade side by side without touching each other's files.
#include "testservers.h"
#include "dump_summary.h"
#include "test_image.h"
#include "upgradetestsupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <unistd.h>

namespace {

const QString parked = "Burn Program Done Now blocking Program because In Kv031|Korvane Mode.!";

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The children of a process, from /proc.
QList<qint64> childrenOf(qint64 pid)
{
    QList<qint64> children;
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool isPid = false;
        const qint64 candidate = entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        const QByteArray stat = readAll("/proc/" + entry + "/stat");
        // "pid (comm) state ppid ...": the name may hold blanks, the last ')' ends it.
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toLongLong() == pid)
            children << candidate;
    }
    return children;
}

// Every process below pid, children first.
QList<qint64> descendantsOf(qint64 pid)
{
    QList<qint64> all;
    for (qint64 child : childrenOf(pid))
        all << child << descendantsOf(child);
    return all;
}

QString commandOf(qint64 pid)
{
    return QString::fromLocal8Bit(readAll("/proc/" + QString::number(pid) + "/comm")).trimmed();
}

QString shellQuoted(QString text)
{
    return "'" + text.replace("'", "'\\''") + "'";
}

QByteArray componentData(const imgpack::Component &c)
{
    return QByteArray(reinterpret_cast<const char *>(c.data.data()), int(c.data.size()));
}

} // namespace

class TestRunModesEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void runMode_data();
    void runMode();
    void twoInstancesSideBySide();
    void aLineOfThreeProductsOfOneModel();
    void twoWindowsTwoProductsOfOneModel();

private:
    // devsim-usb with devsimOptions puts products on its bus and starts command once in each
    // folder, all at once, as another program starts one instance per product: each with
    // TMPDIR=shared and an empty image cache below it, its output in out.txt and err.txt in
    // its folder.
    void startAtOnce(QProcess &host, const QString &dump, const QStringList &devsimOptions,
                     const QStringList &folders, const QString &shared, const QStringList &command);
    // Ends what devsim-usb runs as another program would (SIGTERM to every process called
    // name below it); devsim-usb then writes its dump.
    static bool endAll(QProcess &host, const QString &name);
    // Every product holds the image the device starts and the rest, was switched once by one
    // report and reset once.
    void verifyEachProductFlashedOnce(const QString &dump, int products);
    void putIndex(bool sideBySide);
    QProcessEnvironment velmarEnvironment() const;

    std::unique_ptr<UpgradeTest::SudoersDropIn> keepEmulation;
    TestServers servers;
    QTemporaryDir dir;
    QByteArray image;
    // Images of their own for the instances side by side.
    std::vector<imgpack::Component> kv012Components, kv031Components;
    QByteArray kv012Image, kv031Image;
};

void TestRunModesEndToEnd::initTestCase()
{
    if (geteuid() != 0)
        QSKIP(VELMAR_NEEDS_ROOT "the flashing tool runs through sudo, which asks no password only of root");
    keepEmulation = std::make_unique<UpgradeTest::SudoersDropIn>(
        UpgradeTest::keepEmulationRules(QFileInfo(QStringLiteral(VELMAR_PATH)).absolutePath()));
    QVERIFY(keepEmulation->installed());
    const QString error = servers.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));

    QVERIFY(UpgradeTest::writeImage(dir.filePath("fw.img"), testsupport::full_image()));
    image = readAll(dir.filePath("fw.img"));
    servers.putFile("fw/fw.img", image);

    // For the instances side by side: two images of their own, each with the component the
    // device starts, so that both devices restart in the middle of their flashes.
    for (const bool kv031 : {false, true}) {
        std::vector<imgpack::Component> components = testsupport::full_image();
        for (imgpack::Component &c : components)
            if (kv031)
                c.data.assign(c.data.size(), 0x31);
        const QString path = dir.filePath(kv031 ? "kv031.img" : "kv012.img");
        QVERIFY(UpgradeTest::writeImage(path, components));
        (kv031 ? kv031Components : kv012Components) = components;
        (kv031 ? kv031Image : kv012Image) = readAll(path);
        servers.putFile(kv031 ? "fw/kv031.img" : "fw/kv012.img", readAll(path));
    }
}

void TestRunModesEndToEnd::putIndex(bool sideBySide)
{
    const auto entry = [&](const QString &file, const QByteArray &digestOf) {
        const QString url = servers.nginxOrigin() + "/fw/" + file;
        return QJsonObject{{"fileURL", url},
                           {"md5", QString::fromLatin1(QCryptographicHash::hash(digestOf, QCryptographicHash::Md5).toHex())},
                           {"downloadURL", url}};
    };
    const QJsonObject current{
        {"Kv012", sideBySide ? entry("kv012.img", kv012Image) : entry("fw.img", image)},
        // Alone, Kv031's published digest is wrong.
        {"Kv031", sideBySide ? entry("kv031.img", kv031Image) : entry("fw.img", image + "x")},
        // An address nobody serves, of an image no cache holds (a cached image of the same
        // digest would need no download).
        {"Kv007", entry("missing.img", image + "missing")},
    };
    servers.putFile("Korvane/firmware/firmware-version-check-test.json",
                    QJsonDocument(QJsonObject{{"CurrentVersion", current}}).toJson());
}

QProcessEnvironment TestRunModesEndToEnd::velmarEnvironment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("VELMAR_CONTENT_SERVER", servers.nginxOrigin());
    env.insert("SSL_CERT_FILE", servers.caFile());
    // The instances' image cache: the test's own, empty at its start.
    env.insert("XDG_CACHE_HOME", dir.filePath("cache"));
    return env;
}

void TestRunModesEndToEnd::runMode_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("model");     // VID:PID on the bus
    QTest::addColumn<bool>("flashed");
    QTest::addColumn<QString>("lastStatusLine"); // the last status-changing log line
    QTest::newRow("Korvane mode upgrades the named model") << QStringList{"KorvaneUpDate", "Kv012"} << "0300:1010"
                                                           << true << "Burn Image Success";
    QTest::newRow("Kv031 mode parks after a digest mismatch") << QStringList{"Kv031UpDate"} << "6603:1008" << false
                                                               << "File MD5 mismatch.";
    QTest::newRow("Korvane mode parks for a model missing from the index")
        << QStringList{"KorvaneUpDate", "Kv013"} << "0300:1020" << false << "Get File Address Failed!";
    QTest::newRow("Korvane mode parks after a failed download")
        << QStringList{"KorvaneUpDate", "Kv007"} << "6602:1000" << false << "Download ERROR!";
}

void TestRunModesEndToEnd::runMode()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, model);
    QFETCH(bool, flashed);
    putIndex(false);
    QTemporaryDir work;
    const QString dump = work.filePath("dump");

    QProcess host;
    host.setWorkingDirectory(work.path());
    host.setProcessEnvironment(velmarEnvironment());
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Velmar's temporary folder is the work folder; the emulated bus stays in the test's own
    // TMPDIR, whose short path leaves room for the device sockets inside it.
    host.start(DEVSIM_USB_PATH, QStringList{"-q", "-t", "300", "-o", dump, "--model", model, "--", "/usr/bin/env",
                                            "TMPDIR=" + work.path(), VELMAR_PATH} + arguments);
    QVERIFY(host.waitForStarted());
    // However the test ends, Velmar (parked, it never ends by itself) ends with it.
    const auto endVelmar = [&host] {
        for (qint64 pid : childrenOf(host.processId()))
            ::kill(pid_t(pid), SIGTERM);
        return host.waitForFinished(60000);
    };
    const auto guard = qScopeGuard([&] {
        if (host.state() != QProcess::NotRunning)
            endVelmar();
    });

    // Velmar finds the model, starts by itself and parks at the end.
    const QString log = work.filePath("UPDLog.txt");
    QTRY_VERIFY_WITH_TIMEOUT(readAll(log).contains(parked.toUtf8()) || host.state() == QProcess::NotRunning, 180000);
    QVERIFY2(host.state() == QProcess::Running, "the emulated bus or Velmar ended early");
    // Polling stays off: with the product present (back in its application after a flash),
    // no second upgrade starts on the following ticks.
    QTest::qWait(4000);
    const QString lines = QString::fromUtf8(readAll(log));
    QCOMPARE(lines.count("usb tmpPath: "), 1);
    QFETCH(QString, lastStatusLine);
    QVERIFY2(lines.contains(lastStatusLine), qPrintable(lines));

    // Another program ends Velmar; devsim-usb then writes what the device received.
    QCOMPARE(childrenOf(host.processId()).size(), 1);
    QVERIFY(endVelmar());

    const testsupport::Summary summary = testsupport::read_summary((dump + "/model0/summary.txt").toStdString());
    QCOMPARE(QString::fromStdString(testsupport::summary_value(summary, "restarts")), QString(flashed ? "1" : "0"));
    if (!flashed) {
        QCOMPARE(QString::fromStdString(testsupport::summary_value(summary, "reports")), QString("0"));
        return;
    }
    for (const imgpack::Component &c : testsupport::full_image()) {
        const QString folder = c.attr == "run" ? "loaded" : "flash";
        QCOMPARE(readAll(dump + "/model0/upgrade1/" + folder + "/" + QString::fromStdString(c.name)), componentData(c));
    }
    // The run modes always reset the device.
    QCOMPARE(readAll(dump + "/model0/upgrade1/shell/0"), QByteArray("reset "));
    QCOMPARE(QString::fromStdString(testsupport::summary_value(summary, "app_mode")), QString("1"));
}

void TestRunModesEndToEnd::twoInstancesSideBySide()
{
    putIndex(true);
    // Another program starts one instance per product, both at once, as the same user: they
    // share the temporary folder, and so "VelmarV3TmpPath".
    QTemporaryDir work;
    const QString shared = work.filePath("tmp"), korvane = work.filePath("korvane"), kv031 = work.filePath("kv031");
    for (const QString &folder : {shared, korvane, kv031})
        QVERIFY(QDir().mkpath(folder));
    const QString dump = work.filePath("dump");

    QProcess host;
    host.setWorkingDirectory(work.path());
    host.setProcessEnvironment(velmarEnvironment());
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Both products come back late, and each instance waits for its own; each tool then
    // follows its device's restart into the bootloader while the other flashes.
    host.start(DEVSIM_USB_PATH,
               QStringList{"-q", "-t", "300", "-o", dump, "--back-ms", "1500", "--model", "0300:1010", "--model",
                           "6603:1008", "--", "/bin/sh", "-c",
                           "(cd \"$1\" && exec env TMPDIR=\"$3\" \"$4\" KorvaneUpDate Kv012) & "
                           "(cd \"$2\" && exec env TMPDIR=\"$3\" \"$4\" Kv031UpDate) & wait",
                           "sh", korvane, kv031, shared, VELMAR_PATH});
    QVERIFY(host.waitForStarted());
    const auto velmars = [&host] {
        QList<qint64> found;
        for (qint64 pid : descendantsOf(host.processId()))
            if (commandOf(pid) == "Velmar")
                found << pid;
        return found;
    };
    const auto endVelmars = [&] {
        for (qint64 pid : velmars())
            ::kill(pid_t(pid), SIGTERM);
        return host.waitForFinished(60000);
    };
    const auto guard = qScopeGuard([&] {
        if (host.state() != QProcess::NotRunning)
            endVelmars();
    });

    const QString korvaneLog = korvane + "/UPDLog.txt", kv031Log = kv031 + "/UPDLog.txt";
    QTRY_VERIFY_WITH_TIMEOUT((readAll(korvaneLog).contains(parked.toUtf8()) && readAll(kv031Log).contains(parked.toUtf8()))
                                 || host.state() == QProcess::NotRunning,
                             240000);
    QVERIFY2(host.state() == QProcess::Running, "the emulated bus or an instance ended early");
    const QList<qint64> instances = velmars();
    QCOMPARE(instances.size(), 2);

    // Each reports its own result, from a working folder of its own.
    const QString root = shared + "/VelmarV3TmpPath";
    QStringList folders;
    for (const QString &log : {korvaneLog, kv031Log}) {
        const QString lines = QString::fromUtf8(readAll(log));
        QVERIFY2(lines.contains("Burn Image Success"), qPrintable(lines.right(900)));
        QCOMPARE(lines.count("usb tmpPath: "), 1);
        const QRegularExpressionMatch folder = QRegularExpression("usb tmpPath: (\\S+)").match(lines);
        folders << folder.captured(1);
    }
    QVERIFY(folders[0] != folders[1]);
    for (const QString &folder : folders) {
        QVERIFY2(folder.startsWith(root + "/run-"), qPrintable(folder));
        QVERIFY(instances.contains(folder.mid(root.size() + 5).toLongLong()));
    }

    // Ended as another program ends them; their folders go with them.
    QVERIFY(endVelmars());
    QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());

    // Each product holds its own model's image.
    const std::pair<QString, const std::vector<imgpack::Component> *> products[] = {
        {dump + "/model0/upgrade1/", &kv012Components}, {dump + "/model1/upgrade1/", &kv031Components}};
    for (const auto &[folder, components] : products) {
        for (const imgpack::Component &c : *components)
            QCOMPARE(readAll(folder + (c.attr == "run" ? "loaded/" : "flash/") + QString::fromStdString(c.name)),
                     componentData(c));
        QCOMPARE(readAll(folder + "shell/0"), QByteArray("reset "));
        const testsupport::Summary summary = testsupport::read_summary((folder + "summary.txt").toStdString());
        QCOMPARE(QString::fromStdString(testsupport::summary_value(summary, "stages")), QString("0,1"));
    }
}

void TestRunModesEndToEnd::startAtOnce(QProcess &host, const QString &dump, const QStringList &devsimOptions,
                                       const QStringList &folders, const QString &shared, const QStringList &command)
{
    QStringList quoted;
    for (const QString &argument : command)
        quoted << shellQuoted(argument);
    QString script;
    for (const QString &folder : folders) {
        QVERIFY(QDir().mkpath(folder));
        script += QString("(cd %1 && exec env TMPDIR=%2 %3 >out.txt 2>err.txt) & ")
                      .arg(shellQuoted(folder), shellQuoted(shared), quoted.join(' '));
    }
    QVERIFY(QDir().mkpath(shared));
    QProcessEnvironment env = velmarEnvironment();
    // An image cache of these instances' own, empty at their start.
    env.insert("XDG_CACHE_HOME", shared + "/cache");
    host.setProcessEnvironment(env);
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    host.start(DEVSIM_USB_PATH, QStringList{"-q", "-t", "400", "-o", dump} + devsimOptions
                                    + QStringList{"--", "/bin/sh", "-c", script + "wait"});
    QVERIFY(host.waitForStarted());
}

bool TestRunModesEndToEnd::endAll(QProcess &host, const QString &name)
{
    for (qint64 pid : descendantsOf(host.processId()))
        if (commandOf(pid) == name)
            ::kill(pid_t(pid), SIGTERM);
    return host.waitForFinished(60000);
}

void TestRunModesEndToEnd::verifyEachProductFlashedOnce(const QString &dump, int products)
{
    for (int product = 0; product < products; product++) {
        const QString folder = dump + QString("/model%1/").arg(product);
        const testsupport::Summary summary = testsupport::read_summary((folder + "summary.txt").toStdString());
        QCOMPARE(QString::fromStdString(testsupport::summary_value(summary, "reports")), QString("1"));
        QCOMPARE(QString::fromStdString(testsupport::summary_value(summary, "restarts")), QString("1"));
        QCOMPARE(QString::fromStdString(testsupport::summary_value(summary, "app_mode")), QString("1"));
        for (const imgpack::Component &c : testsupport::full_image())
            QCOMPARE(readAll(folder + "upgrade1/" + (c.attr == "run" ? "loaded/" : "flash/") + QString::fromStdString(c.name)),
                     componentData(c));
        QCOMPARE(readAll(folder + "upgrade1/shell/0"), QByteArray("reset "));
        QVERIFY(!QFile::exists(folder + "upgrade1/shell/1"));
    }
}

void TestRunModesEndToEnd::aLineOfThreeProductsOfOneModel()
{
    // A production line: three products of one model on one bus, one run-mode instance per
    // product, all started together. Each instance takes a product of its own.
    putIndex(false);
    QTemporaryDir work;
    const QString dump = work.filePath("dump");
    const QStringList folders{work.filePath("a"), work.filePath("b"), work.filePath("c")};
    const qint64 imageSentBefore = servers.nginxBytesSent("/fw/fw.img");
    const int indexRequestsBefore = servers.nginxRequests().filter("firmware-version-check-test.json").size();
    QProcess host;
    startAtOnce(host, dump, {"--model", "0300:1010", "--model", "0300:1010", "--model", "0300:1010"}, folders,
                work.filePath("tmp"), {VELMAR_PATH, "KorvaneUpDate", "Kv012"});
    const auto guard = qScopeGuard([&] {
        if (host.state() != QProcess::NotRunning)
            endAll(host, "Velmar");
    });
    const auto allParked = [&] {
        for (const QString &folder : folders)
            if (!readAll(folder + "/UPDLog.txt").contains(parked.toUtf8()))
                return false;
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(allParked() || host.state() == QProcess::NotRunning, 300000);
    QVERIFY2(host.state() == QProcess::Running, "the emulated bus or an instance ended early");
    // The products boot their application again; no instance takes another one meanwhile.
    QTest::qWait(4000);

    QStringList targets;
    for (const QString &folder : folders) {
        const QString lines = QString::fromUtf8(readAll(folder + "/UPDLog.txt"));
        QVERIFY2(lines.contains("Burn Image Success"), qPrintable(lines.right(1500)));
        QCOMPARE(lines.count("usb tmpPath: "), 1);
        QCOMPARE(lines.count("TryToBootloader Success!"), 1);
        targets << QRegularExpression("Upgrade device: (\\S+)").match(lines).captured(1);
    }
    QCOMPARE(QSet<QString>(targets.begin(), targets.end()).size(), 3);
    QVERIFY(endAll(host, "Velmar"));
    verifyEachProductFlashedOnce(dump, 3);

    // One index request per instance, and the image downloaded once for the whole line.
    QCOMPARE(servers.nginxRequests().filter("firmware-version-check-test.json").size() - indexRequestsBefore, 3);
    const qint64 imageSent = servers.nginxBytesSent("/fw/fw.img") - imageSentBefore;
    QVERIFY2(imageSent >= image.size() && imageSent < image.size() + image.size() / 10,
             qPrintable(QString("%1 bytes sent for an image of %2").arg(imageSent).arg(image.size())));
}

void TestRunModesEndToEnd::twoWindowsTwoProductsOfOneModel()
{
    // Two windows in the normal mode, two products of one model: each window shows a product
    // of its own, and each user's Start flashes that one.
    putIndex(false);
    QTemporaryDir work;
    const QString dump = work.filePath("dump");
    const QStringList folders{work.filePath("first"), work.filePath("second")};
    QProcess host;
    startAtOnce(host, dump, {"--model", "0300:1010", "--model", "0300:1010"}, folders, work.filePath("tmp"),
                {UPGRADE_CHILD_PATH, "-platform", "offscreen", "window"});
    const auto guard = qScopeGuard([&] {
        if (host.state() != QProcess::NotRunning)
            endAll(host, "upgrade_child");
    });
    const auto bothIdle = [&] {
        for (const QString &folder : folders)
            if (!readAll(folder + "/out.txt").contains("\nidle\n"))
                return false;
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(bothIdle() || host.state() == QProcess::NotRunning, 300000);
    QVERIFY2(host.state() == QProcess::Running, "the emulated bus or a window ended early");
    // The products boot their application again, each back in its window.
    QTest::qWait(4000);

    QStringList recognised;
    for (const QString &folder : folders) {
        const QString out = QString::fromUtf8(readAll(folder + "/out.txt"));
        QVERIFY2(out.contains("status CurrentStatus: Upgrade Successful\nidle"), qPrintable(out.right(1500)));
        const QString product = QRegularExpression("recognised Kv012 at (\\S+)").match(out).captured(1);
        QVERIFY2(!product.isEmpty(), qPrintable(out.left(1500)));
        recognised << product;
        const QString log = QString::fromUtf8(readAll(folder + "/UPDLog.txt"));
        QVERIFY2(log.contains("Upgrade device: " + product), qPrintable(log.right(1500)));
    }
    QVERIFY(recognised[0] != recognised[1]);
    QVERIFY(endAll(host, "upgrade_child"));
    verifyEachProductFlashedOnce(dump, 2);
}

QTEST_GUILESS_MAIN(TestRunModesEndToEnd)
#include "tst_runmodes_e2e.moc"
