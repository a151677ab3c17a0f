// One byte range of an image (FileDownloader) and the size probe (FileSizeFetcher),
// against nginx and the fault-injecting server.
#include "firmware/filedownloader.h"
#include "firmware/filesizefetcher.h"
#include "firmware/requestpolicy.h"
#include "testservers.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Size of the random file served as image.bin. Rows and ranges are built from it; for example, the
// last-byte row expects "bytes=299999-299999".
constexpr qint64 kImageSize = 300000;

// When the file cannot be opened this returns an empty array, so a part file that was never
// created compares the same as an empty one. The "nothing was written" checks rely on that.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Seeds the part file with bytes that count as already downloaded. QVERIFY and QCOMPARE return
// from this helper only: the test's failure is recorded and the caller carries on.
void writeAll(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

} // namespace

// The tests drive FileDownloader and FileSizeFetcher directly. They set m_rangeStart and
// m_rangeEnd before start() and read m_state, m_fileSize and m_currentPackDownloadSize afterwards.
// init() gives every test function and data row its own empty part file.
class RangedDownloadTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void requestsAndResumes_data();
    void requestsAndResumes();
    void completePartSendsNothing();
    void rangeNotSatisfiableCountsAsFinished();
    void resumesAfterDrops_data();
    void resumesAfterDrops();
    void retriesTwentyTimesThenFailsForGood();
    void answerOfAnotherRangeIsNeverWritten_data();
    void answerOfAnotherRangeIsNeverWritten();
    void pauseAndResumeContinueFromDisk();
    void probeReadsContentLengthOnce();
    void probeIgnoresLengthOfErrorAnswers();
    void probeAsksForTheFirstByteOnly_data();
    void probeAsksForTheFirstByteOnly();
    void definiteAnswersAreNeverAskedAgain_data();
    void definiteAnswersAreNeverAskedAgain();
    void probeRetriesABoundedNumberOfTimes();
    void wholeFileStartsOverWhenTheServerCannotResume();
    void silentPartResumesAfterTheStallLimit();
    void probeSilentBeforeTheHeadersIsAskedAgain();
    void redirectToHttpsIsFollowed();
    void redirectThatCannotBeFollowedEndsAtOnce_data();
    void redirectThatCannotBeFollowedEndsAtOnce();

private:
    // Runs the part until it finishes or fails for good.
    bool runPart(FileDownloader& part);
    // A size probe ("/image.bin?row=probe&" + query) and a part ("/image.bin?row=part&" +
    // query) against the fault server, each run until it has failed for good; their causes.
    void failProbeAndPart(const QString& query, QString& probeCause, QString& partCause);
    // Returns the lines of nginx's request log that end in " " + uri. As the expected strings
    // show, each line reads "status Range uri", with "-" when no Range header was sent.
    QStringList nginxRequestsFor(const QString& uri) const;

    // Started once in initTestCase and shared by all tests, so every URI carries a row or query of
    // its own to keep hit counts and log lines apart.
    TestServers m_servers;
    // Lives for the whole test case; every part file is created inside it.
    QTemporaryDir m_dir;
    // The bytes put on the servers as image.bin; every content check compares a slice of it.
    QByteArray m_image;
    // Set afresh by init() for each test function and data row.
    QString m_partPath;
};

namespace {

// Builds a fault-server query that asks for a redirect to url. The target is percent-encoded so
// its own "?" and "&" stay inside the one parameter and do not split the outer query.
QString redirectTo(const QString& url)
{
    return "redirect=" + QString::fromLatin1(QUrl::toPercentEncoding(url));
}

// Shortens the stall limit for one test.
struct StallLimit {
    // Every request made while this object lives uses the shorter stall limit.
    explicit StallLimit(int milliseconds) { RequestPolicy::setStallTimeoutMs(milliseconds); }
    // Puts back 30000 ms when the test returns. This also happens on an early return from a failed
    // check, so the following tests keep the normal limit.
    ~StallLimit() { RequestPolicy::setStallTimeoutMs(30000); }
};

} // namespace

// Runs once before all tests. If the servers fail to start, the whole case stops here and reports
// the returned error text.
void RangedDownloadTest::initTestCase()
{
    const QString error = m_servers.startTrusted();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    m_image = m_servers.putRandomFile("image.bin", kImageSize, 7);
}

