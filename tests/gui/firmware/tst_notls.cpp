// Without a TLS backend nothing may hang or pretend to succeed: the part downloader
// fails at once without sending, the image download and the index download fail, at once
// and saying why.
#include "firmware/filedownloader.h"
#include "firmware/filedownloaderhttp.h"
#include "firmware/multipartdownload.h"
#include "firmware/tlssetup.h"
#include "testlog.h"
#include "testservers.h"

#include <QDir>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QtConcurrent>
#include <QtTest>

class NoTlsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void startupReportSaysSo();
    void partFailsAtOnceWithoutSending();
    void imageDownloadFails();
    void indexDownloadFails();

private:
    TestServers m_servers;
    QTemporaryDir m_dir;
};

void NoTlsTest::initTestCase()
{
    // Qt loads its TLS backend as a plugin on first use; with no plugin folder there is none.
    QCoreApplication::setLibraryPaths({m_dir.path()});
    // This guards the premise. If a TLS backend were still found, every test below would prove
    // nothing.
    QVERIFY(!QSslSocket::supportsSsl());
    const QString error = m_servers.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    m_servers.putRandomFile("image.bin", 5000, 1);
    // Trust points at the servers' CA file, yet with no backend trustCertificatesFromEnvironment
    // must still load none.
    qputenv("SSL_CERT_FILE", m_servers.caFile().toLocal8Bit());
}

void NoTlsTest::startupReportSaysSo()
{
    // QTest fails this test if the critical message is never logged, so reportSupport must emit
    // it.
    QTest::ignoreMessage(QtCriticalMsg, "SSL is not supported!");
    TlsSetup::reportSupport();
    QCOMPARE(TlsSetup::trustCertificatesFromEnvironment(), 0);
}

void NoTlsTest::partFailsAtOnceWithoutSending()
{
    const QString url = "/image.bin?row=part";
    FileDownloader part(QUrl(m_servers.faultOrigin() + url), m_dir.filePath("part"));
    part.m_rangeEnd = 1000;
    part.start();
    // The failure is already decided when start() returns: no event loop runs between the two
    // lines.
    QVERIFY(part.hasFailedForGood());
    QCOMPARE(part.m_state, int(FileDownloader::Failed));
    // The wait gives a request that was sent anyway time to reach the server before the hits are
    // counted.
    QTest::qWait(200);
    QCOMPARE(m_servers.faultHits(url), 0);
    QVERIFY(!QFile::exists(m_dir.filePath("part")));
}

void NoTlsTest::imageDownloadFails()
{
    MultiPartDownload download;
    download.m_downloadUrl = m_servers.faultOrigin() + "/image.bin?row=image";
    download.m_savePath = m_dir.filePath("dev.img");
    TestLog log;
    // run blocks, so it goes on a worker thread while qWaitFor keeps the main event loop turning,
    // with a cap of 60 s.
    QFuture<bool> future = QtConcurrent::run([&] { return download.run(10, log.sink()); });
    QVERIFY(QTest::qWaitFor([&] { return future.isFinished(); }, 60000));
    QVERIFY(!future.result());
    QCOMPARE(log.lines().last(), "Image size request failed: no TLS support, nothing can be downloaded ("
                                     + download.m_downloadUrl + ")");
    QTest::qWait(200);
    QCOMPARE(m_servers.faultHits("/image.bin?row=image"), 0);
    // Neither the image nor any part file (dev.img*) may be left behind.
    QCOMPARE(QDir(m_dir.path()).entryList({"dev.img*"}), QStringList());
}

void NoTlsTest::indexDownloadFails()
{
    TestLog log;
    FileDownloaderHTTP downloader(nullptr, log.sink());
    const QString path = m_dir.filePath("dev.jn");
    const quint64 request = downloader.startDownload(m_servers.nginxOrigin() + "/index.json", path);
    // The index download ends asynchronously, so the last log line is polled for up to 10 s.
    QTRY_VERIFY_WITH_TIMEOUT(log.lines().last().startsWith("Download finished with error:"), 10000);
    QVERIFY(!downloader.downloadFinished(request));
    QVERIFY(!QFile::exists(path));
}

QTEST_GUILESS_MAIN(NoTlsTest)
#include "tst_notls.moc"
