// The multi-part image download (size probe, ten ranges, watch, merge) run on a
// worker thread as the upgrade does, against nginx and the fault-injecting server,
// and the digest check that stands between the download and the flash.
#include "firmware/filesizefetcher.h"
#include "firmware/md5check.h"
#include "firmware/multipartdownload.h"
#include "firmware/requestpolicy.h"
#include "common/languageutilities.h"
#include "imagedownloadrun.h"
#include "testlog.h"
#include "testservers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QJsonObject indexPublishing(const QByteArray& image)
{
    const QString md5 = QCryptographicHash::hash(image, QCryptographicHash::Md5).toHex();
    return QJsonObject{{"CurrentVersion", QJsonObject{{"Kv012", QJsonObject{{"md5", md5}}}}}};
}

} // namespace

class MultiPartDownloadTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void downloadsTenRangesAndMerges_data();
    void downloadsTenRangesAndMerges();
    void resumesAfterRandomDrops_data();
    void resumesAfterRandomDrops();
    void partFailingForGoodEndsTheDownload();
    void retryAfterIsHonoured_data();
    void retryAfterIsHonoured();
    void silentPartIsRetriedAndTheDownloadEnds();
    void emptyAddressFailsAtOnce();
    void serverIgnoringRangesGivesTheImageOverOneConnection_data();
    void serverIgnoringRangesGivesTheImageOverOneConnection();
    void requestsEachFailureCostsTheServer_data();
    void requestsEachFailureCostsTheServer();
    void serverSendsLittleMoreThanTheImage_data();
    void serverSendsLittleMoreThanTheImage();
    void unreachableServerFails();
    void noSizeWithinTwentySeconds();
    void corruptDownloadNeverPassesTheDigestCheck_data();
    void corruptDownloadNeverPassesTheDigestCheck();
    void mergeJoinsPartsInOrder_data();
    void mergeJoinsPartsInOrder();
    void percentageIsRounded_data();
    void percentageIsRounded();

private:
    ImageDownloadRun download(const QString& url, int retryDelayMs = 1000);
    QStringList partFiles() const;
    QStringList nginxRequestsFor(const QString& uri) const;

    TestServers m_servers;
    QTemporaryDir m_dir;
    QString m_target;
};

void MultiPartDownloadTest::initTestCase()
{
    const QString error = m_servers.startTrusted();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Status texts come from the English table.
    LanguageUtilities::instance()->initLanguage();
    LanguageUtilities::instance()->setLanguageString("en");
}

void MultiPartDownloadTest::init()
{
    const QString folder = m_dir.filePath(QString(QTest::currentTestFunction()) + "-" + QTest::currentDataTag());
    QDir().mkpath(folder);
    m_target = folder + "/dev.img";
}

ImageDownloadRun MultiPartDownloadTest::download(const QString& url, int retryDelayMs)
{
    MultiPartDownload downloader;
    downloader.m_downloadUrl = url;
    downloader.m_savePath = m_target;
    downloader.setPartRetryDelay(retryDelayMs);
    downloader.setProbeRetryDelay(retryDelayMs);
    return runImageDownload(downloader);
}

QStringList MultiPartDownloadTest::partFiles() const
{
    return QDir(QFileInfo(m_target).absolutePath()).entryList({"*packet_*"}, QDir::Files);
}

QStringList MultiPartDownloadTest::nginxRequestsFor(const QString& uri) const
{
    QStringList requests;
    for (const QString& line : m_servers.nginxRequests()) {
        if (line.endsWith(" " + uri))
            requests << line.section(' ', 0, 1);
    }
    return requests;
}

void MultiPartDownloadTest::downloadsTenRangesAndMerges_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QStringList>("ranges");

    QStringList million;
    for (int i = 0; i < 9; ++i)
        million << QString("bytes=%1-%2").arg(i * 100000).arg(i * 100000 + 99999);
    million << "bytes=900000-1000002";
    QTest::newRow("one million and three bytes") << qint64(1000003) << million;
    // Smaller than the part count: nine parts are empty and must not ask for the whole file.
    QTest::newRow("seven bytes") << qint64(7) << QStringList{"bytes=0-6"};
    QTest::newRow("three MiB and a bit") << qint64(3 * 1048576 + 5) << QStringList();
}