// Builds a file name per function and data row, such as "part-requestsAndResumes-fresh_part". The
// file is removed so that bytes left from an earlier run are not taken for a partial download to
// resume.
void RangedDownloadTest::init()
{
    m_partPath = m_dir.filePath(QString("part-%1-%2").arg(QTest::currentTestFunction(), QTest::currentDataTag())
                                    .replace(' ', '_'));
    QFile::remove(m_partPath);
}

// Returns true once the part has finished or failed for good, and false only when 60 s pass first.
// Callers therefore still check which of the two happened.
bool RangedDownloadTest::runPart(FileDownloader& part)
{
    part.start();
    return QTest::qWaitFor(
        [&] { return part.m_state == FileDownloader::Finished || part.hasFailedForGood(); }, 60000);
}

// Runs the probe first, then the part, against the same fault query. Each is expected to end with
// no size or an empty file. The row=probe and row=part prefixes keep their server hit counts
// apart.
void RangedDownloadTest::failProbeAndPart(const QString& query, QString& probeCause, QString& partCause)
{
    FileSizeFetcher probe(QUrl(m_servers.faultOrigin() + "/image.bin?row=probe&" + query));
    probe.setRetryDelay(10);
    probe.fetchFileSize();
    // On failure this returns from the helper only, which is why both callers check
    // QTest::currentTestFailed() before going on.
    QTRY_VERIFY_WITH_TIMEOUT(probe.hasGivenUp(), 10000);
    QCOMPARE(probe.m_fileSize, qint64(0));
    probeCause = probe.lastFailure().cause();

    FileDownloader part(QUrl(m_servers.faultOrigin() + "/image.bin?row=part&" + query), m_partPath);
    // The range end is exclusive, as requestsAndResumes shows: 0..1000 asks for bytes 0-999.
    part.m_rangeStart = 0;
    part.m_rangeEnd = 1000;
    part.setRetryDelay(10);
    QVERIFY(runPart(part));
    QVERIFY(part.hasFailedForGood());
    QVERIFY(readAll(m_partPath).isEmpty());
    partCause = part.lastFailure().cause();
}

QStringList RangedDownloadTest::nginxRequestsFor(const QString& uri) const
{
    QStringList lines;
    for (const QString& line : m_servers.nginxRequests()) {
        // The leading blank keeps a uri from matching the tail of a longer path that merely ends
        // in the same text.
        if (line.endsWith(" " + uri))
            lines << line;
    }
    return lines;
}

// rangeEnd 0 stands for the whole file. bytesOnDisk bytes from the range start are written before
// the run, so a non-zero value makes the part resume.
void RangedDownloadTest::requestsAndResumes_data()
{
    QTest::addColumn<qint64>("rangeStart");
    QTest::addColumn<qint64>("rangeEnd");
    QTest::addColumn<int>("bytesOnDisk");
    QTest::addColumn<QString>("request"); // nginx's log: status and Range

    // The exclusive end 3000 becomes the inclusive header bound 2999.
    QTest::newRow("fresh part") << qint64(1000) << qint64(3000) << 0 << "206 bytes=1000-2999";
    // With 500 bytes already on disk, the request starts at 1000 + 500 = 1500.
    QTest::newRow("part resumes") << qint64(1000) << qint64(3000) << 500 << "206 bytes=1500-2999";
    QTest::newRow("last byte of the file") << kImageSize - 1 << kImageSize << 0
                                           << QString("206 bytes=%1-%1").arg(kImageSize - 1);
    // A whole file with nothing on disk is fetched with no Range header at all, so nginx logs 200
    // and "-".
    QTest::newRow("whole file") << qint64(0) << qint64(0) << 0 << "200 -";
    // A whole-file resume asks for an open-ended range from the bytes on disk.
    QTest::newRow("whole file resumes") << qint64(0) << qint64(0) << 700 << "206 bytes=700-";
}

