// Through a forward proxy named by the standard variables: every request of one upgrade
// (index, size probe, parts) to a host name that only the proxy can resolve, while
// loopback addresses go direct. Runs as root in a network namespace of its own, so that
// nothing this test asks for can leave the machine.
#include "firmware/filedownloaderhttp.h"
#include "firmware/firmwareindex.h"
#include "firmware/md5check.h"
#include "firmware/multipartdownload.h"
#include "testlog.h"
#include "system_program.h"
#include "testservers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QHostInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtConcurrent>
#include <QtTest>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace {

const char kInOwnNetwork[] = "VELMAR_PROXY_TEST_OWN_NETWORK";

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class DownloadProxyTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void withoutTheProxyTheHostIsUnknown();
    void everyRequestOfAnUpgradeGoesThroughTheProxy();
    void loopbackGoesDirect();

private:
    struct Upgrade {
        QString imageUrl;
        bool downloaded = false;
        bool verified = false;
        QStringList log;
    };
    // Index lookup, image download and digest check, as the upgrade worker runs them.
    Upgrade upgrade(const QString& origin);
    QString startProxy();
    // The proxy's own log: one "host:port" per tunnel it opened.
    QStringList proxyTunnels() const;

    TestServers m_servers;
    QTemporaryDir m_dir;
    QProcess m_proxy;
    int m_proxyPort = 0;
    QByteArray m_image;
    QString m_namedOrigin;
};

void DownloadProxyTest::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP(VELMAR_NEEDS_ROOT "a network namespace of its own and a private /etc/hosts for the proxy");
    QVERIFY2(qEnvironmentVariableIsSet(kInOwnNetwork), "main() did not move the test into its own network");
    const QString error = m_servers.startTrusted();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QString proxyError = startProxy();
    QVERIFY2(proxyError.isEmpty(), qPrintable(proxyError));

    m_namedOrigin = QString("https://%1:%2").arg(TestServers::kNamedHost).arg(m_servers.nginxPort());
    m_image = m_servers.putRandomFile("Korvane/firmware/Kv012.img", 1048576 + 7, 31);
    // Only the proxy knows the name: a request that went direct could not get anywhere.
    QVERIFY(QHostInfo::fromName(TestServers::kNamedHost).addresses().isEmpty());
}

