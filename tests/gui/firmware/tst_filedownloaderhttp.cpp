// The single-request downloader of the firmware index, against nginx and the
// fault-injecting server.
#include "firmware/filedownloaderhttp.h"
#include "testlog.h"
#include "testservers.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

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

private:
    bool download(FileDownloaderHTTP& downloader, const QString& url, const QString& path);

    TestServers m_servers;
    QTemporaryDir m_dir;
};

void FileDownloaderHttpTest::initTestCase()
{
    const QString error = m_servers.startTrusted();
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

// Starts a download as the worker does (by the signal) and waits for the reply's end.
bool FileDownloaderHttpTest::download(FileDownloaderHTTP& downloader, const QString& url, const QString& path)
{
    emit downloader.sigDownloadFile(url, path);
    // Replies are children of the downloader's manager; an abandoned one may linger.
    const QList<QNetworkReply*> replies = downloader.findChildren<QNetworkReply*>();
    if (replies.isEmpty())
        return true;
    QPointer<QNetworkReply> reply = replies.last();
    return QTest::qWaitFor([&] { return !reply || reply->isFinished(); }, 30000);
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

    QVERIFY(downloader.downloadFinished);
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

    QVERIFY(downloader.downloadFinished);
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
    QTest::newRow("503") << m_servers.faultOrigin() + "/cut.bin?fail=1" << "Service Unavailable";
    QTest::newRow("connection lost mid-body") << m_servers.faultOrigin() + "/cut.bin?drop=1&seed=4" << "closed";
}

void FileDownloaderHttpTest::failedDownloadLeavesNoFile()
{
    QFETCH(QString, url);
    QFETCH(QString, errorText);
    TestLog log;
    FileDownloaderHTTP downloader(nullptr, log.sink());
    const QString path = m_dir.filePath("failed.json");
    QVERIFY(download(downloader, url, path));

    QVERIFY(!downloader.downloadFinished);
    QVERIFY(!QFile::exists(path));
    const QString last = log.lines().last();
    QVERIFY2(last.startsWith("Download finished with error:") && last.contains(errorText), qPrintable(last));
}

void FileDownloaderHttpTest::invalidUrlSendsNothing()
{
    TestLog log;
    FileDownloaderHTTP downloader(nullptr, log.sink());
    const QString path = m_dir.filePath("invalid.json");
    emit downloader.sigDownloadFile("https://exa mple.test/index.json", path);
    QCOMPARE(log.lines(), (QStringList{"try to download dev json...", "Invalid URL"}));
    QVERIFY(!downloader.downloadFinished);
    QVERIFY(!downloader.findChild<QNetworkReply*>());
    QVERIFY(!QFile::exists(path));
}

void FileDownloaderHttpTest::unwritableTargetSendsNothing()
{
    m_servers.putFile("unsent.json", "{}");
    const int requestsBefore = m_servers.nginxRequests().size();
    TestLog log;
    FileDownloaderHTTP downloader(nullptr, log.sink());
    emit downloader.sigDownloadFile(m_servers.nginxOrigin() + "/unsent.json", m_dir.filePath("no/such/dev.jn"));
    QCOMPARE(log.lines(), (QStringList{"try to download dev json...", "Could not open file for writing"}));
    QVERIFY(!downloader.downloadFinished);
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
    emit downloader.sigDownloadFile(slowUrl, firstPath);
    QPointer<QNetworkReply> first = downloader.findChild<QNetworkReply*>();
    QVERIFY(first);
    QTRY_VERIFY_WITH_TIMEOUT(first->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200, 10000);
    QVERIFY(!first->isFinished());
    QVERIFY(download(downloader, m_servers.nginxOrigin() + (secondSucceeds ? "/second.json" : "/absent.json"),
                     secondPath));
    QCOMPARE(bool(downloader.downloadFinished), secondSucceeds);

    // Give the abandoned transfer the time it would have needed to finish.
    QTest::qWait(1500);
    QCOMPARE(bool(downloader.downloadFinished), secondSucceeds);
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

QTEST_GUILESS_MAIN(FileDownloaderHttpTest)
#include "tst_filedownloaderhttp.moc"
