// The main window's firmware members as the upgrade worker uses them: the index
// lookup, the image download into the status line and the digest check, and the server
// part of an upgrade (InterMode: one index request, the chooser built from that index, a
// cached image never asked for again), against nginx over HTTPS, with the trust and the
// server address the window set up itself.
#include "firmware/chosefirmwarewidget.h"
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
#include <QPushButton>
#include <QTcpServer>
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
    void failureShowsItsCause_data();
    void failureShowsItsCause();
    void upgradeAsksForTheIndexOnceAndForACachedImageNever();
    void chooserRoadWithoutAnIndexShowsNoChooser();
    void chooserListsTheModelsOfTheFetchedIndex();

private:
    template <typename Work>
    auto onWorkerThread(Work work);
    // nginx's requests of uri so far, once it has logged the last one.
    int requestsOf(const QString& uri);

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

    // The window's image cache: the test's own.
    qputenv("XDG_CACHE_HOME", m_workDir.filePath("cache").toLocal8Bit());

    m_image = m_servers.putRandomFile("Korvane/firmware/Kv012.img", 3000000, 12);
    const QString md5 = QCryptographicHash::hash(m_image, QCryptographicHash::Md5).toHex();
    m_servers.putFile("Korvane/firmware/firmware-version-check-test.json",
                      QString(R"({"CurrentVersion":{"Kv012":{"fileURL":"%1/Korvane/firmware/Kv012.img","md5":"%2"},
                                                    "Kv031":{"fileURL":"%1/Korvane/firmware/Kv031.img"}}})")
                          .arg(m_servers.nginxOrigin(), md5)
                          .toUtf8());

    // The index copy goes to the working folder's "qmake", which the worker makes; an
    // installed program folder cannot be written, and this one has no "qmake" at all.
    QVERIFY(!QFileInfo::exists(QCoreApplication::applicationDirPath() + "/qmake"));
    QVERIFY(WorkFolders::ensurePath(WorkFolders::tmpPath()));
    QVERIFY(WorkFolders::ensurePath(WorkFolders::tmpPath() + "/qmake"));
    QVERIFY(WorkFolders::ensurePath(WorkFolders::tmpPath() + "/tmp"));

    m_backdrop = std::make_unique<BackgroundWidget>();
    m_window = new bringToForeground(m_backdrop.get(), false, false, QString());
    connect(m_window, &bringToForeground::sigAppendLog, this,
            [this](TextWindow*, const QString& line) { m_log << line; });
    // As during an upgrade, the device poll is off: its lines and status texts would land
    // between the worker's on a slow run.
    m_window->onStartCheckDeviceQTimer(false);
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
    m_window->upgradeRun.device.name = "Kv012";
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

    m_window->upgradeRun.device.name = "Kv01"; // an address by substring, but no digest by exact name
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