void RangedDownloadTest::requestsAndResumes()
{
    QFETCH(qint64, rangeStart);
    QFETCH(qint64, rangeEnd);
    QFETCH(int, bytesOnDisk);
    QFETCH(QString, request);

    // Turns the "whole file" marker into the real end. For "whole file resumes", 700 bytes are
    // seeded and the finished file must hold all 300000.
    const qint64 end = rangeEnd > 0 ? rangeEnd : kImageSize;
    writeAll(m_partPath, m_image.mid(rangeStart, bytesOnDisk));
    // Each row gets its own uri, with blanks turned into dashes, so its single request can be
    // found in nginx's shared log.
    const QString uri = QString("/image.bin?row=%1").arg(QTest::currentDataTag()).replace(' ', '-');
    FileDownloader part(QUrl(m_servers.nginxOrigin() + uri), m_partPath);
    part.m_rangeStart = rangeStart;
    part.m_rangeEnd = rangeEnd;
    QVERIFY(runPart(part));

    QCOMPARE(part.m_state, int(FileDownloader::Finished));
    QCOMPARE(readAll(m_partPath), m_image.mid(rangeStart, end - rangeStart));
    // Exactly one logged request: a part fetches its remaining bytes in one answer.
    QCOMPARE(nginxRequestsFor(uri), QStringList{request + " " + uri});
    // The pack size covers the whole range, bytes already on disk included. For "part resumes"
    // that is 3000 - 1000 = 2000, not 1500.
    QCOMPARE(part.m_currentPackDownloadSize, end - rangeStart);
    QCOMPARE(part.m_totalSize, kImageSize);
}

// The file already holds all 1000 bytes of the range, so start() finishes at once without a
// request. The 200 ms wait gives any request time to reach nginx's log before the log is checked.
void RangedDownloadTest::completePartSendsNothing()
{
    writeAll(m_partPath, m_image.mid(2000, 1000));
    FileDownloader part(QUrl(m_servers.nginxOrigin() + "/image.bin?row=complete"), m_partPath);
    part.m_rangeStart = 2000;
    part.m_rangeEnd = 3000;
    part.start();
    QCOMPARE(part.m_state, int(FileDownloader::Finished));
    QCOMPARE(part.m_currentPackDownloadSize, qint64(1000));
    QTest::qWait(200);
    QVERIFY(nginxRequestsFor("/image.bin?row=complete").isEmpty());
}

// A range that begins at the file's end gets 416 from nginx. This counts as finished after one
// request, logged as "bytes=300000-300099", with no retry.
void RangedDownloadTest::rangeNotSatisfiableCountsAsFinished()
{
    FileDownloader part(QUrl(m_servers.nginxOrigin() + "/image.bin?row=416"), m_partPath);
    part.m_rangeStart = kImageSize;
    part.m_rangeEnd = kImageSize + 100;
    part.setRetryDelay(10);
    QVERIFY(runPart(part));
    QCOMPARE(part.m_state, int(FileDownloader::Finished));
    QTest::qWait(200);
    QCOMPARE(nginxRequestsFor("/image.bin?row=416"),
             QStringList{QString("416 bytes=%1-%2 /image.bin?row=416").arg(kImageSize).arg(kImageSize + 99)});
}

// requests is the number of hits the fault server must count for the url, retries included.
void RangedDownloadTest::resumesAfterDrops_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("requests");

    QTest::newRow("connection lost mid-body") << "drop=4&seed=11" << 5;
    QTest::newRow("503 answers") << "fail=3" << 4;
    // Without a length the body ends at the closed connection, which looks like success.
    QTest::newRow("short body without length") << "drop=2&seed=12&nolength=1" << 3;
}

// The part covers 10000..250000, which is 240000 bytes. The whole file must match, so no resumed
// request may repeat or skip bytes. A retry delay of 10 ms keeps the run short.
void RangedDownloadTest::resumesAfterDrops()
{
    QFETCH(QString, query);
    QFETCH(int, requests);
    const QString url = "/image.bin?" + query;
    FileDownloader part(QUrl(m_servers.faultOrigin() + url), m_partPath);
    part.m_rangeStart = 10000;
    part.m_rangeEnd = 250000;
    part.setRetryDelay(10);
    QVERIFY(runPart(part));

    QCOMPARE(part.m_state, int(FileDownloader::Finished));
    QCOMPARE(readAll(m_partPath), m_image.mid(10000, 240000));
    QCOMPARE(m_servers.faultHits(url), requests);
}

// The server keeps failing. Its 21 hits are the first request plus 20 retries. The state is read
// again after a 300 ms wait to show that nothing restarts the part once it has failed for good.
void RangedDownloadTest::retriesTwentyTimesThenFailsForGood()
{
    const QString url = "/image.bin?fail=1000";
    FileDownloader part(QUrl(m_servers.faultOrigin() + url), m_partPath);
    part.m_rangeStart = 0;
    part.m_rangeEnd = 1000;
    part.setRetryDelay(10);
    QVERIFY(runPart(part));

    QVERIFY(part.hasFailedForGood());
    QCOMPARE(part.m_state, int(FileDownloader::Failed));
    QTest::qWait(300);
    QCOMPARE(m_servers.faultHits(url), 21);
    QCOMPARE(part.m_state, int(FileDownloader::Failed));
}

