// An image download into a folder on a small disk (a tmpfs of the test's own, in a mount
// namespace of its own): the free space is checked before any part is asked for, and a
// part that cannot be written ends the download at once with the system's cause, never
// as a time-out with its retries. A cached image is not copied into a folder without room
// for it; an image cache on a full disk only keeps nothing. Requests are counted in
// nginx's own log.
#include "firmware/diskspace.h"
#include "firmware/imagecache.h"
#include "firmware/multipartdownload.h"
#include "common/languageutilities.h"
#include "imagedownloadrun.h"
#include "testservers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// Set by main(), before any thread exists, when this process has mounts of its own.
bool g_privateMounts = false;

// A tmpfs of the given size on a fresh folder, gone with the test (and with the process,
// whose mount namespace it lives in).
class SmallDisk
{
public:
    explicit SmallDisk(qint64 bytes)
    {
        if (!g_privateMounts || !m_dir.isValid())
            return;
        const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
        m_mounted = ::mount("velmar-test", QFile::encodeName(m_dir.path()).constData(), "tmpfs", 0,
                            options.constData()) == 0;
    }
    ~SmallDisk()
    {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_dir.path()).constData(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    bool m_mounted = false;
};

// Tells the download that any folder has all the room it wants.
struct PlentyOfRoom {
    PlentyOfRoom() { DiskSpace::setMeasure([](const QString&) { return qint64(1) << 40; }); }
    ~PlentyOfRoom() { DiskSpace::setMeasure({}); }
};

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class FullDiskTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void writeFailureEndsTheDownloadAtOnce();
    void freeSpaceIsCheckedBeforeAnyPart_data();
    void freeSpaceIsCheckedBeforeAnyPart();
    void cachedImageNeedsRoomToo();
    void fullCacheDiskOnlyKeepsNothing_data();
    void fullCacheDiskOnlyKeepsNothing();

private:
    ImageDownloadRun download(const QString& uri, const QString& folder, const QString& cache = QString(),
                              const QString& md5 = QString());
    // nginx's "<status> <Range>" lines for uri, once it has logged every request of it.
    QStringList requestsFor(const QString& uri);

    TestServers m_servers;
};

void FullDiskTest::initTestCase()
{
    const QString error = m_servers.startTrusted();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    LanguageUtilities::instance()->initLanguage();
    LanguageUtilities::instance()->setLanguageString("en");
}

ImageDownloadRun FullDiskTest::download(const QString& uri, const QString& folder, const QString& cache,
                                        const QString& md5)
{
    MultiPartDownload downloader;
    if (!cache.isEmpty())
        downloader.useCache(cache);
    downloader.m_imageMd5 = md5;
    downloader.m_downloadUrl = m_servers.nginxOrigin() + uri;
    downloader.m_savePath = folder + "/dev.img";
    downloader.setPartRetryDelay(10);
    downloader.setProbeRetryDelay(10);
    return runImageDownload(downloader);
}

QStringList FullDiskTest::requestsFor(const QString& uri)
{
    // nginx writes a line when a request ends, for the parts that were cut off too.
    QTest::qWait(500);
    QStringList requests;
    for (const QString& line : m_servers.nginxRequests()) {
        if (line.endsWith(" " + uri))
            requests << line.section(' ', 0, 1);
    }
    return requests;
}

// A 4 MiB image into a 1 MiB disk that was said to have room: the first part that cannot
// be written ends the download, with "No space left on device" on its line.
void FullDiskTest::writeFailureEndsTheDownloadAtOnce()
{
    SmallDisk disk(1048576);
    if (!disk.mounted())
        QSKIP(VELMAR_NEEDS_ROOT "mounts a small tmpfs in a mount namespace of the test's own");
    m_servers.putRandomFile("big.img", 4 * 1048576, 1);
    const PlentyOfRoom room;
    const ImageDownloadRun run = download("/big.img", disk.path());

    QVERIFY(!run.ok);
    const QString cause = run.log.at(run.log.size() - 2);
    QVERIFY2(QRegularExpression("^Image download failed: cannot write dev\\.imgpacket_\\d: No space left on device \\(" +
                                QRegularExpression::escape(m_servers.nginxOrigin() + "/big.img") + "\\)$")
                 .match(cause)
                 .hasMatch(),
             qPrintable(run.log.join('\n')));
    QCOMPARE(run.statuses.last(), QString("CurrentStatus: Error Occurred While Downloading File!"));
    QCOMPARE(QDir(disk.path()).entryList(QDir::Files), QStringList());

    // The probe and each of the ten ranges once at most: nothing was asked again.
    QStringList requests = requestsFor("/big.img");
    QCOMPARE(requests.filter("bytes=0-0").size(), 1);
    QStringList ranges;
    for (const QString& request : std::as_const(requests))
        ranges << request.section(' ', 1);
    const QStringList once(QSet<QString>(ranges.cbegin(), ranges.cend()).values());
    QVERIFY2(ranges.size() == once.size() && ranges.size() <= 11, qPrintable(requests.join('\n')));
}

