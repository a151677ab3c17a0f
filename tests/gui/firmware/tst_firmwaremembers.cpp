// The main window's firmware members as the upgrade worker uses them: the index
// lookup, the image download into the status line and the digest check, against
// nginx over HTTPS, with the trust and the server address the window set up itself.
#include "firmware/filedownloaderhttp.h"
#include "firmware/requestpolicy.h"
#include "firmware/threadfiledownloader.h"
#include "shell/backgroundwidget.h"
#include "shell/bringtoforeground.h"
#include "testservers.h"
#include "upgrade/workfolders.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLabel>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtConcurrent>
#include <QtTest>

// Every slot shares the one window that initTestCase builds. Tests that change its members put
// back the values that later slots rely on.
class FirmwareMembersTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void constructionSetsUpTheDownloaders();
    void indexLookupAndDigestThroughTheWindow();
    void imageDownloadReportsToTheWindow();
    void failureShowsItsCause_data();
    void failureShowsItsCause();

private:
    // Runs work on a thread from the QtConcurrent pool, as the upgrade worker would, and returns
    // its result once the queued events have been delivered.
    template <typename Work>
    auto onWorkerThread(Work work);

    TestServers m_servers;
    QTemporaryDir m_workDir;
    // The bytes of the image published on nginx; they serve as the reference for both the digest
    // and the downloaded file.
    QByteArray m_image;
    std::unique_ptr<BackgroundWidget> m_backdrop;
    bringToForeground* m_window = nullptr;
    // The lines the window sends through sigAppendLog, in the order they arrive.
    QStringList m_log;
};

void FirmwareMembersTest::initTestCase()
{
    // start() is used rather than startTrusted(); trust reaches the window only through
    // SSL_CERT_FILE, which is set below.
    const QString error = m_servers.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(QDir::setCurrent(m_workDir.path())); // the window's log files go here
    qputenv("TMPDIR", m_workDir.path().toLocal8Bit()); // and its working folder
    // The window itself must trust the test certificate and find the server.
    qputenv("SSL_CERT_FILE", m_servers.caFile().toLocal8Bit());
    qputenv("VELMAR_CONTENT_SERVER", m_servers.nginxOrigin().toUtf8());

    // Publishes 3000000 random bytes and returns them, so the test knows what the server holds.
    m_image = m_servers.putRandomFile("Korvane/firmware/Kv012.img", 3000000, 12);
    const QString md5 = QCryptographicHash::hash(m_image, QCryptographicHash::Md5).toHex();
    // The index points to the image on the same nginx and carries its real MD5 digest.
    m_servers.putFile("Korvane/firmware/firmware-version-check-test.json",
                      QString(R"({"CurrentVersion":{"Kv012":{"fileURL":"%1/Korvane/firmware/Kv012.img","md5":"%2"}}})")
                          .arg(m_servers.nginxOrigin(), md5)
                          .toUtf8());

    // The index copy goes to the working folder's "qmake", which the worker makes; an
    // installed program folder cannot be written, and this one has no "qmake" at all.
    QVERIFY(!QFileInfo::exists(QCoreApplication::applicationDirPath() + "/qmake"));
    // Creates the working folder and its qmake subfolder, where the window keeps the index copy.
    QVERIFY(WorkFolders::ensurePath(WorkFolders::tmpPath()));
    QVERIFY(WorkFolders::ensurePath(WorkFolders::tmpPath() + "/qmake"));

    m_backdrop = std::make_unique<BackgroundWidget>();
    // The window is built only after the environment is set, because construction reads the server
    // address (see constructionSetsUpTheDownloaders).
    m_window = new bringToForeground(m_backdrop.get(), false, false, QString());
    // The TextWindow argument is ignored; only the text of each line is recorded.
    connect(m_window, &bringToForeground::sigAppendLog, this,
            [this](TextWindow*, const QString& line) { m_log << line; });
    // As during an upgrade, the device poll is off: its lines and status texts would land
    // between the worker's on a slow run.
    m_window->onStartCheckDeviceQTimer(false);
}

void FirmwareMembersTest::cleanupTestCase()
{
    m_backdrop.reset();
    // Deletes the index copy that the lookups wrote into the working folder.
    QFile::remove(WorkFolders::indexCopyPath());
}

template <typename Work>
auto FirmwareMembersTest::onWorkerThread(Work work)
{
    // QtConcurrent copies the callable, but the lambdas passed in capture by reference, so the
    // objects they use live on this stack until the wait ends.
    auto future = QtConcurrent::run(work);
    // qWaitFor processes events while it waits, which lets downloaders that belong to the main
    // thread do their work; after 60 s the process ends.
    if (!QTest::qWaitFor([&] { return future.isFinished(); }, 60000))
        qFatal("the worker never returned");
    // Signals emitted from the worker are queued to this thread and only arrive here, before m_log
    // and the status label are checked.
    QCoreApplication::processEvents(); // queued log lines and status texts
    return future.result();
}