void MultiPartDownloadTest::downloadsTenRangesAndMerges()
{
    QFETCH(qint64, size);
    QFETCH(QStringList, ranges);
    const QString name = QString("image-%1.img").arg(size);
    const QByteArray image = m_servers.putRandomFile(name, size, quint32(size));

    const ImageDownloadRun outcome = download(m_servers.nginxOrigin() + "/" + name);

    QVERIFY(outcome.ok);
    QCOMPARE(readAll(m_target), image);
    QVERIFY(partFiles().isEmpty());
    const QString url = m_servers.nginxOrigin() + "/" + name;
    QCOMPARE(outcome.log, (QStringList{"Begin To Downloader Json: " + url, "Wait Servier Return File Size...",
                                       "AllDownloadFileSize: " + QString::number(size), "Begin Download now...",
                                       "Now merge Files...", "merge Files Success"}));

    QStringList requests = nginxRequestsFor("/" + name);
    QVERIFY2(requests.removeAll("206 bytes=0-0") == 1, "one size probe for the first byte only");
    for (QString& request : requests) {
        QVERIFY2(request.startsWith("206 "), qPrintable(request));
        request.remove(0, 4);
    }
    if (!ranges.isEmpty()) {
        requests.sort();
        ranges.sort();
        QCOMPARE(requests, ranges);
    } else {
        QCOMPARE(requests.size(), 10);
    }

    const QString whole = QString::number(size / 1048576);
    const QStringList downloading = outcome.statuses.filter("CurrentStatus: Downloading...");
    QVERIFY(!downloading.isEmpty());
    QCOMPARE(downloading.last(), "CurrentStatus: Downloading..." + whole + " / " + whole + " MB/S");
    QCOMPARE(outcome.percentages.last(), 100);
    QCOMPARE(outcome.statuses.first(), QString("CurrentStatus: Preparing download task..."));
    QCOMPARE(outcome.statuses.mid(outcome.statuses.size() - 3),
             (QStringList{"CurrentStatus: Download Complete - Please Wait", "CurrentStatus: Merging Files...",
                          "CurrentStatus: Download Completed"}));
}

void MultiPartDownloadTest::resumesAfterRandomDrops_data()
{
    QTest::addColumn<int>("seed");
    QTest::newRow("seed 1") << 1;
    QTest::newRow("seed 2") << 2;
    QTest::newRow("seed 3") << 3;
}

void MultiPartDownloadTest::resumesAfterRandomDrops()
{
    QFETCH(int, seed);
    const QByteArray image = m_servers.putRandomFile("dropped.img", 2000000 + seed, quint32(seed));
    // The probe and then every range request are cut at random points, 25 times in all.
    const QString url = QString("/dropped.img?drop=25&seed=%1").arg(seed);
    const ImageDownloadRun outcome = download(m_servers.faultOrigin() + url, 50);

    QVERIFY(outcome.ok);
    // The probe needs only the headers; each of the 24 cut ranges was asked for once more.
    QCOMPARE(m_servers.faultHits(url), 1 + 10 + 24);
    TestLog digestLog;
    QVERIFY(checkImageMd5(m_target, indexPublishing(image), "Kv012", digestLog.sink()));
    QCOMPARE(digestLog.lines().last(), QString("File MD5 verified successfully."));
    QVERIFY(partFiles().isEmpty());
}