// Two ways an answer can carry bytes other than those asked for.
void RangedDownloadTest::answerOfAnotherRangeIsNeverWritten_data()
{
    QTest::addColumn<QString>("query");
    QTest::newRow("server ignores Range") << "norange=1";
    QTest::newRow("Content-Range starts elsewhere") << "badrange=1";
}

// Such an answer is final: nothing reaches the file, and the server sees one request with no
// retry.
void RangedDownloadTest::answerOfAnotherRangeIsNeverWritten()
{
    QFETCH(QString, query);
    const QString url = "/image.bin?" + query;
    FileDownloader part(QUrl(m_servers.faultOrigin() + url), m_partPath);
    part.m_rangeStart = 5000;
    part.m_rangeEnd = 9000;
    part.setRetryDelay(10);
    QVERIFY(runPart(part));

    QVERIFY(part.hasFailedForGood());
    QVERIFY(readAll(m_partPath).isEmpty());
    QCOMPARE(m_servers.faultHits(url), 1);
}

// Pausing keeps the 10 bytes already on disk. The expected log shows the resumed request starting
// at 1010 instead of 1000.
void RangedDownloadTest::pauseAndResumeContinueFromDisk()
{
    const QString url = "/image.bin?pause=30&times=1";
    FileDownloader part(QUrl(m_servers.faultOrigin() + url), m_partPath);
    part.m_rangeStart = 1000;
    part.m_rangeEnd = 200000;
    part.start();
    // The server sends 10 bytes, then holds the rest back.
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(m_partPath).size(), qint64(10), 10000);
    // PauseOrResume switches the state at once, as the checks that follow each call show.
    part.PauseOrResume();
    QCOMPARE(part.m_state, int(FileDownloader::Paused));
    part.PauseOrResume();
    QCOMPARE(part.m_state, int(FileDownloader::Downloading));
    QTRY_COMPARE_WITH_TIMEOUT(part.m_state, int(FileDownloader::Finished), 60000);

    QCOMPARE(readAll(m_partPath), m_image.mid(1000, 199000));
    const QStringList requests = m_servers.faultRequests().filter(url + " ");
    QCOMPARE(requests, (QStringList{url + " bytes=1000-199999", url + " bytes=1010-199999"}));
}

// After the size arrives, a 300 ms wait with still one nginx log line shows that the probe sends
// no further request.
void RangedDownloadTest::probeReadsContentLengthOnce()
{
    FileSizeFetcher probe(QUrl(m_servers.nginxOrigin() + "/image.bin?row=probe"));
    probe.fetchFileSize();
    QTRY_COMPARE_WITH_TIMEOUT(probe.m_fileSize, kImageSize, 10000);
    QTest::qWait(300);
    QCOMPARE(nginxRequestsFor("/image.bin?row=probe").size(), 1);
    QVERIFY(!probe.hasGivenUp());
}

void RangedDownloadTest::probeIgnoresLengthOfErrorAnswers()
{
    // The 503 answers carry a Content-Length of their own, which is not the image's.
    const QString url = "/image.bin?fail=2&row=probe";
    FileSizeFetcher probe(QUrl(m_servers.faultOrigin() + url));
    probe.fetchFileSize();
    // Waiting for any size and then comparing it exactly makes a length taken from a 503 answer
    // fail the test rather than be waited past.
    QTRY_VERIFY_WITH_TIMEOUT(probe.m_fileSize > 0, 10000);
    QCOMPARE(probe.m_fileSize, kImageSize);
    // Three hits: two 503 answers, then the one that gives the size.
    QCOMPARE(m_servers.faultHits(url), 3);
}

// size 0 means the probe ends with no size and gives up. acceptsRanges is what the probe reports
// after its one request.
void RangedDownloadTest::probeAsksForTheFirstByteOnly_data()
{
    QTest::addColumn<QString>("url"); // below an origin; "nginx:" for nginx, else the fault server
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("acceptsRanges");

    QTest::newRow("nginx") << "nginx:/image.bin?row=first-byte" << kImageSize << true;
    QTest::newRow("range without length") << "/image.bin?nolength=1" << kImageSize << true;
    QTest::newRow("server ignores Range") << "/image.bin?norange=1&row=probe" << kImageSize << false;
    // The same answer would come again: one request, no size.
    QTest::newRow("neither range nor length") << "/image.bin?norange=1&nolength=1" << qint64(0) << false;
}