void FirmwareMembersTest::constructionSetsUpTheDownloaders()
{
    // The index URL comes from the VELMAR_CONTENT_SERVER value set in initTestCase.
    QCOMPARE(m_window->firmwareIndexUrl,
             m_servers.nginxOrigin() + "/Korvane/firmware/firmware-version-check-test.json");
    QVERIFY(m_window->indexDownloader);
    // The index downloader belongs to the window, while the image downloader has no parent.
    QCOMPARE(m_window->indexDownloader->parent(), m_window);
    QVERIFY(m_window->imageDownloader);
    QVERIFY(!m_window->imageDownloader->parent());
}

void FirmwareMembersTest::indexLookupAndDigestThroughTheWindow()
{
    m_window->upgradeRun.device.name = "Kv012";
    QJsonObject index;
    m_log.clear();
    // TryGetDevImgFileUrl fills index by reference, and the later lookups and digest checks reuse
    // it.
    const QString url = onWorkerThread([&] { return m_window->TryGetDevImgFileUrl(m_window->indexDownloader, index); });
    QCOMPARE(url, m_servers.nginxOrigin() + "/Korvane/firmware/Kv012.img");
    QVERIFY(m_log.contains("Download finished successfully."));
    QVERIFY(QFile::exists(WorkFolders::indexCopyPath()));
    QCOMPARE(m_log.last(), "parse json Success: " + url);
    // JSON_GetDevInfo finds the entry from "kv01" through the case-insensitive substring match.
    QCOMPARE(m_window->JSON_GetDevInfo(index, "kv01"), url);
    QCOMPARE(m_window->md5ForDevice(index, "Kv012"),
             QString(QCryptographicHash::hash(m_image, QCryptographicHash::Md5).toHex()));

    // A local file with the same bytes as the server's image, so its MD5 matches the index.
    const QString local = m_workDir.filePath("Kv012.img");
    QFile file(local);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(m_image);
    file.close();
    m_log.clear();
    QVERIFY(onWorkerThread([&] { return m_window->CheckFileMd5(local, index); }));
    QCOMPARE(m_log, (QStringList{"now check downloadfile md5..", "File MD5 verified successfully."}));

    m_window->upgradeRun.device.name = "Kv01"; // an address by substring, but no digest by exact name
    // The digest lookup needs the exact name, so "Kv01" finds no MD5 and the check fails.
    QVERIFY(!onWorkerThread([&] { return m_window->CheckFileMd5(local, index); }));
}

void FirmwareMembersTest::imageDownloadReportsToTheWindow()
{
    ThreadFileDownloader* downloader = m_window->imageDownloader;
    // Drops any part downloaders left from an earlier run before a new URL and save path are set.
    downloader->m_downloaders.clear();
    downloader->m_downloadUrl = m_servers.nginxOrigin() + "/Korvane/firmware/Kv012.img";
    downloader->m_savePath = m_workDir.filePath("dev.img");
    m_log.clear();

    QVERIFY(onWorkerThread([&] { return downloader->TestDownload(10, m_window->logSink()); }));
    QFile merged(downloader->m_savePath);
    QVERIFY(merged.open(QIODevice::ReadOnly));
    // The parts merged into m_savePath must equal the published image exactly.
    QCOMPARE(merged.readAll(), m_image);
    QCOMPARE(m_log.last(), QString("merge Files Success"));
    // The status line is updated through the queued events that onWorkerThread delivered.
    QCOMPARE(m_window->stateLabel->text(), QString("CurrentStatus: Download Completed"));
}

