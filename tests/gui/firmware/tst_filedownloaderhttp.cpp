// The single-request downloader of the firmware index, against nginx and the
// fault-injecting server.
#include "firmware/filedownloaderhttp.h"
#include "firmware/requestpolicy.h"
#include "testlog.h"
#include "testservers.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <sys/resource.h>

#include <thread>

class FileDownloaderHttpTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void progressLines_data();
    void progressLines();
    void downloadsTheExactBody();
    void unknownLengthLogsReceivedBytes();
    void failedDownloadLeavesNoFile_data();
    void failedDownloadLeavesNoFile();
    void invalidUrlSendsNothing();
    void unwritableTargetSendsNothing();
    void newDownloadSupersedesRunningOne_data();
    void newDownloadSupersedesRunningOne();
    void silentServerFailsTheDownload_data();
    void silentServerFailsTheDownload();
    void bodyThatCannotBeWrittenFailsTheDownload();
    void redirects_data();
    void redirects();
    void retriesWithinItsBudgetAndWindow_data();
    void retriesWithinItsBudgetAndWindow();
    void earlierDownloadNeverCountsForALaterOne();

private:
    bool download(FileDownloaderHTTP& downloader, const QString& url, const QString& path);

    TestServers m_servers;
    QTemporaryDir m_dir;
    quint64 m_request = 0; // the number of the last download() started
};

void FileDownloaderHttpTest::initTestCase()
{
    const QString error = m_servers.startTrusted();
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

// Starts a download as the worker does (by the signal) and waits for its end, retries
// included.
bool FileDownloaderHttpTest::download(FileDownloaderHTTP& downloader, const QString& url, const QString& path)
{
    downloader.setRetryDelay(10);
    m_request = downloader.startDownload(url, path);
    return QTest::qWaitFor(
        [&] { return downloader.downloadFinished(m_request) || downloader.downloadFailed(m_request); }, 30000);
}

void FileDownloaderHttpTest::progressLines_data()
{
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("line");

    QTest::newRow("truncated, not rounded") << qint64(999) << qint64(1000) << "Progress:99%";
    QTest::newRow("whole body") << qint64(1000) << qint64(1000) << "Progress:100%";
    QTest::newRow("nothing yet") << qint64(0) << qint64(1000) << "Progress:0%";
    QTest::newRow("beyond 32 bits") << qint64(6000000000) << qint64(8000000000) << "Progress:75%";
    QTest::newRow("unknown length") << qint64(5) << qint64(-1) << "Received:5bytes";
    QTest::newRow("zero length") << qint64(7) << qint64(0) << "Received:7bytes";
}

void FileDownloaderHttpTest::progressLines()
{
    QFETCH(qint64, received);
    QFETCH(qint64, total);
    QFETCH(QString, line);
    TestLog log;
    FileDownloaderHTTP downloader(nullptr, log.sink());
    downloader.onDownloadProgress(received, total);
    QCOMPARE(log.lines(), QStringList{line});
}

void FileDownloaderHttpTest::downloadsTheExactBody()
{
    const QByteArray body = m_servers.putRandomFile("body.bin", 300000, 1);
    TestLog log;
    FileDownloaderHTTP downloader(nullptr, log.sink());
    const QString path = m_dir.filePath("body.bin");
    QVERIFY(download(downloader, m_servers.nginxOrigin() + "/body.bin", path));

    QVERIFY(downloader.downloadFinished(m_request));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), body);

    QStringList lines = log.lines();
    QCOMPARE(lines.takeFirst(), QString("try to download dev json..."));
    QCOMPARE(lines.takeLast(), QString("Download finished successfully."));
    QVERIFY(!lines.isEmpty());
    int previous = 0;
    for (const QString& line : std::as_const(lines)) {
        QVERIFY2(line.startsWith("Progress:") && line.endsWith('%'), qPrintable(line));
        const int percent = line.mid(9).chopped(1).toInt();
        QVERIFY2(percent >= previous, "percentages never go back");
        previous = percent;
    }
    QCOMPARE(lines.last(), QString("Progress:100%"));
}