void MultiPartDownloadTest::partFailingForGoodEndsTheDownload()
{
    m_servers.putRandomFile("refused.img", 50000, 9);
    // The size probe is answered, every part after it gets 503.
    const QString url = "/refused.img?failafter=1";
    const ImageDownloadRun outcome = download(m_servers.faultOrigin() + url, 10);

    QVERIFY(!outcome.ok);
    QCOMPARE(outcome.log.at(outcome.log.size() - 2),
             "Image download failed: HTTP 503 Service Unavailable (" + m_servers.faultOrigin() + url + ")");
    QVERIFY2(QRegularExpression("^Download of dev\\.imgpacket_\\d failed for good!$")
                 .match(outcome.log.last())
                 .hasMatch(),
             qPrintable(outcome.log.last()));
    QCOMPARE(outcome.statuses.last(), QString("CurrentStatus: Error Occurred While Downloading File!"));
    QVERIFY(partFiles().isEmpty());
    QVERIFY(!QFile::exists(m_target));
    // The ten parts share one budget of retries: it was used up (a retry booked by another
    // part when the last one failed is never sent), and never exceeded.
    QTest::qWait(200); // a request that should not come would come by now
    const int hits = m_servers.faultHits(url);
    QVERIFY2(hits >= 1 + 10 + MultiPartDownload::kPartRetryBudget - 9 && hits <= 1 + 10 + MultiPartDownload::kPartRetryBudget,
             qPrintable(QString::number(hits)));
}

void MultiPartDownloadTest::retryAfterIsHonoured_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<double>("leastWaitS"); // between two requests of one range
    QTest::addColumn<int>("requests");      // at most

    const int budget = MultiPartDownload::kPartRetryBudget;
    // The first two size probes are answered 503.
    QTest::newRow("probe, seconds") << "fail=2&retryafter=1" << true << 1.0 << 3 + 10;
    // An HTTP-date has whole seconds: 2 s ahead is more than 1 s ahead.
    QTest::newRow("probe, HTTP-date") << "fail=2&retryafterdate=2" << true << 1.0 << 3 + 10;
    // The probe is answered, then the first request of each of the ten parts.
    QTest::newRow("parts, seconds") << "failfrom=2&fail=10&retryafter=2" << true << 2.0 << 1 + 20;
    QTest::newRow("parts, HTTP-date") << "failfrom=2&fail=10&retryafterdate=3" << true << 2.0 << 1 + 20;
    // A server that is down for good and says when to come back: the budget ends it.
    QTest::newRow("parts for ever") << "failafter=1&retryafter=1" << false << 1.0 << 1 + 10 + budget;
}

// A server that asks for a pause (Retry-After, as seconds or as a date) gets none of the
// download's requests before it is over, measured in the server's own log.
void MultiPartDownloadTest::retryAfterIsHonoured()
{
    QFETCH(QString, query);
    QFETCH(bool, ok);
    QFETCH(double, leastWaitS);
    QFETCH(int, requests);
    const QByteArray image = m_servers.putRandomFile("paused.img", 300000, 16);
    const QString url = "/paused.img?" + query;
    const ImageDownloadRun outcome = download(m_servers.faultOrigin() + url, 10);

    QCOMPARE(outcome.ok, ok);
    if (ok)
        QCOMPARE(readAll(m_target), image);
    else
        QCOMPARE(outcome.log.at(outcome.log.size() - 2),
                 "Image download failed: HTTP 503 Service Unavailable (" + m_servers.faultOrigin() + url + ")");
    QTest::qWait(200); // a request that should not come would come by now
    QStringList ranges;
    for (const QString& line : m_servers.faultRequests().filter(url + " "))
        ranges << line.section(' ', 1);
    QVERIFY2(ranges.size() <= requests, qPrintable(ranges.join('\n')));
    ranges.removeDuplicates();
    int asked = 0;
    for (const QString& range : std::as_const(ranges)) {
        const QList<double> times = m_servers.faultRequestTimes(url, range);
        for (int i = 1; i < times.size(); ++i) {
            ++asked;
            QVERIFY2(times.at(i) - times.at(i - 1) >= leastWaitS,
                     qPrintable(QString("%1 asked again after %2 s").arg(range).arg(times.at(i) - times.at(i - 1))));
        }
    }
    QVERIFY2(asked > 0, "something was asked again");
}