// Every row expects a single request for byte 0 only, whether or not a size comes back.
void RangedDownloadTest::probeAsksForTheFirstByteOnly()
{
    QFETCH(QString, url);
    QFETCH(qint64, size);
    QFETCH(bool, acceptsRanges);
    const bool nginx = url.startsWith("nginx:");
    // Strips the six-character "nginx:" prefix to get the uri below the nginx origin.
    const QString uri = nginx ? url.mid(6) : url;
    FileSizeFetcher probe(QUrl((nginx ? m_servers.nginxOrigin() : m_servers.faultOrigin()) + uri));
    probe.setRetryDelay(10);
    probe.fetchFileSize();
    // Waits for either outcome, since the last row never gets a size.
    QTRY_VERIFY_WITH_TIMEOUT(probe.m_fileSize > 0 || probe.hasGivenUp(), 10000);
    QCOMPARE(probe.m_fileSize, size);
    QCOMPARE(probe.acceptsRanges(), acceptsRanges);
    // The probe gives up exactly in the rows where it found no size.
    QCOMPARE(probe.hasGivenUp(), size == 0);
    QTest::qWait(300);
    if (nginx) {
        QCOMPARE(nginxRequestsFor(uri), QStringList{"206 bytes=0-0 " + uri});
    } else {
        QCOMPARE(m_servers.faultRequests().filter(uri + " "), QStringList{uri + " bytes=0-0"});
    }
}

// The causes are prefixes of the reported cause. The refused-redirect cause names the fault
// server's origin.
void RangedDownloadTest::definiteAnswersAreNeverAskedAgain_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("cause");

    QTest::newRow("404") << "status=404" << "HTTP 404 Not Found";
    QTest::newRow("403") << "status=403" << "HTTP 403 Forbidden";
    QTest::newRow("410") << "status=410" << "HTTP 410 Gone";
    QTest::newRow("refused redirect") << redirectTo("http://127.0.0.1:9/image.bin")
                                      << "redirect refused: " + m_servers.faultOrigin();
}

// One request each, for the probe and for a part alike, counted by the server.
void RangedDownloadTest::definiteAnswersAreNeverAskedAgain()
{
    QFETCH(QString, query);
    QFETCH(QString, cause);
    QString probeCause, partCause;
    failProbeAndPart(query, probeCause, partCause);
    // A failed check inside the helper returns only from there. Going on would compare empty
    // causes and add misleading failures.
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(probeCause.startsWith(cause), qPrintable(probeCause));
    QVERIFY2(partCause.startsWith(cause), qPrintable(partCause));

    QTest::qWait(300); // a request that should not come would come by now
    QCOMPARE(m_servers.faultHits("/image.bin?row=probe&" + query), 1);
    QCOMPARE(m_servers.faultHits("/image.bin?row=part&" + query), 1);
}

// A 503 that never ends is asked 1 + kMaxRetries times, then the probe gives up with the status as
// its cause.
void RangedDownloadTest::probeRetriesABoundedNumberOfTimes()
{
    const QString url = "/image.bin?status=503&row=probe";
    FileSizeFetcher probe(QUrl(m_servers.faultOrigin() + url));
    probe.setRetryDelay(10);
    probe.fetchFileSize();
    QTRY_VERIFY_WITH_TIMEOUT(probe.hasGivenUp(), 10000);
    QCOMPARE(probe.lastFailure().cause(), QString("HTTP 503 Service Unavailable"));
    QTest::qWait(300);
    QCOMPARE(m_servers.faultHits(url), 1 + FileSizeFetcher::kMaxRetries);
}

// A whole-file download cut off resumes with a Range; a server that answers it with the
// whole file again is taken from the start, not appended.
void RangedDownloadTest::wholeFileStartsOverWhenTheServerCannotResume()
{
    // No range is set on this part, so it is a whole-file download resuming after 1234 bytes. The
    // file must end up equal to the image, not the 1234 old bytes followed by the full answer.
    writeAll(m_partPath, m_image.left(1234));
    const QString url = "/image.bin?norange=1&row=restart";
    FileDownloader part(QUrl(m_servers.faultOrigin() + url), m_partPath);
    QVERIFY(runPart(part));
    QCOMPARE(part.m_state, int(FileDownloader::Finished));
    QCOMPARE(readAll(m_partPath), m_image);
    QCOMPARE(part.m_currentPackDownloadSize, kImageSize);
    QCOMPARE(m_servers.faultRequests().filter(url + " "), QStringList{url + " bytes=1234-"});
}