void FullDiskTest::freeSpaceIsCheckedBeforeAnyPart_data()
{
    QTest::addColumn<qint64>("imageSize");
    QTest::addColumn<bool>("fits");

    QTest::newRow("4 MiB into a 1 MiB disk") << qint64(4 * 1048576) << false;
    QTest::newRow("fits the disk, not with room for the join") << qint64(1048576 - 4096) << false;
    QTest::newRow("600 KiB into a 1 MiB disk") << qint64(600 * 1024) << true;
}

void FullDiskTest::freeSpaceIsCheckedBeforeAnyPart()
{
    QFETCH(qint64, imageSize);
    QFETCH(bool, fits);
    SmallDisk disk(1048576);
    if (!disk.mounted())
        QSKIP(VELMAR_NEEDS_ROOT "mounts a small tmpfs in a mount namespace of the test's own");
    const QString uri = QString("/sized-%1.img").arg(imageSize);
    const QByteArray image = m_servers.putRandomFile(uri.mid(1), imageSize, 2);
    const ImageDownloadRun run = download(uri, disk.path());

    QCOMPARE(run.ok, fits);
    const QStringList requests = requestsFor(uri);
    if (fits) {
        QCOMPARE(readAll(disk.path() + "/dev.img"), image);
        QCOMPARE(requests.size(), 1 + 10);
        return;
    }
    QCOMPARE(run.statuses.last(), QString("CurrentStatus: Not enough disk space for the image"));
    QVERIFY2(QRegularExpression("^Not enough disk space in " + QRegularExpression::escape(disk.path()) +
                                ": \\d+\\.\\d MiB needed for the image, 1\\.0 MiB free$")
                 .match(run.log.last())
                 .hasMatch(),
             qPrintable(run.log.last()));
    QCOMPARE(requests, QStringList{"206 bytes=0-0"});
    QCOMPARE(QDir(disk.path()).entryList(QDir::Files), QStringList());
}

// A cached 4 MiB image and a working folder of 1 MiB: nothing is copied, nothing asked.
void FullDiskTest::cachedImageNeedsRoomToo()
{
    SmallDisk disk(1048576);
    if (!disk.mounted())
        QSKIP(VELMAR_NEEDS_ROOT "mounts a small tmpfs in a mount namespace of the test's own");
    QTemporaryDir elsewhere;
    const QByteArray image = m_servers.putRandomFile("cached.img", 4 * 1048576, 3);
    const QString md5 = QCryptographicHash::hash(image, QCryptographicHash::Md5).toHex();
    const QString cache = elsewhere.filePath("cache");
    QVERIFY(download("/cached.img", elsewhere.path(), cache, md5).ok);
    const QStringList before = requestsFor("/cached.img");

    const ImageDownloadRun run = download("/cached.img", disk.path(), cache, md5);
    QVERIFY(!run.ok);
    QCOMPARE(run.statuses.last(), QString("CurrentStatus: Not enough disk space for the image"));
    QVERIFY2(run.log.last().startsWith("Not enough disk space in " + disk.path() + ": "), qPrintable(run.log.last()));
    QCOMPARE(requestsFor("/cached.img"), before);
    QCOMPARE(QDir(disk.path()).entryList(QDir::Files), QStringList());
    QCOMPARE(ImageCache(cache).images(), QStringList{md5});
}

void FullDiskTest::fullCacheDiskOnlyKeepsNothing_data()
{
    QTest::addColumn<bool>("saidToHaveRoom");
    QTest::addColumn<QString>("line"); // "@" stands for the cache folder, "#" for the digest

    QTest::newRow("measured") << false << "Not enough disk space in @: ";
    QTest::newRow("said to have room, then full") << true << "The image cache could not keep image #: No space left on device";
}

// A 2 MiB image and a cache on a 1 MiB disk: the upgrade gets its image all the same.
void FullDiskTest::fullCacheDiskOnlyKeepsNothing()
{
    QFETCH(bool, saidToHaveRoom);
    QFETCH(QString, line);
    SmallDisk disk(1048576);
    if (!disk.mounted())
        QSKIP(VELMAR_NEEDS_ROOT "mounts a small tmpfs in a mount namespace of the test's own");
    QTemporaryDir work;
    const QByteArray image = m_servers.putRandomFile("uncached.img", 2 * 1048576, 4);
    const QString md5 = QCryptographicHash::hash(image, QCryptographicHash::Md5).toHex();
    const QString cache = disk.path() + "/cache";
    std::unique_ptr<PlentyOfRoom> room(saidToHaveRoom ? new PlentyOfRoom : nullptr);

    const ImageDownloadRun run = download("/uncached.img", work.path(), cache, md5);
    QVERIFY(run.ok);
    QCOMPARE(readAll(work.filePath("dev.img")), image);
    QVERIFY2(!run.log.filter(QString(line).replace("@", cache).replace("#", md5)).isEmpty(), qPrintable(run.log.join('\n')));
    QCOMPARE(ImageCache(cache).images(), QStringList());
    // Not even a part of it is left behind.
    QCOMPARE(QDir(cache).entryList(QDir::Files | QDir::Hidden), QStringList());
}

int main(int argc, char* argv[])
{
    // A mount namespace of the test's own, made while this is the only thread: the small
    // disks are seen by nobody else and cannot outlive the test.
    g_privateMounts = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    QCoreApplication app(argc, argv);
    FullDiskTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_fulldisk.moc"