void DownloadProxyTest::init()
{
    for (const char* variable : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY"})
        qunsetenv(variable);
}

void DownloadProxyTest::cleanupTestCase()
{
    if (m_proxy.state() != QProcess::NotRunning) {
        m_proxy.terminate();
        if (!m_proxy.waitForFinished(5000)) {
            m_proxy.kill();
            m_proxy.waitForFinished(2000);
        }
    }
}

QString DownloadProxyTest::startProxy()
{
    const QString hosts = m_dir.filePath("hosts");
    const QString config = m_dir.filePath("tinyproxy.conf");
    QFile hostsFile(hosts);
    if (!hostsFile.open(QIODevice::WriteOnly))
        return "cannot write " + hosts;
    hostsFile.write(QString("127.0.0.1 localhost\n127.0.0.1 %1\n").arg(TestServers::kNamedHost).toUtf8());
    hostsFile.close();

    m_proxyPort = TestServers::freePort();
    QFile configFile(config);
    if (!configFile.open(QIODevice::WriteOnly))
        return "cannot write " + config;
    configFile.write(QString("Port %1\nListen 127.0.0.1\nTimeout 60\nMaxClients 100\nLogLevel Connect\nLogFile \"%2\"\n")
                         .arg(m_proxyPort)
                         .arg(m_dir.filePath("tinyproxy.log"))
                         .toUtf8());
    configFile.close();

    // The proxy alone sees an /etc/hosts that names the server.
    TestServers::endWithParent(m_proxy, SIGTERM);
    m_proxy.setProcessChannelMode(QProcess::ForwardedChannels);
    m_proxy.start(QString::fromStdString(testsupport::system_program("unshare")),
                  {"-m", "sh", "-c", R"(mount --bind "$0" /etc/hosts && exec "$2" -d -c "$1")", hosts, config,
                   QString::fromStdString(testsupport::system_program("tinyproxy"))});
    if (!m_proxy.waitForStarted(5000))
        return "unshare does not start: " + m_proxy.errorString();
    QElapsedTimer clock;
    clock.start();
    while (m_proxy.state() == QProcess::Running && clock.elapsed() < 10000) {
        if (TestServers::accepts(m_proxyPort))
            return QString();
        QThread::msleep(50);
    }
    // Its own words: what it wrote before it ended or while it did not listen.
    return QString("tinyproxy is not listening (%1): %2")
        .arg(m_proxy.state() == QProcess::Running ? QString("still running")
                                                  : QString("ended with status %1").arg(m_proxy.exitCode()))
        .arg(QString::fromUtf8(readAll(m_dir.filePath("tinyproxy.log"))));
}

QStringList DownloadProxyTest::proxyTunnels() const
{
    QStringList tunnels;
    const QRegularExpression request("Request \\(file descriptor \\d+\\): CONNECT (\\S+) ");
    for (const QString& line : QString::fromUtf8(readAll(m_dir.filePath("tinyproxy.log"))).split('\n')) {
        const QRegularExpressionMatch match = request.match(line);
        if (match.hasMatch())
            tunnels << match.captured(1);
    }
    return tunnels;
}

DownloadProxyTest::Upgrade DownloadProxyTest::upgrade(const QString& origin)
{
    const QString indexName = "Korvane/firmware/firmware-version-check-test.json";
    const QString md5 = QCryptographicHash::hash(m_image, QCryptographicHash::Md5).toHex();
    m_servers.putFile(indexName, QString(R"({"CurrentVersion":{"Kv012":{"fileURL":"%1/Korvane/firmware/Kv012.img","md5":"%2"}}})")
                                     .arg(origin, md5)
                                     .toUtf8());
    const QString folder = m_dir.filePath(QTest::currentTestFunction());
    QDir().mkpath(folder + "/qmake");

    Upgrade result;
    TestLog log;
    FileDownloaderHTTP indexDownloader(nullptr, log.sink());
    MultiPartDownload imageDownloader;
    imageDownloader.setProbeRetryDelay(10);
    imageDownloader.setPartRetryDelay(10);
    auto work = QtConcurrent::run([&] {
        QJsonObject index;
        result.imageUrl = FirmwareIndex::fetchImageUrl(&indexDownloader, origin + "/" + indexName,
                                                       folder + "/qmake/dev.jn", "Kv012", index, log.sink());
        if (result.imageUrl.isEmpty())
            return;
        imageDownloader.m_downloadUrl = result.imageUrl;
        imageDownloader.m_savePath = folder + "/dev.img";
        result.downloaded = imageDownloader.run(10, log.sink());
        result.verified = result.downloaded && checkImageMd5(folder + "/dev.img", index, "Kv012", log.sink());
    });
    // The index download runs here, on the downloader's thread.
    if (!QTest::qWaitFor([&] { return work.isFinished(); }, 60000))
        qFatal("the upgrade's download never returned");
    result.log = log.lines();
    return result;
}

void DownloadProxyTest::withoutTheProxyTheHostIsUnknown()
{
    const Upgrade result = upgrade(m_namedOrigin);
    QVERIFY(result.imageUrl.isEmpty());
    QCOMPARE(result.log.last(), QString("Index download failed: host not found: %1 (%2/%3)")
                                    .arg(TestServers::kNamedHost, m_namedOrigin,
                                         "Korvane/firmware/firmware-version-check-test.json"));
}

void DownloadProxyTest::everyRequestOfAnUpgradeGoesThroughTheProxy()
{
    qputenv("https_proxy", QString("http://127.0.0.1:%1").arg(m_proxyPort).toUtf8());
    const int tunnelsBefore = proxyTunnels().size();
    const Upgrade result = upgrade(m_namedOrigin);

    QCOMPARE(result.imageUrl, m_namedOrigin + "/Korvane/firmware/Kv012.img");
    QVERIFY(result.downloaded);
    QVERIFY(result.verified);
    QCOMPARE(readAll(m_dir.filePath(QString(QTest::currentTestFunction()) + "/dev.img")), m_image);

    // The index, the probe and each part on a connection of its own, each through a tunnel.
    const QStringList tunnels = proxyTunnels().mid(tunnelsBefore);
    const QString server = QString("%1:%2").arg(TestServers::kNamedHost).arg(m_servers.nginxPort());
    QCOMPARE(tunnels.size(), 1 + 1 + 10);
    QCOMPARE(tunnels.count(server), tunnels.size());
    QStringList served = m_servers.nginxRequests().filter("/Korvane/firmware/");
    QCOMPARE(served.filter("Kv012.img").size(), 1 + 10);
}

void DownloadProxyTest::loopbackGoesDirect()
{
    // A proxy that answers nothing: a request that tried it would fail.
    QTcpServer deaf;
    QVERIFY(deaf.listen(QHostAddress::LocalHost, 0));
    const int port = deaf.serverPort();
    deaf.close();
    qputenv("https_proxy", QString("http://127.0.0.1:%1").arg(port).toUtf8());

    const Upgrade result = upgrade(m_servers.nginxOrigin());
    QVERIFY(result.downloaded);
    QVERIFY(result.verified);
}

int main(int argc, char** argv)
{
    // As root, run again in a network of our own: only loopback, where a host name the
    // proxy alone can resolve is unknown and no question about it leaves the machine.
    if (::geteuid() == 0 && !qEnvironmentVariableIsSet(kInOwnNetwork)) {
        ::setenv(kInOwnNetwork, "1", 1);
        const std::string unshare = testsupport::system_program("unshare");
        const std::string ip = testsupport::system_program("ip");
        std::vector<char*> command{const_cast<char*>(unshare.c_str()), const_cast<char*>("-n"), const_cast<char*>("--"),
                                   const_cast<char*>("sh"), const_cast<char*>("-c"),
                                   const_cast<char*>(R"("$0" link set lo up && exec "$@")"), const_cast<char*>(ip.c_str())};
        for (int i = 0; i < argc; ++i)
            command.push_back(argv[i]);
        command.push_back(nullptr);
        ::execvp(command[0], command.data());
        std::perror("unshare");
        return 1;
    }
    QCoreApplication app(argc, argv);
    DownloadProxyTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_downloadproxy.moc"