void FirmwareMembersTest::failureShowsItsCause_data()
{
    QTest::addColumn<bool>("indexFails"); // false: the index names the failing image
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("stallMs");
    QTest::addColumn<QString>("line"); // the last log line; "@" stands for the url

    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const QString down = QString("https://127.0.0.1:%1").arg(closed.serverPort());
    closed.close();
    const QString fault = m_servers.faultOrigin();
    const QString plainHttp = "http://127.0.0.1:9/moved";
    const QString toPlainHttp = "redirect=" + QString::fromLatin1(QUrl::toPercentEncoding(plainHttp));
    const QString unnamed = m_servers.unnamedOrigin();
    const QString mismatch = "The host name did not match any of the valid hosts for this certificate";

    for (const bool index : {true, false}) {
        const QString step = index ? "Index download failed: " : "Image size request failed: ";
        const QString file = index ? "/Korvane/firmware/firmware-version-check-test.json" : "/Korvane/firmware/Kv012.img";
        const char* row = index ? "index" : "image";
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

    const QString indexName = QString("Korvane/firmware/index-%1.json").arg(QTest::currentDataTag()).replace(' ', '-').remove(':');
    m_servers.putFile(indexName, QString(R"({"CurrentVersion":{"Kv012":{"fileURL":"%1","md5":"0"}}})").arg(url).toUtf8());
    const QString before = m_window->firmwareIndexUrl;
    m_window->firmwareIndexUrl = indexFails ? url : m_servers.nginxOrigin() + "/" + indexName;
    m_window->upgradeRun.device.name = "Kv012";
    ThreadFileDownloader* downloader = m_window->imageDownloader;
    downloader->setProbeRetryDelay(10);
    downloader->setPartRetryDelay(10);
    RequestPolicy::setStallTimeoutMs(stallMs);
    m_log.clear();
    m_window->stateLabel->clear();

    const bool ok = onWorkerThread([&] {
        QJsonObject index;
        const QString imageUrl = m_window->TryGetDevImgFileUrl(m_window->indexDownloader, index);
        if (imageUrl.isEmpty())
            return false;
        downloader->m_downloaders.clear();
        downloader->m_downloadUrl = imageUrl;
        downloader->m_savePath = m_workDir.filePath("cause.img");
        return downloader->TestDownload(10, m_window->logSink());
    });
    RequestPolicy::setStallTimeoutMs(30000);
    downloader->setProbeRetryDelay(500);
    downloader->setPartRetryDelay(1000);
    m_window->firmwareIndexUrl = before;

    QVERIFY(!ok);
    QCOMPARE(m_log.last(), QString(line).replace("@", url));
    QVERIFY(!m_log.contains("Download failed due to timeout."));
    QVERIFY(!m_log.contains("wait server return timeout!"));
    if (!indexFails)
        QCOMPARE(m_window->stateLabel->text(), QString("CurrentStatus: Error Occurred While Downloading File!"));
}

int FirmwareMembersTest::requestsOf(const QString& uri)
{
    QTest::qWait(300); // nginx writes a request's line once it is over
    return int(m_servers.nginxRequests().filter(QRegularExpression(" " + QRegularExpression::escape(uri) + "$")).size());
}

// Two upgrades of one model: each asks for the index once, and the second asks for no
// image: the first one's is in the cache. No chooser is made off its road.
void FirmwareMembersTest::upgradeAsksForTheIndexOnceAndForACachedImageNever()
{
    const QString indexUri = "/Korvane/firmware/firmware-version-check-test.json";
    const QString imageUri = "/Korvane/firmware/Kv012.img";
    const QString md5 = QCryptographicHash::hash(m_image, QCryptographicHash::Md5).toHex();
    m_window->upgradeRun.fromUpgradeMode = false;
    m_window->upgradeRun.device.name = "Kv012";
    const int indexBefore = requestsOf(indexUri);
    const int imageBefore = requestsOf(imageUri);

    for (int upgrade = 1; upgrade <= 2; ++upgrade) {
        m_log.clear();
        QJsonObject index;
        const QString path = onWorkerThread([&] { return m_window->InterMode(WorkFolders::tmpPath(), index); });
        QCOMPARE(path, WorkFolders::tmpPath() + "/tmp/dev.img");
        QFile image(path);
        QVERIFY(image.open(QIODevice::ReadOnly));
        QCOMPARE(image.readAll(), m_image);
        QVERIFY(onWorkerThread([&] { return m_window->CheckFileMd5(path, index); }));
        QCOMPARE(m_window->stateLabel->text(), QString("CurrentStatus: file Downloaded Successfully"));
        QCOMPARE(requestsOf(indexUri), indexBefore + upgrade);
        QCOMPARE(requestsOf(imageUri), imageBefore + 1 + 10);
        QCOMPARE(m_log.contains(QString("Image %1 taken from the cache (%2 bytes), nothing downloaded").arg(md5).arg(m_image.size())),
                 upgrade == 2);
    }
    QVERIFY(!m_window->firmwareChooser);
}

// On the chooser's road the index cannot be fetched: there is nothing to choose from.
void FirmwareMembersTest::chooserRoadWithoutAnIndexShowsNoChooser()
{
    const QString before = m_window->firmwareIndexUrl;
    m_window->firmwareIndexUrl = m_servers.nginxOrigin() + "/Korvane/firmware/no-such-index.json";
    m_window->upgradeRun.fromUpgradeMode = true;
    m_window->upgradeRun.device.name.clear();
    m_log.clear();
    ChosefirmwareWidget* const chooser = m_window->firmwareChooser;

    QJsonObject index;
    const QString path = onWorkerThread([&] { return m_window->InterMode(WorkFolders::tmpPath(), index); });
    m_window->firmwareIndexUrl = before;
    m_window->upgradeRun.fromUpgradeMode = false;

    QVERIFY(path.isEmpty());
    QCOMPARE(m_window->firmwareChooser, chooser);
    QCOMPARE(m_log.last(), QString("Get File Address Failed!"));
    QCOMPARE(requestsOf("/Korvane/firmware/no-such-index.json"), 1);
}

// With the device in its upgrade mode, the user names the model from the very index the
// upgrade fetched: the chooser asks the server nothing of its own.
void FirmwareMembersTest::chooserListsTheModelsOfTheFetchedIndex()
{
    const QString indexUri = "/Korvane/firmware/firmware-version-check-test.json";
    m_window->upgradeRun.fromUpgradeMode = true;
    m_window->upgradeRun.device.name.clear();
    m_log.clear();
    const int indexBefore = requestsOf(indexUri);

    QJsonObject index;
    QFuture<QString> upgrade = QtConcurrent::run([&] { return m_window->InterMode(WorkFolders::tmpPath(), index); });
    QVERIFY(QTest::qWaitFor([&] { return m_window->firmwareChooser && m_window->firmwareChooser->isVisible(); }, 30000));
    QStringList models;
    QPushButton* kv012 = nullptr;
    for (QPushButton* button : m_window->firmwareChooser->findChildren<QPushButton*>()) {
        models << button->text();
        if (button->text() == "Kv012")
            kv012 = button;
    }
    QCOMPARE(models, (QStringList{"Kv012", "Kv031"}));
    QVERIFY(kv012);
    kv012->click();
    if (!QTest::qWaitFor([&] { return upgrade.isFinished(); }, 60000))
        qFatal("the upgrade's server part never returned");
    QCoreApplication::processEvents();
    m_window->upgradeRun.fromUpgradeMode = false;

    QCOMPARE(upgrade.result(), WorkFolders::tmpPath() + "/tmp/dev.img");
    QCOMPARE(m_window->upgradeRun.device.name, QString("Kv012"));
    QVERIFY(m_log.contains("ChoseDev: Kv012"));
    QVERIFY(m_window->firmwareChooser->isHidden());
    QCOMPARE(requestsOf(indexUri), indexBefore + 1);
}

QTEST_MAIN(FirmwareMembersTest)
#include "tst_firmwaremembers.moc"
