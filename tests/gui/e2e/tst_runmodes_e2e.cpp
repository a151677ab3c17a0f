// The run modes as another program uses them: the real Velmar binary started with
// "KorvaneUpDate" and a model name or with "Kv031UpDate", off screen, as the command of
// devsim-usb, which puts the emulated product on its bus. Velmar finds the product, starts
// the upgrade by itself, flashes it through the real sudo -A, resets it and parks: the
// product, back in its application, is never upgraded a second time.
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
#include <QScopeGuard>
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

} // namespace

class TestRunModesEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void runMode_data();
    void runMode();

private:
    std::unique_ptr<UpgradeTest::SudoersDropIn> keepEmulation;
    TestServers servers;
    QTemporaryDir dir;
    QByteArray image;
};

void TestRunModesEndToEnd::initTestCase()
{
    if (geteuid() != 0)
        QSKIP("the flashing tool runs through sudo, which asks no password only as root");
    keepEmulation = std::make_unique<UpgradeTest::SudoersDropIn>(UpgradeTest::keepEmulationRules());
    QVERIFY(keepEmulation->installed());
    const QString error = servers.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));

    QVERIFY(UpgradeTest::writeImage(dir.filePath("fw.img"), testsupport::full_image()));
    image = readAll(dir.filePath("fw.img"));
    servers.putFile("fw/fw.img", image);
    const auto entry = [&](const QByteArray &digestOf) {
        const QString url = servers.nginxOrigin() + "/fw/fw.img";
        return QJsonObject{{"fileURL", url},
                           {"md5", QString::fromLatin1(QCryptographicHash::hash(digestOf, QCryptographicHash::Md5).toHex())},
                           {"downloadURL", url}};
    };
    // Kv031's published digest is wrong.
    const QJsonObject current{{"Kv012", entry(image)}, {"Kv031", entry(image + "x")}};
    servers.putFile("Korvane/firmware/firmware-version-check-test.json",
                    QJsonDocument(QJsonObject{{"CurrentVersion", current}}).toJson());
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
}

void TestRunModesEndToEnd::runMode()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, model);
    QFETCH(bool, flashed);
    QTemporaryDir work;
    const QString dump = work.filePath("dump");

    QProcess host;
    host.setWorkingDirectory(work.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("VELMAR_CONTENT_SERVER", servers.nginxOrigin());
    env.insert("SSL_CERT_FILE", servers.caFile());
    host.setProcessEnvironment(env);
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
    // Polling stays off: with the product back in its application, no second upgrade starts.
    QTest::qWait(4000);
    const QString lines = QString::fromUtf8(readAll(log));
    QCOMPARE(lines.count("usb tmpPath: "), 1);
    QVERIFY(!lines.contains("StartCheckConnectTimer."));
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
        const QByteArray data(reinterpret_cast<const char *>(c.data.data()), int(c.data.size()));
        QCOMPARE(readAll(dump + "/model0/upgrade1/" + folder + "/" + QString::fromStdString(c.name)), data);
    }
    // The run modes always reset the device.
    QCOMPARE(readAll(dump + "/model0/upgrade1/shell/0"), QByteArray("reset "));
    QCOMPARE(QString::fromStdString(testsupport::summary_value(summary, "app_mode")), QString("1"));
}

QTEST_GUILESS_MAIN(TestRunModesEndToEnd)
#include "tst_runmodes_e2e.moc"