void FirmwareMembersTest::failureShowsItsCause_data()
{
    QTest::addColumn<bool>("indexFails"); // false: the index names the failing image
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("stallMs");
    QTest::addColumn<QString>("line"); // the last log line; "@" stands for the url

    // Listening on port 0 gets a free port; closing it right away makes any connection to that
    // port be refused.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const QString down = QString("https://127.0.0.1:%1").arg(closed.serverPort());
    closed.close();
    const QString fault = m_servers.faultOrigin();
    const QString plainHttp = "http://127.0.0.1:9/moved";
    // The redirect target is percent-encoded into the query, and the fault server redirects from
    // https to this plain http address.
    const QString toPlainHttp = "redirect=" + QString::fromLatin1(QUrl::toPercentEncoding(plainHttp));
    const QString unnamed = m_servers.unnamedOrigin();
    // The error text expected when the unnamed origin's certificate does not cover its host.
    const QString mismatch = "The host name did not match any of the valid hosts for this certificate";

    // Every failure is run twice: once with the index URL failing, once with the index naming a
    // failing image URL.
    for (const bool index : {true, false}) {
        const QString step = index ? "Index download failed: " : "Image size request failed: ";
        const QString file = index ? "/Korvane/firmware/firmware-version-check-test.json" : "/Korvane/firmware/Kv012.img";
        const char* row = index ? "index" : "image";
        // 30000 ms is the normal stall limit; only the hanging row lowers it to 300 ms, which is
        // logged as "0.3 s".
        QTest::addRow("%s: server down", row) << index << down + file << 30000
                                              << step + "connection refused by 127.0.0.1:" + QString::number(QUrl(down).port()) + " (@)";
        QTest::addRow("%s: gone", row) << index << m_servers.nginxOrigin() + file + ".gone" << 30000
                                       << step + "HTTP 404 Not Found (@)";
        QTest::addRow("%s: forbidden", row) << index << fault + file + "?status=403" << 30000
                                            << step + "HTTP 403 Forbidden (@)";
        QTest::addRow("%s: server error", row) << index << fault + file + "?status=500" << 30000
                                               << step + "HTTP 500 Internal Server Error (@)";
        QTest::addRow("%s: certificate", row) << index << unnamed + file << 30000
                                              << step + "TLS failure with 127.0.0.2:" + QString::number(QUrl(unnamed).port()) + ": " + mismatch + " (@)";
        QTest::addRow("%s: redirect refused", row) << index << fault + file + "?" + toPlainHttp << 30000
                                                   << step + "redirect refused: " + fault + file + "?" + toPlainHttp + " -> " + plainHttp + " (@)";
        QTest::addRow("%s: hanging", row) << index << fault + file + "?silent=60" << 300
                                          << step + "time-out: no data for 0.3 s (@)";
    }
}

// Each cause of a failed lookup or download ends on one log line that names it, promptly:
// never as a time-out of the wait, never retried when the answer is definite.
void FirmwareMembersTest::failureShowsItsCause()
{
    QFETCH(bool, indexFails);
    QFETCH(QString, url);
    QFETCH(int, stallMs);
    QFETCH(QString, line);

    // Each row gets its own index file; for example, "image: gone" becomes index-image-gone.json.
    const QString indexName = QString("Korvane/firmware/index-%1.json").arg(QTest::currentDataTag()).replace(' ', '-').remove(':');
    m_servers.putFile(indexName, QString(R"({"CurrentVersion":{"Kv012":{"fileURL":"%1","md5":"0"}}})").arg(url).toUtf8());
    const QString before = m_window->firmwareIndexUrl;
    // With indexFails the index request itself hits the failing URL; otherwise a working index
    // points the image download at it.
    m_window->firmwareIndexUrl = indexFails ? url : m_servers.nginxOrigin() + "/" + indexName;
    m_window->upgradeRun.device.name = "Kv012";
    ThreadFileDownloader* downloader = m_window->imageDownloader;
    // Short retry delays keep any retry brief; the stall limit comes from the row.
    downloader->setProbeRetryDelay(10);
    downloader->setPartRetryDelay(10);
    RequestPolicy::setStallTimeoutMs(stallMs);
    m_log.clear();
    // Cleared so that the status text checked below can only come from this run.
    m_window->stateLabel->clear();

    const bool ok = onWorkerThread([&] {
        QJsonObject index;
        const QString imageUrl = m_window->TryGetDevImgFileUrl(m_window->indexDownloader, index);
        // An empty URL means the index step has failed and already logged its cause, so no image
        // download is tried.
        if (imageUrl.isEmpty())
            return false;
        downloader->m_downloaders.clear();
        downloader->m_downloadUrl = imageUrl;
        downloader->m_savePath = m_workDir.filePath("cause.img");
        return downloader->TestDownload(10, m_window->logSink());
    });
    // The defaults are put back before any check, because a failing QCOMPARE returns from the slot
    // and would skip this.
    RequestPolicy::setStallTimeoutMs(30000);
    downloader->setProbeRetryDelay(500);
    downloader->setPartRetryDelay(1000);
    m_window->firmwareIndexUrl = before;

    QVERIFY(!ok);
    // The row's "@" is replaced with the URL that failed.
    QCOMPARE(m_log.last(), QString(line).replace("@", url));
    QVERIFY(!m_log.contains("Download failed due to timeout."));
    QVERIFY(!m_log.contains("wait server return timeout!"));
    // Only the image step writes the download error into the status line.
    if (!indexFails)
        QCOMPARE(m_window->stateLabel->text(), QString("CurrentStatus: Error Occurred While Downloading File!"));
}

// QTEST_MAIN creates a full application, which the window and its widgets need.
QTEST_MAIN(FirmwareMembersTest)
#include "tst_firmwaremembers.moc"