void FileDownloaderHttpTest::unknownLengthLogsReceivedBytes()
{
    const QByteArray body = m_servers.putRandomFile("nolength.bin", 200000, 2);
    TestLog log;
    FileDownloaderHTTP downloader(nullptr, log.sink());
    const QString path = m_dir.filePath("nolength.bin");
    // The pause lets Qt report progress before the end (it reports at most every 50 ms).
    QVERIFY(download(downloader, m_servers.faultOrigin() + "/nolength.bin?nolength=1&pause=0.2", path));

    QVERIFY(downloader.downloadFinished(m_request));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), body);
    // Qt reports the total once the body has ended, so only the last line may be a percentage.
    QStringList lines = log.lines().mid(1, log.lines().size() - 2);
    if (lines.last() == "Progress:100%")
        lines.removeLast();
    QVERIFY(!lines.isEmpty());
    const QRegularExpression receivedLine("^Received:(\\d+)bytes$");
    qint64 previous = 0;
    for (const QString& line : std::as_const(lines)) {
        const QRegularExpressionMatch match = receivedLine.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        const qint64 count = match.captured(1).toLongLong();
        QVERIFY(count >= previous && count <= body.size());
        previous = count;
    }
}

void FileDownloaderHttpTest::failedDownloadLeavesNoFile_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("errorText");

    m_servers.putRandomFile("cut.bin", 500000, 3);
    QTest::newRow("404 from nginx") << m_servers.nginxOrigin() + "/missing.json" << "server replied";
    // Asked again a few times, and failing each time.
    QTest::newRow("503") << m_servers.faultOrigin() + "/cut.bin?fail=100" << "Service Unavailable";
    QTest::newRow("connection lost mid-body") << m_servers.faultOrigin() + "/cut.bin?drop=100&seed=4" << "closed";
}

void FileDownloaderHttpTest::failedDownloadLeavesNoFile()
{
    QFETCH(QString, url);
    QFETCH(QString, errorText);
    TestLog log;
    FileDownloaderHTTP downloader(nullptr, log.sink());
    const QString path = m_dir.filePath("failed.json");
    QVERIFY(download(downloader, url, path));

    QVERIFY(!downloader.downloadFinished(m_request));
    QVERIFY(!QFile::exists(path));
    const QString last = log.lines().last();
    QVERIFY2(last.startsWith("Download finished with error:") && last.contains(errorText), qPrintable(last));
}

void FileDownloaderHttpTest::invalidUrlSendsNothing()
{
    TestLog log;
    FileDownloaderHTTP downloader(nullptr, log.sink());
    const QString path = m_dir.filePath("invalid.json");
    const quint64 request = downloader.startDownload("https://exa mple.test/index.json", path);
    QCOMPARE(log.lines(), (QStringList{"try to download dev json...", "Invalid URL"}));
    QVERIFY(!downloader.downloadFinished(request));
    QVERIFY(!downloader.findChild<QNetworkReply*>());
    QVERIFY(!QFile::exists(path));
}

void FileDownloaderHttpTest::unwritableTargetSendsNothing()
{
    m_servers.putFile("unsent.json", "{}");
    const int requestsBefore = m_servers.nginxRequests().size();
    TestLog log;
    FileDownloaderHTTP downloader(nullptr, log.sink());
    const quint64 request =
        downloader.startDownload(m_servers.nginxOrigin() + "/unsent.json", m_dir.filePath("no/such/dev.jn"));
    QCOMPARE(log.lines(), (QStringList{"try to download dev json...", "Could not open file for writing"}));
    QVERIFY(!downloader.downloadFinished(request));
    QVERIFY(!downloader.findChild<QNetworkReply*>());
    QCOMPARE(m_servers.nginxRequests().size(), requestsBefore);
}

void FileDownloaderHttpTest::newDownloadSupersedesRunningOne_data()
{
    QTest::addColumn<bool>("samePath");
    QTest::addColumn<bool>("secondSucceeds");

    QTest::newRow("other file, new download fails") << false << false;
    QTest::newRow("same file, new download succeeds") << true << true;
}

