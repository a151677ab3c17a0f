// The image cache under the real downloader, against nginx: an image is downloaded once
// and then copied from the cache; a damaged or planted entry is downloaded again; several
// instances (processes of their own) that need one image at once download it once; the
// cache keeps within its bound; a cache that cannot be used only costs a download.
// Requests and bytes are counted in nginx's own log.
#include "firmware/diskspace.h"
#include "firmware/imagecache.h"
#include "firmware/multipartdownload.h"
#include "common/languageutilities.h"
#include "imagedownloadrun.h"
#include "testservers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString md5Of(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

mode_t modeOf(const QString& path)
{
    struct stat info {};
    lstat(QFile::encodeName(path).constData(), &info);
    return info.st_mode;
}

// One instance of imagecache_child, its output lines and its end.
struct Child {
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    QStringList lines()
    {
        output += process->readAllStandardOutput();
        return QString::fromUtf8(output).split('\n', Qt::SkipEmptyParts);
    }
    QByteArray output;
};

} // namespace

class ImageCacheTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void repeatedDownloadAsksForNoImage();
    void damagedEntryIsDownloadedAgain_data();
    void damagedEntryIsDownloadedAgain();
    void instancesNeedingOneImageDownloadItOnce();
    void failedDownloadLeavesItToTheNextWaiter();
    void silentHolderIsNotWaitedForEver();
    void cacheKeepsWithinItsBound_data();
    void cacheKeepsWithinItsBound();
    void cacheThatCannotBeUsedOnlyCostsADownload_data();
    void cacheThatCannotBeUsedOnlyCostsADownload();

private:
    // One download of uri through the cache, into a target of its own.
    ImageDownloadRun fetch(const QString& uri, const QString& md5, const ImageCache::Limits& limits = {});
    // nginx's "<status> <Range>" lines for uri, once it has logged every request of it.
    QStringList requestsFor(const QString& uri);
    void startChild(Child& child, const QString& url, const QString& md5, const QString& target);
    static bool waitForEnd(Child& child);

    TestServers m_servers;
    QTemporaryDir m_dir;
    QString m_cache;  // this test function's cache folder
    QString m_target; // the last fetch's target
    int m_fetches = 0;
};

void ImageCacheTest::initTestCase()
{
    const QString error = m_servers.startTrusted();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    LanguageUtilities::instance()->initLanguage();
    LanguageUtilities::instance()->setLanguageString("en");
}

void ImageCacheTest::init()
{
    m_cache = m_dir.filePath(QString("cache-%1-%2").arg(QTest::currentTestFunction(), QTest::currentDataTag())
                                 .replace(' ', '_'));
}

void ImageCacheTest::cleanup()
{
    DiskSpace::setMeasure({});
}

ImageDownloadRun ImageCacheTest::fetch(const QString& uri, const QString& md5, const ImageCache::Limits& limits)
{
    const QString folder = m_dir.filePath(QString("work-%1").arg(++m_fetches));
    QDir().mkpath(folder);
    m_target = folder + "/dev.img";
    MultiPartDownload downloader;
    downloader.useCache(m_cache, limits);
    downloader.m_downloadUrl = m_servers.nginxOrigin() + uri;
    downloader.m_savePath = m_target;
    downloader.m_imageMd5 = md5;
    downloader.setPartRetryDelay(10);
    downloader.setProbeRetryDelay(10);
    return runImageDownload(downloader);
}

QStringList ImageCacheTest::requestsFor(const QString& uri)
{
    QTest::qWait(300); // nginx writes a request's line once it is over
    QStringList requests;
    for (const QString& line : m_servers.nginxRequests()) {
        if (line.endsWith(" " + uri))
            requests << line.section(' ', 0, 1);
    }
    return requests;
}

void ImageCacheTest::startChild(Child& child, const QString& url, const QString& md5, const QString& target)
{
    TestServers::endWithParent(*child.process, SIGKILL);
    // Its log lines come on its output; its debug stream would only bury this test's.
    child.process->setStandardErrorFile(QProcess::nullDevice());
    child.process->start(QCoreApplication::applicationDirPath() + "/imagecache_child",
                         {m_cache, url, md5, target});
    QVERIFY2(child.process->waitForStarted(10000), qPrintable(child.process->errorString()));
}

bool ImageCacheTest::waitForEnd(Child& child)
{
    return QTest::qWaitFor([&] { return child.process->state() == QProcess::NotRunning; }, 60000);
}

