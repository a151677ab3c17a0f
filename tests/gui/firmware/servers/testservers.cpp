/*
 * Starts and stops local HTTPS servers for the firmware download tests, and reports what they were
 * asked for. The servers are an nginx instance that serves a temporary www folder on an HTTP/2
 * port and an HTTP/1.1 port, and a Python fault server, both using a freshly made self-signed
 * certificate. start builds the folder layout, makes the certificate, then starts nginx and then
 * the fault server, and stops everything if any step fails. Tests place files with putFile or
 * putRandomFile, then inspect nginx's access logs or the fault server's output. That output is
 * buffered in m_faultPending, which holds both the start-up port line and later request lines;
 * parsed requests pile up in m_faultLines and m_faultTimes, whose indices match.
 */
#include "testservers.h"

#include "firmware/tlssetup.h"
#include "system_program.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    // Gives false if the file cannot be opened or fewer bytes were written than given.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

void TestServers::endWithParent(QProcess& process, int signal)
{
    // Runs in the child between fork and exec, so the kernel sends the signal to the server when
    // the test process ends, and a crashed test leaves no server running.
    process.setChildProcessModifier([signal] { ::prctl(PR_SET_PDEATHSIG, signal); });
}

int TestServers::freePort()
{
    QTcpServer probe;
    // Port 0 lets the system pick a port; the probe closes on return, freeing the port again. If
    // listening fails, the result is 0.
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

bool TestServers::accepts(int port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    // The short wait makes this a cheap readiness poll, called repeatedly while nginx starts.
    return socket.waitForConnected(200);
}

TestServers::TestServers() = default;

TestServers::~TestServers()
{
    stop();
}

QString TestServers::start()
{
    if (!m_dir.isValid())
        return "no temporary folder";
    QDir root(m_dir.path());
    for (const char* sub : {"www", "tls", "nginx/logs", "nginx/tmp"})
        root.mkpath(sub);
    QString error = makeCertificate();
    if (error.isEmpty())
        error = startNginx();
    if (error.isEmpty())
        error = startFaultServer();
    // Without this, a running nginx would outlive a fault server that failed to start.
    if (!error.isEmpty())
        stop();
    return error;
}

QString TestServers::startTrusted()
{
    const QString error = start();
    if (!error.isEmpty())
        return error;
    qputenv("SSL_CERT_FILE", caFile().toLocal8Bit());
    // Any count other than exactly 1 certificate taken counts as a failure.
    if (TlsSetup::trustCertificatesFromEnvironment() != 1)
        return "the test certificate was not taken from SSL_CERT_FILE";
    return QString();
}

void TestServers::stop()
{
    for (QProcess* process : {&m_nginx, &m_fault}) {
        if (process->state() == QProcess::NotRunning)
            continue;
        process->terminate();
        // Each server gets five seconds to exit on SIGTERM before it is killed.
        if (!process->waitForFinished(5000)) {
            process->kill();
            process->waitForFinished(2000);
        }
    }
}

QString TestServers::makeCertificate()
{
    QProcess openssl;
    openssl.start(QString::fromStdString(testsupport::system_program("openssl")), {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-keyout", m_dir.path() + "/tls/server.key", "-out", caFile(), "-days",
                              "2", "-subj", "/CN=127.0.0.1", "-addext",
                              "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:" + QString(kNamedHost)});
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        return "openssl req failed: " + QString::fromLocal8Bit(openssl.readAllStandardError());
    return QString();
}

QString TestServers::startNginx()
{
    const QString dir = m_dir.path();
    QString lastError;
    // The port is free when we look; another process may take it before nginx binds.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Fresh ports on every attempt, because a lost race for the old ones would fail the same
        // way again.
        m_nginxPort = freePort();
        m_http1Port = freePort();
        QString config = QString(R"(daemon off;
worker_processes 2;
%1
pid @DIR@/nginx/nginx.pid;
error_log @DIR@/nginx/logs/error.log warn;
events { worker_connections 512; }
http {
  types { application/json json; application/octet-stream bin img; }
  default_type application/octet-stream;
  log_format ranges '$status "$http_range" $request_uri';
  access_log @DIR@/nginx/logs/access.log ranges;
  log_format sent '$bytes_sent $request_uri';
  access_log @DIR@/nginx/logs/sent.log sent;
  client_body_temp_path @DIR@/nginx/tmp; proxy_temp_path @DIR@/nginx/tmp;
  fastcgi_temp_path @DIR@/nginx/tmp; uwsgi_temp_path @DIR@/nginx/tmp; scgi_temp_path @DIR@/nginx/tmp;
  sendfile on;
  ssl_certificate @DIR@/tls/server.crt;
  ssl_certificate_key @DIR@/tls/server.key;
  server { listen 127.0.0.1:@PORT@ ssl http2; root @DIR@/www; location /slow/ { limit_rate 200k; } }
  server { listen 127.0.0.1:@PORT1@ ssl; listen 127.0.0.2:@PORT1@ ssl; root @DIR@/www; location /slow/ { limit_rate 200k; } }
}
)")
                             // As root the workers would otherwise run as nobody, who cannot
                             // enter the private temporary folder.
                             .arg(::geteuid() == 0 ? "user root root;" : "");
        // "@PORT@" does not occur inside "@PORT1@", so the two replacements cannot clash.
        config.replace("@DIR@", dir)
            .replace("@PORT@", QString::number(m_nginxPort))
            .replace("@PORT1@", QString::number(m_http1Port));
        if (!writeFile(dir + "/nginx/nginx.conf", config.toUtf8()))
            return "cannot write nginx.conf";

        endWithParent(m_nginx, SIGTERM);
        m_nginx.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The -e option sends even start-up errors to the log file that is read below when nginx
        // never listens.
        m_nginx.start(QString::fromStdString(testsupport::system_program("nginx")), {"-p", dir + "/nginx", "-c", dir + "/nginx/nginx.conf", "-e",
                                dir + "/nginx/logs/error.log"});
        if (!m_nginx.waitForStarted(5000))
            return "nginx does not start: " + m_nginx.errorString();
        QElapsedTimer clock;
        clock.start();
        // The wait ends early if nginx exits, for instance when a port was taken before it could
        // bind.
        while (m_nginx.state() == QProcess::Running && clock.elapsed() < 10000) {
            if (accepts(m_nginxPort) && accepts(m_http1Port))
                return QString();
            QThread::msleep(50);
        }
        QFile log(dir + "/nginx/logs/error.log");
        log.open(QIODevice::ReadOnly);
        lastError = "nginx is not listening: " + QString::fromLocal8Bit(log.readAll());
        // The failed instance must be gone before the next attempt reuses m_nginx.
        m_nginx.kill();
        m_nginx.waitForFinished(2000);
    }
    return lastError;
}