// The server sends 10 bytes and falls silent: the part fails at the stall limit and the
// retry resumes after those 10 bytes.
void RangedDownloadTest::silentPartResumesAfterTheStallLimit()
{
    // One second replaces the 30 s stall limit, so the silent answer fails quickly.
    StallLimit limit(1000);
    const QString url = "/image.bin?stall=60&times=1";
    FileDownloader part(QUrl(m_servers.faultOrigin() + url), m_partPath);
    part.m_rangeStart = 2000;
    part.m_rangeEnd = 90000;
    part.setRetryDelay(10);
    QVERIFY(runPart(part));

    QCOMPARE(part.m_state, int(FileDownloader::Finished));
    QCOMPARE(readAll(m_partPath), m_image.mid(2000, 88000));
    // The retry resumes at 2000 + 10 = 2010, after the 10 bytes that arrived before the silence.
    QCOMPARE(m_servers.faultRequests().filter(url + " "),
             (QStringList{url + " bytes=2000-89999", url + " bytes=2010-89999"}));
}

void RangedDownloadTest::probeSilentBeforeTheHeadersIsAskedAgain()
{
    // The stall limit also covers a probe that gets no headers at all.
    StallLimit limit(1000);
    const QString url = "/image.bin?silent=60&times=1&row=probe";
    FileSizeFetcher probe(QUrl(m_servers.faultOrigin() + url));
    probe.fetchFileSize();
    QTRY_COMPARE_WITH_TIMEOUT(probe.m_fileSize, kImageSize, 15000);
    // Two hits: the silent request, then the one that answers.
    QCOMPARE(m_servers.faultHits(url), 2);
}

// Parts and the probe follow a redirect alike.
void RangedDownloadTest::redirectToHttpsIsFollowed()
{
    // The fault server redirects to nginx. Both the probe and the part use this url, so the fault
    // server and nginx each count two requests.
    const QString url = "/image.bin?" + redirectTo(m_servers.nginxOrigin() + "/image.bin?row=moved");
    FileSizeFetcher probe(QUrl(m_servers.faultOrigin() + url));
    probe.fetchFileSize();
    QTRY_COMPARE_WITH_TIMEOUT(probe.m_fileSize, kImageSize, 10000);
    QVERIFY(!probe.hasGivenUp());

    FileDownloader part(QUrl(m_servers.faultOrigin() + url), m_partPath);
    part.m_rangeStart = 100;
    part.m_rangeEnd = 5100;
    QVERIFY(runPart(part));
    QCOMPARE(part.m_state, int(FileDownloader::Finished));
    QCOMPARE(readAll(m_partPath), m_image.mid(100, 5000));
    QCOMPARE(m_servers.faultHits(url), 2);
    QCOMPARE(nginxRequestsFor("/image.bin?row=moved").size(), 2);
}

// One redirect leads to plain HTTP and is refused; the other never ends.
void RangedDownloadTest::redirectThatCannotBeFollowedEndsAtOnce_data()
{
    QTest::addColumn<QString>("query");
    QTest::newRow("to plain HTTP") << redirectTo("http://127.0.0.1:9/image.bin");
    QTest::newRow("without end") << QString("loop=1");
}

// Asking again would get the same redirect: the probe gives up and the part fails for
// good after the first request instead of asking again.
void RangedDownloadTest::redirectThatCannotBeFollowedEndsAtOnce()
{
    QFETCH(QString, query);
    QString probeCause, partCause;
    failProbeAndPart(query, probeCause, partCause);
    if (QTest::currentTestFailed())
        return;
    const QString probeUrl = "/image.bin?row=probe&" + query;
    const QString partUrl = "/image.bin?row=part&" + query;

    // Each address of a chain is one step (Qt may send one again on a fresh connection).
    QTest::qWait(300);
    // Lines are counted distinct, so a step Qt sends again on a fresh connection counts once. The
    // count must stay between 1 and 1 + kMaxRedirects.
    for (const QString& url : {probeUrl, partUrl}) {
        const QStringList requests = m_servers.faultRequests().filter(url);
        const qsizetype steps = QSet<QString>(requests.cbegin(), requests.cend()).size();
        QVERIFY2(steps >= 1 && steps <= 1 + RequestPolicy::kMaxRedirects, qPrintable(requests.join('\n')));
    }
}

// Runs the tests with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(RangedDownloadTest)
#include "tst_rangeddownload.moc"