void ImageCacheTest::repeatedDownloadAsksForNoImage()
{
    const QByteArray image = m_servers.putRandomFile("line/repeated.img", 2 * 1048576 + 3, 1);
    const QString md5 = md5Of(image);

    const ImageDownloadRun first = fetch("/line/repeated.img", md5);
    QVERIFY(first.ok);
    QCOMPARE(readAll(m_target), image);
    QVERIFY(first.log.contains("Image " + md5 + " kept in the cache " + m_cache));
    QCOMPARE(requestsFor("/line/repeated.img").size(), 1 + 10);
    const qint64 sent = m_servers.nginxBytesSent("/line/repeated.img");
    QVERIFY(sent >= image.size());

    const ImageDownloadRun second = fetch("/line/repeated.img", md5);
    QVERIFY(second.ok);
    QCOMPARE(readAll(m_target), image);
    QCOMPARE(second.log.last(), QString("Image %1 taken from the cache (%2 bytes), nothing downloaded").arg(md5).arg(image.size()));
    QCOMPARE(second.statuses.last(), QString("CurrentStatus: Download Completed"));
    QCOMPARE(requestsFor("/line/repeated.img").size(), 1 + 10);
    QCOMPARE(m_servers.nginxBytesSent("/line/repeated.img"), sent);

    // Private to the user, and whole: no temporary file is left.
    QCOMPARE(modeOf(m_cache) & 07777, mode_t(0700));
    QCOMPARE(modeOf(m_cache + "/" + md5) & 07777, mode_t(0600));
    QCOMPARE(ImageCache(m_cache).images(), QStringList{md5});
    QCOMPARE(QDir(m_cache).entryList({"*.part"}, QDir::Files | QDir::Hidden), QStringList());
}

void ImageCacheTest::damagedEntryIsDownloadedAgain_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("line"); // what the second fetch says of the entry; "@" is the digest

    const QString planted = "Cached image @ is no private file of this user's; removed, downloading the image";
    QTest::newRow("a flipped byte") << "flip" << "Cached image @ is damaged (its digest is ";
    QTest::newRow("cut short") << "cut" << "Cached image @ is damaged (its digest is ";
    QTest::newRow("readable by others") << "open" << planted;
    QTest::newRow("a link to a good copy elsewhere") << "link" << planted;
    QTest::newRow("another user's file") << "owner" << planted;
}

