// The main window's firmware members as the upgrade worker uses them: the index
// lookup, the image download into the status line and the digest check, against
// nginx over HTTPS, with the trust and the server address the window set up itself.
#include "firmware/filedownloaderhttp.h"
#include "firmware/threadfiledownloader.h"
#include "shell/backgroundwidget.h"
#include "shell/bringtoforeground.h"
#include "testservers.h"
#include "upgrade/workfolders.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLabel>
#include <QTemporaryDir>
#include <QtConcurrent>
#include <QtTest>

class FirmwareMembersTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void constructionSetsUpTheDownloaders();
    void indexLookupAndDigestThroughTheWindow();
    void imageDownloadReportsToTheWindow();

private:
    template <typename Work>
    auto onWorkerThread(Work work);

    TestServers m_servers;
    QTemporaryDir m_workDir;
    QByteArray m_image;
    std::unique_ptr<BackgroundWidget> m_backdrop;
    bringToForeground* m_window = nullptr;
    QStringList m_log;
};

void FirmwareMembersTest::initTestCase()
{
    const QString error = m_servers.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(QDir::setCurrent(m_workDir.path())); // the window's log files go here
    qputenv("TMPDIR", m_workDir.path().toLocal8Bit()); // and its working folder
    // The window itself must trust the test certificate and find the server.
    qputenv("SSL_CERT_FILE", m_servers.caFile().toLocal8Bit());
    qputenv("VELMAR_CONTENT_SERVER", m_servers.nginxOrigin().toUtf8());

    m_image = m_servers.putRandomFile("Korvane/firmware/Kv012.img", 3000000, 12);
    const QString md5 = QCryptographicHash::hash(m_image, QCryptographicHash::Md5).toHex();
    m_servers.putFile("Korvane/firmware/firmware-version-check-test.json",
                      QString(R"({"CurrentVersion":{"Kv012":{"fileURL":"%1/Korvane/firmware/Kv012.img","md5":"%2"}}})")
                          .arg(m_servers.nginxOrigin(), md5)
                          .toUtf8());

    // The index copy goes to the working folder's "qmake", which the worker makes; an
    // installed program folder cannot be written, and this one has no "qmake" at all.
    QVERIFY(!QFileInfo::exists(QCoreApplication::applicationDirPath() + "/qmake"));
    QVERIFY(WorkFolders::ensurePath(WorkFolders::tmpPath()));
    QVERIFY(WorkFolders::ensurePath(WorkFolders::tmpPath() + "/qmake"));

    m_backdrop = std::make_unique<BackgroundWidget>();
    m_window = new bringToForeground(m_backdrop.get(), false, false, QString());
    connect(m_window, &bringToForeground::sigAppendLog, this,
            [this](TextWindow*, const QString& line) { m_log << line; });
}

void FirmwareMembersTest::cleanupTestCase()
{
    m_backdrop.reset();
    QFile::remove(WorkFolders::indexCopyPath());
}

template <typename Work>
auto FirmwareMembersTest::onWorkerThread(Work work)
{
    auto future = QtConcurrent::run(work);
    if (!QTest::qWaitFor([&] { return future.isFinished(); }, 60000))
        qFatal("the worker never returned");
    QCoreApplication::processEvents(); // queued log lines and status texts
    return future.result();
}

void FirmwareMembersTest::constructionSetsUpTheDownloaders()
{
    QCOMPARE(m_window->firmwareIndexUrl,
             m_servers.nginxOrigin() + "/Korvane/firmware/firmware-version-check-test.json");
    QVERIFY(m_window->indexDownloader);
    QCOMPARE(m_window->indexDownloader->parent(), m_window);
    QVERIFY(m_window->imageDownloader);
    QVERIFY(!m_window->imageDownloader->parent());
}

void FirmwareMembersTest::indexLookupAndDigestThroughTheWindow()
{
    m_window->currentDevice.name = "Kv012";
    QJsonObject index;
    m_log.clear();
    const QString url = onWorkerThread([&] { return m_window->TryGetDevImgFileUrl(m_window->indexDownloader, index); });
    QCOMPARE(url, m_servers.nginxOrigin() + "/Korvane/firmware/Kv012.img");
    QVERIFY(m_log.contains("Download finished successfully."));
    QVERIFY(QFile::exists(WorkFolders::indexCopyPath()));
    QCOMPARE(m_log.last(), "parse json Success: " + url);
    QCOMPARE(m_window->JSON_GetDevInfo(index, "kv01"), url);
    QCOMPARE(m_window->md5ForDevice(index, "Kv012"),
             QString(QCryptographicHash::hash(m_image, QCryptographicHash::Md5).toHex()));

    const QString local = m_workDir.filePath("Kv012.img");
    QFile file(local);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(m_image);
    file.close();
    m_log.clear();
    QVERIFY(onWorkerThread([&] { return m_window->CheckFileMd5(local, index); }));
    QCOMPARE(m_log, (QStringList{"now check downloadfile md5..", "File MD5 verified successfully."}));

    m_window->currentDevice.name = "Kv01"; // an address by substring, but no digest by exact name
    QVERIFY(!onWorkerThread([&] { return m_window->CheckFileMd5(local, index); }));
}

void FirmwareMembersTest::imageDownloadReportsToTheWindow()
{
    ThreadFileDownloader* downloader = m_window->imageDownloader;
    downloader->m_downloaders.clear();
    downloader->m_downloadUrl = m_servers.nginxOrigin() + "/Korvane/firmware/Kv012.img";
    downloader->m_savePath = m_workDir.filePath("dev.img");
    m_log.clear();

    QVERIFY(onWorkerThread([&] { return downloader->TestDownload(10, m_window->logSink()); }));
    QFile merged(downloader->m_savePath);
    QVERIFY(merged.open(QIODevice::ReadOnly));
    QCOMPARE(merged.readAll(), m_image);
    QCOMPARE(m_log.last(), QString("merge Files Success"));
    QCOMPARE(m_window->stateLabel->text(), QString("CurrentStatus: Download Completed"));
}

QTEST_MAIN(FirmwareMembersTest)
#include "tst_firmwaremembers.moc"