void FileDownloaderHttpTest::newDownloadSupersedesRunningOne()
{
    QFETCH(bool, samePath);
    QFETCH(bool, secondSucceeds);
    m_servers.putRandomFile("slow.bin", 100000, 5);
    const QByteArray second = m_servers.putRandomFile("second.json", 5000, 6);
    const QString firstPath = m_dir.filePath("first.bin");
    const QString secondPath = samePath ? firstPath : m_dir.filePath("second.json");
    const QString slowUrl = QString("%1/slow.bin?pause=1&tag=%2").arg(m_servers.faultOrigin()).arg(QTest::currentDataTag());

    TestLog log;
    FileDownloaderHTTP downloader(nullptr, log.sink());
    // The first transfer answers at once with 10 bytes, then would complete a second later.
    const quint64 firstRequest = downloader.startDownload(slowUrl, firstPath);
    QPointer<QNetworkReply> first = downloader.findChild<QNetworkReply*>();
    QVERIFY(first);
    QTRY_VERIFY_WITH_TIMEOUT(first->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200, 10000);
    QVERIFY(!first->isFinished());
    QVERIFY(download(downloader, m_servers.nginxOrigin() + (secondSucceeds ? "/second.json" : "/absent.json"),
                     secondPath));
    QCOMPARE(downloader.downloadFinished(m_request), secondSucceeds);

    // Give the abandoned transfer the time it would have needed to finish.
    QTest::qWait(1500);
    QCOMPARE(downloader.downloadFinished(m_request), secondSucceeds);
    QVERIFY(!downloader.downloadFinished(firstRequest));
    if (!samePath)
        QVERIFY(!QFile::exists(firstPath));
    QFile file(secondPath);
    QCOMPARE(file.exists(), secondSucceeds);
    if (secondSucceeds) {
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), second);
    }
    QCOMPARE(log.lines().filter("Download finished").size(), 1);
}

void FileDownloaderHttpTest::silentServerFailsTheDownload_data()
{
    QTest::addColumn<QString>("query");
    QTest::newRow("silent mid-body") << "stall=60";
    QTest::newRow("silent before the headers") << "silent=60";
}

// A connection that falls silent fails within the stall limit instead of holding the
// index download (and the worker waiting for it) for ever.
void FileDownloaderHttpTest::silentServerFailsTheDownload()
{
    QFETCH(QString, query);
    m_servers.putRandomFile("stalled.json", 50000, 8);
    RequestPolicy::setStallTimeoutMs(1000);
    TestLog log;
    FileDownloaderHTTP downloader(nullptr, log.sink());
    const QString path = m_dir.filePath("stalled.json");
    QVERIFY(download(downloader, m_servers.faultOrigin() + "/stalled.json?" + query, path));
    RequestPolicy::setStallTimeoutMs(30000);

    QVERIFY(!downloader.downloadFinished(m_request));
    QVERIFY(!QFile::exists(path));
    QVERIFY2(log.lines().last().startsWith("Download finished with error:"), qPrintable(log.lines().last()));
}

// Whatever the reason (here a file size limit), a body that is not on disk whole is no
// download, however well the transfer went.
void FileDownloaderHttpTest::bodyThatCannotBeWrittenFailsTheDownload()
{
    m_servers.putRandomFile("large.json", 300 * 1024, 9);
    TestLog log;
    FileDownloaderHTTP downloader(nullptr, log.sink());
    const QString path = m_dir.filePath("large.json");

    struct rlimit before;
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit limited = before;
    limited.rlim_cur = 100 * 1024;
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const bool ended = download(downloader, m_servers.nginxOrigin() + "/large.json", path);
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, oldHandler);

    QVERIFY(ended);
    QVERIFY(!downloader.downloadFinished(m_request));
    QVERIFY(!QFile::exists(path));
    QVERIFY(!log.lines().contains("Download finished successfully."));
    QVERIFY2(log.lines().last().startsWith("Download finished with error:Could not write file"),
             qPrintable(log.lines().last()));
}

void FileDownloaderHttpTest::redirects_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("faultRequests");

    m_servers.putFile("moved.json", "{\"moved\": true}");
    const auto redirectTo = [](const QString& url) {
        return "redirect=" + QString::fromLatin1(QUrl::toPercentEncoding(url));
    };
    QTest::newRow("to HTTPS") << redirectTo(m_servers.nginxOrigin() + "/moved.json") << true << 1;
    QTest::newRow("to plain HTTP") << redirectTo("http://127.0.0.1:9/moved.json") << false << 1;
    QTest::newRow("relative") << redirectTo("/moved.json") << true << 1;
    QTest::newRow("without end") << QString("loop=1") << false << 1 + RequestPolicy::kMaxRedirects;
}

void FileDownloaderHttpTest::redirects()
{
    QFETCH(QString, query);
    QFETCH(bool, ok);
    QFETCH(int, faultRequests);
    TestLog log;
    FileDownloaderHTTP downloader(nullptr, log.sink());
    const QString path = m_dir.filePath("moved.json");
    const QString url = "/moved.json?" + query;
    QVERIFY(download(downloader, m_servers.faultOrigin() + url, path));

    QCOMPARE(downloader.downloadFinished(m_request), ok);
    QCOMPARE(QFile::exists(path), ok);
    // Each address of a chain is one step (Qt may send one again on a fresh connection,
    // and may give up on a chain before the bound); never more steps than the bound.
    const QStringList requests = m_servers.faultRequests().filter(url);
    const qsizetype steps = QSet<QString>(requests.cbegin(), requests.cend()).size();
    QVERIFY2(steps >= 1 && steps <= faultRequests, qPrintable(requests.join('\n')));
}