QString TestServers::startFaultServer()
{
    endWithParent(m_fault, SIGKILL);
    m_fault.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The system interpreter starts fast; a version-manager shim on PATH may take a second.
    const QString python = QFile::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    // The server's first output line must be "PORT <number>".
    m_fault.start(python, {QStringLiteral(VELMAR_FAULT_SERVER), "--root", wwwDir(), "--cert", caFile(),
                              "--key", m_dir.path() + "/tls/server.key"});
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 30000 && m_fault.state() != QProcess::NotRunning) {
        m_fault.waitForReadyRead(100);
        m_faultPending += m_fault.readAllStandardOutput();
        const int end = m_faultPending.indexOf('\n');
        if (end < 0)
            continue; // a half-read line would give a wrong port
        const QByteArray line = m_faultPending.left(end);
        m_faultPending.remove(0, end + 1);
        if (!line.startsWith("PORT "))
            return "fault server said: " + QString::fromUtf8(line);
        // For "PORT 40123", mid(5) gives "40123".
        m_faultPort = line.mid(5).toInt();
        return QString();
    }
    return "fault server did not start";
}

QByteArray TestServers::putFile(const QString& name, const QByteArray& content) const
{
    const QString path = wwwDir() + "/" + name;
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The write result is ignored; the content is returned so the test can compare it with what it
    // downloads.
    writeFile(path, content);
    return content;
}

QByteArray TestServers::putRandomFile(const QString& name, qint64 size, quint32 seed) const
{
    QByteArray content(size, Qt::Uninitialized);
    // The same seed always gives the same bytes, so repeated runs serve identical files.
    QRandomGenerator generator(seed);
    for (qint64 i = 0; i < size; ++i)
        content[i] = char(generator.generate() & 0xff);
    return putFile(name, content);
}

QStringList TestServers::nginxRequests() const
{
    QFile log(m_dir.path() + "/nginx/logs/access.log");
    if (!log.open(QIODevice::ReadOnly))
        return {};
    // After the quotes are removed, a ranged request reads "206 bytes=0-99 /a.img"; a request
    // without a range reads "200  /a.img", with two spaces.
    QStringList lines = QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
    for (QString& line : lines)
        line.remove('"');
    return lines;
}

qint64 TestServers::nginxBytesSent(const QString& uri) const
{
    QFile log(m_dir.path() + "/nginx/logs/sent.log");
    if (!log.open(QIODevice::ReadOnly))
        return -1;
    qint64 sent = 0;
    // This adds up the bytes sent over every request whose URI ends the line. It returns -1 only
    // when the log cannot be opened.
    for (const QByteArray& line : log.readAll().split('\n')) {
        if (line.endsWith(" " + uri.toUtf8()))
            sent += line.left(line.indexOf(' ')).toLongLong();
    }
    return sent;
}

QStringList TestServers::faultRequests()
{
    // The server notes a request before it answers, so its line is in the pipe already.
    while (m_fault.waitForReadyRead(20))
        m_faultPending += m_fault.readAllStandardOutput();
    m_faultPending += m_fault.readAllStandardOutput();
    int end;
    // A trailing partial line stays in m_faultPending until its newline arrives. Lines other than
    // requests are dropped.
    while ((end = m_faultPending.indexOf('\n')) >= 0) {
        const QByteArray line = m_faultPending.left(end);
        m_faultPending.remove(0, end + 1);
        if (!line.startsWith("REQ "))
            continue;
        // "<url> <range> @<time>"
        const QString request = QString::fromUtf8(line.mid(4));
        // For "/x bytes=0-9 @12.5", the stored line is "/x bytes=0-9" and the time is 12.5. The
        // last " @" is taken, so spaces earlier in the line are kept.
        const int at = request.lastIndexOf(" @");
        m_faultLines << request.left(at);
        m_faultTimes << request.mid(at + 2).toDouble();
    }
    return m_faultLines;
}

QList<double> TestServers::faultRequestTimes(const QString& url, const QString& range)
{
    const QStringList lines = faultRequests();
    QList<double> times;
    for (int i = 0; i < lines.size(); ++i) {
        // section(' ', 1) takes everything after the URL. An empty range matches every request to
        // that URL.
        if (lines.at(i).section(' ', 0, 0) == url && (range.isEmpty() || lines.at(i).section(' ', 1) == range))
            times << m_faultTimes.at(i);
    }
    return times;
}

int TestServers::faultHits(const QString& url)
{
    int hits = 0;
    // Every request to the URL counts, whatever its range.
    for (const QString& line : faultRequests())
        hits += line.section(' ', 0, 0) == url ? 1 : 0;
    return hits;
}