void ImageCacheTest::damagedEntryIsDownloadedAgain()
{
    QFETCH(QString, damage);
    QFETCH(QString, line);
    if (damage == "owner" && geteuid() != 0)
        QSKIP("only root can give a file to another user");
    const QString uri = "/line/damaged-" + damage + ".img";
    const QByteArray image = m_servers.putRandomFile(uri.mid(1), 700000, 2);
    const QString md5 = md5Of(image);
    QVERIFY(fetch(uri, md5).ok);
    const QString entry = m_cache + "/" + md5;

    if (damage == "flip" || damage == "cut") {
        QFile file(entry);
        QVERIFY(file.open(QIODevice::ReadWrite));
        if (damage == "cut") {
            QVERIFY(file.resize(image.size() / 2));
        } else {
            file.seek(1234);
            file.write(QByteArray(1, char(image.at(1234) ^ 0x40)));
        }
    } else if (damage == "open") {
        QVERIFY(QFile::setPermissions(entry, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    } else if (damage == "link") {
        const QString elsewhere = m_dir.filePath("good-copy-" + md5);
        QVERIFY(QFile::rename(entry, elsewhere));
        QVERIFY(QFile::link(elsewhere, entry));
    } else if (damage == "owner") {
        QCOMPARE(::chown(QFile::encodeName(entry).constData(), 65534, 65534), 0);
    }

    const ImageDownloadRun again = fetch(uri, md5);
    QVERIFY(again.ok);
    QCOMPARE(readAll(m_target), image);
    QVERIFY2(!again.log.filter(QString(line).replace("@", md5)).isEmpty(), qPrintable(again.log.join('\n')));
    QCOMPARE(requestsFor(uri).size(), 2 * (1 + 10));
    // The image downloaded again is kept again, a private file, intact.
    struct stat info {};
    QCOMPARE(lstat(QFile::encodeName(entry).constData(), &info), 0);
    QVERIFY(S_ISREG(info.st_mode));
    QCOMPARE(info.st_mode & 07777, mode_t(0600));
    QCOMPARE(info.st_uid, geteuid());
    QCOMPARE(readAll(entry), image);
}

// Three instances on a line need one image at once: one downloads it, the others wait for
// it and copy it. The image comes slowly (200 KiB/s per connection), so they meet.
void ImageCacheTest::instancesNeedingOneImageDownloadItOnce()
{
    const QByteArray image = m_servers.putRandomFile("slow/line.img", 6 * 1048576, 3);
    const QString md5 = md5Of(image);
    const QString url = m_servers.nginxOrigin() + "/slow/line.img";

    Child children[3];
    for (int i = 0; i < 3; ++i)
        startChild(children[i], url, md5, m_dir.filePath(QString("line-%1.img").arg(i)));
    int downloaded = 0;
    int copied = 0;
    for (int i = 0; i < 3; ++i) {
        QVERIFY(waitForEnd(children[i]));
        const QStringList lines = children[i].lines();
        QVERIFY2(children[i].process->exitStatus() == QProcess::NormalExit && children[i].process->exitCode() == 0,
                 qPrintable(lines.join('\n')));
        QCOMPARE(readAll(m_dir.filePath(QString("line-%1.img").arg(i))), image);
        if (lines.contains("Begin Download now...")) {
            ++downloaded;
            continue;
        }
        // Started together with the one that downloads, this one waited for it.
        QVERIFY2(lines.contains("Another Velmar is downloading image " + md5 + "; waiting for it"),
                 qPrintable(lines.join('\n')));
        QVERIFY(lines.last().startsWith("Image " + md5 + " taken from the cache"));
        ++copied;
    }
    QCOMPARE(downloaded, 1);
    QCOMPARE(copied, 2);
    // The server saw one image download: a probe, ten ranges, the image's bytes once.
    QCOMPARE(requestsFor("/slow/line.img").size(), 1 + 10);
    const qint64 sent = m_servers.nginxBytesSent("/slow/line.img");
    QVERIFY2(sent >= image.size() && sent <= image.size() + 16384, qPrintable(QString::number(sent)));
}

// The instance holding the lock fails its download: the one waiting downloads instead.
void ImageCacheTest::failedDownloadLeavesItToTheNextWaiter()
{
    const QByteArray image = m_servers.putRandomFile("line/retried.img", 500000, 4);
    const QString md5 = md5Of(image);
    // Two seconds of silence, then a definite answer: the download fails, and late enough
    // that the second instance is waiting by then.
    const QString failing = "/line/retried.img?firstbyte=2&status=404";
    Child first;
    Child second;
    startChild(first, m_servers.faultOrigin() + failing, md5, m_dir.filePath("first.img"));
    // It asks the server only once it holds the lock.
    QVERIFY(QTest::qWaitFor([&] { return m_servers.faultHits(failing) == 1; }, 20000));
    startChild(second, m_servers.nginxOrigin() + "/line/retried.img", md5, m_dir.filePath("second.img"));

    QVERIFY(waitForEnd(first));
    QVERIFY(waitForEnd(second));
    QCOMPARE(first.process->exitCode(), 1);
    QVERIFY(first.lines().last().startsWith("Image size request failed: HTTP 404"));
    const QStringList lines = second.lines();
    QCOMPARE(second.process->exitCode(), 0);
    QVERIFY2(lines.contains("Another Velmar is downloading image " + md5 + "; waiting for it")
                 && lines.contains("Begin Download now..."),
             qPrintable(lines.join('\n')));
    QCOMPARE(readAll(m_dir.filePath("second.img")), image);
    QCOMPARE(requestsFor("/line/retried.img").size(), 1 + 10);
    QCOMPARE(ImageCache(m_cache).images(), QStringList{md5});
}

// A holder that stopped touching its lock file (hung, not downloading) is waited for only
// so long; then the image is downloaded here.
void ImageCacheTest::silentHolderIsNotWaitedForEver()
{
    const QByteArray image = m_servers.putRandomFile("line/held.img", 300000, 5);
    const QString md5 = md5Of(image);
    QVERIFY(QDir().mkpath(m_cache));
    const int held = ::open(QFile::encodeName(m_cache + "/" + md5 + ".lock").constData(), O_RDWR | O_CREAT, 0600);
    QVERIFY(held >= 0);
    QCOMPARE(::flock(held, LOCK_EX), 0);
    const struct timeval longAgo[2] = {{::time(nullptr) - 30, 0}, {::time(nullptr) - 30, 0}};
    QCOMPARE(::futimes(held, longAgo), 0);

    const QString folder = m_dir.filePath("held");
    QDir().mkpath(folder);
    MultiPartDownload downloader;
    downloader.useCache(m_cache);
    downloader.cache()->setQuietLimitMs(1000);
    downloader.m_downloadUrl = m_servers.nginxOrigin() + "/line/held.img";
    downloader.m_savePath = folder + "/dev.img";
    downloader.m_imageMd5 = md5;
    const ImageDownloadRun run = runImageDownload(downloader);
    ::close(held);

    QVERIFY(run.ok);
    QCOMPARE(readAll(folder + "/dev.img"), image);
    QVERIFY2(!run.log.filter(QRegularExpression("^The instance downloading image " + md5 +
                                                 " has shown no progress for 3\\d s; downloading it here$"))
                  .isEmpty(),
             qPrintable(run.log.join('\n')));
    QCOMPARE(requestsFor("/line/held.img").size(), 1 + 10);
}

void ImageCacheTest::cacheKeepsWithinItsBound_data()
{
    QTest::addColumn<int>("images");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QList<int>>("kept"); // of images 0 to 5, newest first

    // Image 0 is used again after image 3 was kept: it counts as new then.
    QTest::newRow("the four last used of six") << 4 << (qint64(1) << 30) << QList<int>{5, 4, 0, 3};
    QTest::newRow("within 250 KB") << 4 << qint64(250000) << QList<int>{5, 4};
    QTest::newRow("each larger than the cache") << 4 << qint64(50000) << QList<int>{};
}

void ImageCacheTest::cacheKeepsWithinItsBound()
{
    QFETCH(int, images);
    QFETCH(qint64, bytes);
    QFETCH(QList<int>, kept);
    const ImageCache::Limits limits{images, bytes};
    QStringList digests;
    for (int i = 0; i < 6; ++i) {
        const QString uri = QString("/line/bound-%1-%2.img").arg(QTest::currentDataTag()).arg(i).replace(' ', '_');
        const QByteArray image = m_servers.putRandomFile(uri.mid(1), 100000, quint32(10 + i));
        digests << md5Of(image);
        const ImageDownloadRun run = fetch(uri, digests.last(), limits);
        QVERIFY(run.ok);
        if (bytes < 100000)
            QVERIFY(run.log.contains(QString("Image %1 (100000 bytes) is larger than the image cache holds; not kept").arg(digests.last())));
        if (i == 3) {
            // Used again: copied from the cache, and the newest now.
            QTest::qWait(20); // a later time stamp than image 3's
            QCOMPARE(fetch(QString(uri).replace("-3.img", "-0.img"), digests.at(0), limits).ok, true);
        }
    }
    QStringList expected;
    for (int i : std::as_const(kept))
        expected << digests.at(i);
    QCOMPARE(ImageCache(m_cache).images(), expected);
    // Nothing else stays: the lock files of images that went, went with them.
    QStringList files = QDir(m_cache).entryList(QDir::Files | QDir::Hidden);
    QStringList wanted = expected;
    for (const QString& md5 : std::as_const(expected))
        wanted << md5 + ".lock";
    files.sort();
    wanted.sort();
    QCOMPARE(files, wanted);
}

void ImageCacheTest::cacheThatCannotBeUsedOnlyCostsADownload_data()
{
    QTest::addColumn<QString>("trouble");
    QTest::addColumn<QString>("line"); // "@" stands for the cache folder, "#" for the digest

    QTest::newRow("the cache folder is a link") << "link" << "The image cache @ cannot be used; the image is downloaded each time";
    QTest::newRow("a file where the folder goes") << "file" << "The image cache @ cannot be used; the image is downloaded each time";
    QTest::newRow("no room on the cache's disk") << "full" << "; the image is not kept";
}

void ImageCacheTest::cacheThatCannotBeUsedOnlyCostsADownload()
{
    QFETCH(QString, trouble);
    QFETCH(QString, line);
    const QString elsewhere = m_dir.filePath("elsewhere-" + trouble);
    QVERIFY(QDir().mkpath(elsewhere));
    if (trouble == "link") {
        QVERIFY(QFile::link(elsewhere, m_cache));
    } else if (trouble == "file") {
        QFile file(m_cache);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else {
        const QString cache = m_cache;
        DiskSpace::setMeasure([cache](const QString& folder) { return folder == cache ? qint64(4096) : qint64(1) << 40; });
    }
    const QString uri = "/line/uncached-" + trouble + ".img";
    const QByteArray image = m_servers.putRandomFile(uri.mid(1), 300000, 6);
    const QString md5 = md5Of(image);

    for (int attempt = 0; attempt < 2; ++attempt) {
        const ImageDownloadRun run = fetch(uri, md5);
        QVERIFY(run.ok);
        QCOMPARE(readAll(m_target), image);
        QVERIFY2(!run.log.filter(QString(line).replace("@", m_cache)).isEmpty(), qPrintable(run.log.join('\n')));
    }
    // Downloaded each time; nothing was written through the link or beside the file.
    QCOMPARE(requestsFor(uri).size(), 2 * (1 + 10));
    QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    QCOMPARE(ImageCache(m_cache).images(), QStringList());
}

QTEST_GUILESS_MAIN(ImageCacheTest)
#include "tst_imagecache.moc"