void FileDownloaderHttpTest::retriesWithinItsBudgetAndWindow_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("requests");
    QTest::addColumn<double>("leastWaitS"); // between two requests

    const int all = 1 + FileDownloaderHTTP::kMaxRetries;
    QTest::newRow("503 twice, then the index") << "fail=2" << true << 3 << 0.0;
    QTest::newRow("cut twice, then the index") << "drop=2&seed=7" << true << 3 << 0.0;
    QTest::newRow("503 for ever") << "status=503" << false << all << 0.0;
    QTest::newRow("404: never asked again") << "status=404" << false << 1 << 0.0;
    QTest::newRow("Retry-After in seconds") << "fail=1&retryafter=1" << true << 2 << 1.0;
    QTest::newRow("Retry-After as a date") << "fail=1&retryafterdate=2" << true << 2 << 1.0;
    // The next try would come after the lookup stopped waiting: better not asked at all.
    QTest::newRow("Retry-After beyond the wait") << "fail=1&retryafter=30" << false << 1 << 0.0;
}

// The index is asked again after failures that asking again could mend, a few times, as
// late as the server asks, and never after the lookup has stopped waiting.
void FileDownloaderHttpTest::retriesWithinItsBudgetAndWindow()
{
    QFETCH(QString, query);
    QFETCH(bool, ok);
    QFETCH(int, requests);
    QFETCH(double, leastWaitS);
    const QByteArray body = m_servers.putRandomFile("retried.json", 100000, 11);
    const QString url = "/retried.json?" + query;
    TestLog log;
    FileDownloaderHTTP downloader(nullptr, log.sink());
    const QString path = m_dir.filePath("retried.json");
    QVERIFY(download(downloader, m_servers.faultOrigin() + url, path));

    QCOMPARE(downloader.downloadFinished(m_request), ok);
    QCOMPARE(QFile::exists(path), ok);
    if (ok) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), body);
    } else {
        QVERIFY(log.lines().last().startsWith("Download finished with error:"));
    }
    QTest::qWait(200); // a request that should not come would come by now
    const QList<double> times = m_servers.faultRequestTimes(url);
    QCOMPARE(times.size(), requests);
    for (int i = 1; i < times.size(); ++i)
        QVERIFY2(times.at(i) - times.at(i - 1) >= leastWaitS, qPrintable(QString::number(times.at(i) - times.at(i - 1))));
    QCOMPARE(log.lines().filter(QRegularExpression("^Asking again in \\d+\\.\\d s \\(retry \\d of 3\\)$")).size(),
             requests - 1);
}

// The worker asks for a new download while an earlier one is still on its way: the end of
// the earlier one, arriving before the new one has begun, must not count for it.
void FileDownloaderHttpTest::earlierDownloadNeverCountsForALaterOne()
{
    m_servers.putRandomFile("early.json", 1000, 10);
    TestLog log;
    FileDownloaderHTTP downloader(nullptr, log.sink());
    const QString path = m_dir.filePath("early.json");
    auto* manager = downloader.findChild<QNetworkAccessManager*>();
    QVERIFY(manager);

    // The manager reports the end of a reply before the downloader handles it. Right
    // then, the worker asks for the next download, which can only begin after this
    // event; a check queued first looks in the gap between the two.
    quint64 later = 0;
    bool laterCountedInTheGap = true;
    QObject::connect(
        manager, &QNetworkAccessManager::finished, &downloader,
        [&] {
            if (later)
                return;
            QMetaObject::invokeMethod(&downloader, [&] { laterCountedInTheGap = downloader.downloadFinished(later); },
                                      Qt::QueuedConnection);
            std::thread worker([&] { later = downloader.startDownload(m_servers.nginxOrigin() + "/absent.json", path); });
            worker.join();
        },
        Qt::DirectConnection);

    const quint64 earlier = downloader.startDownload(m_servers.nginxOrigin() + "/early.json", path);
    QTRY_VERIFY_WITH_TIMEOUT(later != 0 && log.lines().filter("Download finished").size() == 2, 10000);
    QVERIFY(earlier != later);
    QVERIFY(!laterCountedInTheGap);
    QVERIFY(!downloader.downloadFinished(later)); // absent.json: 404
}

QTEST_GUILESS_MAIN(FileDownloaderHttpTest)
#include "tst_filedownloaderhttp.moc"