void MultiPartDownloadTest::serverIgnoringRangesGivesTheImageOverOneConnection_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("requests"); // the Range headers the server saw, in order

    QTest::newRow("the size probe gets the whole file") << "norange=1" << "^bytes=0-0 -$";
    // The probe and the first download are cut; the resumption gets the whole file again.
    QTest::newRow("a resumption gets the whole file") << "norange=1&drop=2&seed=5" << "^bytes=0-0 - bytes=\\d+-$";
    // The probe is answered with a range, the parts are not: a proxy or another server on the
    // way. Parts stopped at the switch may not have reached the server.
    QTest::newRow("parts get the whole file") << "rangesfor=1" << "^bytes=0-0( bytes=\\d+-\\d+){1,10} -$";
}

void MultiPartDownloadTest::serverIgnoringRangesGivesTheImageOverOneConnection()
{
    QFETCH(QString, query);
    QFETCH(QString, requests);
    const QByteArray image = m_servers.putRandomFile("whole.img", 2 * 1048576 + 17, 13);
    const QString url = "/whole.img?" + query;
    const ImageDownloadRun outcome = download(m_servers.faultOrigin() + url, 10);

    QVERIFY(outcome.ok);
    QCOMPARE(readAll(m_target), image);
    TestLog digestLog;
    QVERIFY(checkImageMd5(m_target, indexPublishing(image), "Kv012", digestLog.sink()));
    QVERIFY(partFiles().isEmpty());
    QVERIFY(outcome.log.contains("The server ignores byte ranges: the image comes over one connection"));
    QCOMPARE(outcome.log.last(), QString("merge Files Success"));
    QCOMPARE(outcome.percentages.last(), 100);
    QCOMPARE(outcome.statuses.filter("CurrentStatus: Downloading...").last(),
             QString("CurrentStatus: Downloading...2 / 2 MB/S"));
    QCOMPARE(outcome.statuses.last(), QString("CurrentStatus: Download Completed"));

    QStringList seen;
    for (const QString& line : m_servers.faultRequests().filter(url + " "))
        seen << line.section(' ', 1);
    QVERIFY2(QRegularExpression(requests).match(seen.join(' ')).hasMatch(), qPrintable(seen.join(' ')));
}

void MultiPartDownloadTest::requestsEachFailureCostsTheServer_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QString>("cause");

    // Definite answers: asking again gets the same.
    QTest::newRow("404, an index naming a removed file") << "status=404" << 1 << "HTTP 404 Not Found";
    QTest::newRow("403") << "status=403" << 1 << "HTTP 403 Forbidden";
    QTest::newRow("410") << "status=410" << 1 << "HTTP 410 Gone";
    QTest::newRow("redirect refused")
        << "redirect=" + QString::fromLatin1(QUrl::toPercentEncoding("http://127.0.0.1:9/dev.img")) << 1
        << "redirect refused: ";
    // Anything else is asked again, a bounded number of times.
    QTest::newRow("503 for ever") << "status=503" << 1 + FileSizeFetcher::kMaxRetries
                                  << "HTTP 503 Service Unavailable";
    // The server asks for a pause that outlasts the wait for the size: nobody would hear the
    // answer of a second probe.
    QTest::newRow("503, back after the wait") << "status=503&retryafter=30" << 1 << "HTTP 503 Service Unavailable";
}

void MultiPartDownloadTest::requestsEachFailureCostsTheServer()
{
    QFETCH(QString, query);
    QFETCH(int, requests);
    QFETCH(QString, cause);
    m_servers.putRandomFile("costly.img", 100000, 14);
    const QString url = "/costly.img?" + query;
    const ImageDownloadRun outcome = download(m_servers.faultOrigin() + url, 10);

    QVERIFY(!outcome.ok);
    QVERIFY2(outcome.log.last().startsWith("Image size request failed: " + cause), qPrintable(outcome.log.last()));
    QVERIFY(!outcome.log.contains("wait server return timeout!"));
    QTest::qWait(200); // a request that should not come would come by now
    QCOMPARE(m_servers.faultHits(url), requests);
}

