#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// The test world of the download tests: a test-time certificate authority, nginx
// serving wwwDir() over HTTPS (HTTP/2 and HTTP/1.1; files below "slow/" at 200 KiB/s per
// connection, long enough for several clients to meet) and the fault-injecting server
// serving the same folder. Both run as children of the test and end with it. The
// certificate names 127.0.0.1, localhost and kNamedHost.
class TestServers
{
public:
    TestServers();
    ~TestServers();

    // Empty on success, otherwise what went wrong.
    QString start();
    // start(), then make this process trust the test certificate the way the program
    // does at start-up: through SSL_CERT_FILE.
    QString startTrusted();
    void stop();

    QString wwwDir() const { return m_dir.path() + "/www"; }
    QString caFile() const { return m_dir.path() + "/tls/server.crt"; }
    QString nginxOrigin() const { return QString("https://127.0.0.1:%1").arg(m_nginxPort); }
    QString faultOrigin() const { return QString("https://127.0.0.1:%1").arg(m_faultPort); }
    // nginx without HTTP/2, as many servers users meet.
    QString http1Origin() const { return QString("https://127.0.0.1:%1").arg(m_http1Port); }
    // The same nginx at an address its certificate does not name.
    QString unnamedOrigin() const { return QString("https://127.0.0.2:%1").arg(m_http1Port); }
    int nginxPort() const { return m_nginxPort; }

    // A host name of the certificate that is no loopback literal, for a private /etc/hosts.
    static constexpr const char* kNamedHost = "firmware.test";

    // Writes a file below wwwDir() and returns its content.
    QByteArray putFile(const QString& name, const QByteArray& content) const;
    QByteArray putRandomFile(const QString& name, qint64 size, quint32 seed) const;

    // nginx's view: one "<status> <Range header or -> <uri>" line per request so far.
    QStringList nginxRequests() const;
    // nginx's view: bytes it sent (headers and body) for every request of uri so far.
    qint64 nginxBytesSent(const QString& uri) const;
    // The fault server's view: one "<url> <Range header or ->" line per request so far.
    QStringList faultRequests();
    int faultHits(const QString& url);
    // When the fault server received each request of url (with that Range header, if one is
    // named), in seconds since the epoch, in order.
    QList<double> faultRequestTimes(const QString& url, const QString& range = QString());

    // A child that must not outlive the test, even when the test is killed.
    static void endWithParent(QProcess& process, int signal);
    // A loopback port free when asked (another process may take it before it is used).
    static int freePort();
    static bool accepts(int port);

private:
    QString makeCertificate();
    QString startNginx();
    QString startFaultServer();

    QTemporaryDir m_dir;
    QProcess m_nginx;
    QProcess m_fault;
    int m_nginxPort = 0;
    int m_http1Port = 0;
    int m_faultPort = 0;
    QStringList m_faultLines;
    QList<double> m_faultTimes; // one per line of m_faultLines
    QByteArray m_faultPending;
};