void MultiPartDownloadTest::serverSendsLittleMoreThanTheImage_data()
{
    QTest::addColumn<bool>("http2");
    QTest::newRow("HTTP/1.1") << false;
    QTest::newRow("HTTP/2") << true;
}

// Counted by nginx: what it sent for one whole download, headers included.
void MultiPartDownloadTest::serverSendsLittleMoreThanTheImage()
{
    QFETCH(bool, http2);
    const qint64 size = 4 * 1048576 + 3;
    const QByteArray image = m_servers.putRandomFile("counted.img", size, 15);
    const QString uri = QString("/counted.img?http2=%1").arg(http2);
    const ImageDownloadRun outcome = download((http2 ? m_servers.nginxOrigin() : m_servers.http1Origin()) + uri);

    QVERIFY(outcome.ok);
    QCOMPARE(readAll(m_target), image);
    // nginx writes its log line once the request is over; the probe's may come last.
    QTest::qWait(300);
    const qint64 sent = m_servers.nginxBytesSent(uri);
    QVERIFY2(sent >= size && sent <= size + 8192, qPrintable(QString::number(sent - size) + " bytes more"));
}

void MultiPartDownloadTest::emptyAddressFailsAtOnce()
{
    const ImageDownloadRun outcome = download(QString());
    QVERIFY(!outcome.ok);
    QCOMPARE(outcome.log, (QStringList{"Begin To Downloader Json: ", "ERR: Json url is null"}));
    QCOMPARE(outcome.statuses.last(), QString("CurrentStatus: Error 1"));
}

void MultiPartDownloadTest::unreachableServerFails()
{
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    const QString url = QString("https://127.0.0.1:%1/dev.img").arg(port);
    const ImageDownloadRun outcome = download(url, 10);
    QVERIFY(!outcome.ok);
    // Refused at every try, which is no time-out.
    QCOMPARE(outcome.log.last(), QString("Image size request failed: connection refused by 127.0.0.1:%1 (%2)").arg(port).arg(url));
    QVERIFY(!outcome.log.contains("wait server return timeout!"));
    QCOMPARE(outcome.statuses.last(), QString("CurrentStatus: Error Occurred While Downloading File!"));
    QVERIFY(partFiles().isEmpty());
}

void MultiPartDownloadTest::noSizeWithinTwentySeconds()
{
    m_servers.putRandomFile("silent.img", 1000, 10);
    const QString url = "/silent.img?silent=60";
    const ImageDownloadRun outcome = download(m_servers.faultOrigin() + url);
    QVERIFY(!outcome.ok);
    QCOMPARE(outcome.log.last(), QString("wait server return timeout!"));
    QCOMPARE(outcome.statuses.last(), QString("CurrentStatus: Waiting for server response..."));
    QVERIFY(partFiles().isEmpty());
    QCOMPARE(m_servers.faultHits(url), 1);
}

void MultiPartDownloadTest::corruptDownloadNeverPassesTheDigestCheck_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("published"); // false: the server's image is not the published one

    QTest::newRow("Content-Range starts elsewhere") << "?badrange=1" << true;
    QTest::newRow("image differs from the index") << "" << false;
}

void MultiPartDownloadTest::corruptDownloadNeverPassesTheDigestCheck()
{
    QFETCH(QString, query);
    QFETCH(bool, published);
    const QByteArray image = m_servers.putRandomFile("corrupt.img", 400000, 11);
    const QByteArray other = QByteArray(image).replace(200000, 1, "\x5a");
    const QJsonObject index = indexPublishing(published ? image : other);

    const ImageDownloadRun outcome = download(m_servers.faultOrigin() + "/corrupt.img" + query, 10);
    TestLog digestLog;
    const bool passes = checkImageMd5(outcome.ok ? m_target : QString(), index, "Kv012", digestLog.sink());
    QVERIFY(!passes);
    QVERIFY(partFiles().isEmpty());
}

// One part's connection falls silent for good (the first request after the probe): the
// part fails at the stall limit, resumes, and the download still ends, complete.
void MultiPartDownloadTest::silentPartIsRetriedAndTheDownloadEnds()
{
    const QByteArray image = m_servers.putRandomFile("silent.img", 400000, 21);
    RequestPolicy::setStallTimeoutMs(1000);
    const ImageDownloadRun outcome = download(m_servers.faultOrigin() + "/silent.img?stall=60&times=2", 10);
    RequestPolicy::setStallTimeoutMs(30000);

    QVERIFY(outcome.ok);
    QCOMPARE(readAll(m_target), image);
    QVERIFY(partFiles().isEmpty());
    QCOMPARE(m_servers.faultHits("/silent.img?stall=60&times=2"), 1 + 10 + 1);
}

void MultiPartDownloadTest::mergeJoinsPartsInOrder_data()
{
    QTest::addColumn<bool>("missingSecondPart");
    QTest::addColumn<bool>("targetWritable");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QList<int>>("partsLeft");

    // Parts of 1 MiB + 1, 3 and 2 bytes: the copy goes block by block.
    QTest::newRow("all parts") << false << true << true << QList<int>{};
    QTest::newRow("second part unreadable") << true << true << false << QList<int>{2};
    QTest::newRow("target unwritable") << false << false << false << QList<int>{0, 1, 2};
}

void MultiPartDownloadTest::mergeJoinsPartsInOrder()
{
    QFETCH(bool, missingSecondPart);
    QFETCH(bool, targetWritable);
    QFETCH(bool, ok);

    const QString folder = QFileInfo(m_target).absolutePath();
    const QList<QByteArray> contents{QByteArray(1048577, 'a'), "bcd", "ef"};
    QStringList paths;
    for (int i = 0; i < contents.size(); ++i) {
        paths << QString("%1/dev.imgpacket_%2").arg(folder).arg(i);
        if (i == 1 && missingSecondPart)
            continue;
        QFile part(paths.last());
        QVERIFY(part.open(QIODevice::WriteOnly));
        part.write(contents.at(i));
    }
    const QString target = targetWritable ? m_target : folder + "/no/such/dev.img";

    QCOMPARE(MultiPartDownload::mergeExeFiles(paths, target), ok);
    // A joined part is gone at once, so the join never needs the image's room twice.
    QList<int> left;
    for (int i = 0; i < paths.size(); ++i) {
        if (QFile::exists(paths.at(i)))
            left << i;
    }
    QTEST(left, "partsLeft");
    if (!targetWritable)
        return;
    // An unreadable part leaves what was joined before it.
    QCOMPARE(readAll(target), missingSecondPart ? contents.at(0) : contents.join());
}

void MultiPartDownloadTest::percentageIsRounded_data()
{
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("percent");

    QTest::newRow("99.4") << qint64(994) << qint64(1000) << 99;
    QTest::newRow("99.5") << qint64(995) << qint64(1000) << 100;
    QTest::newRow("0.5") << qint64(1) << qint64(200) << 1;
    QTest::newRow("nothing") << qint64(0) << qint64(7) << 0;
    QTest::newRow("beyond 32 bits") << qint64(3) << qint64(4) * 1000000000 << 0;
    QTest::newRow("all of a large image") << qint64(4000000000) << qint64(4000000000) << 100;
}

void MultiPartDownloadTest::percentageIsRounded()
{
    QFETCH(qint64, done);
    QFETCH(qint64, size);
    QFETCH(int, percent);
    QCOMPARE(MultiPartDownload::percentOf(done, size), percent);
}

QTEST_GUILESS_MAIN(MultiPartDownloadTest)
#include "tst_multipartdownload.moc"
