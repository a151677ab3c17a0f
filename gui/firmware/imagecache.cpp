/*
 * Keeps downloaded images in a folder, each under its MD5 digest, and lets instances that share
 * the folder coordinate through flock on a lock file for each digest. lock serializes downloads of
 * one image; while it is held, a heartbeat refreshes the lock file's time stamp every second, so
 * waiters can tell a live holder from a stalled one. copyTo hands out a cached image only after
 * hashing it again against its name. keep stores a verified image by writing a temporary file and
 * renaming it, then trim drops the oldest images beyond the count and byte limits, along with
 * stale lock and temporary files.
 */
#include "firmware/imagecache.h"

#include "common/privatefiles.h"
#include "firmware/diskspace.h"
#include "firmware/filecopy.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sixty heartbeats fit in the quiet limit, so a live holder's time stamp is never close to that
// limit.
constexpr int kHeartbeatMs = 1000;
// Longer than any stretch in which a live download serves no events (joining the parts,
// checking a large image), and than the wait for the size.
constexpr int kQuietLimitMs = 60000;
constexpr int kLockPollMs = 100;
// A temporary file nobody wrote to for this long was left by an instance that ended.
constexpr qint64 kStaleTemporaryMs = 10 * 60 * 1000;
// Copies move 1 MiB at a time, so memory use does not grow with the image size.
constexpr qint64 kBlockBytes = 1048576;
const char kTemporarySuffix[] = ".part";

qint64 ageMs(const struct stat& info)
{
    // Modification time in milliseconds since the epoch: 5 s and 250000000 ns give 5250 ms.
    const qint64 modified = qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
    return QDateTime::currentMSecsSinceEpoch() - modified;
}

// The descriptor still names the file at path: nobody removed or replaced it meanwhile.
bool isFileAt(int fd, const QString& path)
{
    struct stat held;
    struct stat named;
    // Device and inode of the open descriptor must equal those the path names now; lstat does not
    // follow links, so a link put in the file's place never matches.
    return fstat(fd, &held) == 0 && lstat(QFile::encodeName(path).constData(), &named) == 0
           && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Copies source to the open target while hashing it; the digest, or empty when a read or
// a write failed (the target's errorString says which write).
QString copyHashing(QFile& source, QFile& target)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    QByteArray block(kBlockBytes, Qt::Uninitialized);
    for (;;) {
        // A negative count is a read error and zero is the end of the source; the hash takes
        // exactly the bytes given to writeAll, so on success the digest describes what the target
        // got.
        const qint64 count = source.read(block.data(), block.size());
        if (count < 0)
            return QString();
        if (count == 0)
            break;
        hash.addData(QByteArrayView(block.constData(), count));
        if (!FileCopy::writeAll(target, block.constData(), count))
            return QString();
    }
    // Lowercase hex, the only form isDigest accepts, so the result compares directly with a cache
    // name.
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace

ImageCache::Lock::Lock(int fd, const QString& path, const QString& imagePath)
    : m_fd(fd), m_path(path), m_imagePath(imagePath), m_heartbeat(new QTimer)
{
    // Touched at once, so a waiter that arrives before the first tick already sees a fresh time.
    futimens(m_fd, nullptr);
    // The lambda captures the descriptor by value, not the Lock.
    QObject::connect(m_heartbeat.get(), &QTimer::timeout, [fd] { futimens(fd, nullptr); });
    m_heartbeat->start(kHeartbeatMs);
}

ImageCache::Lock::~Lock()
{
    // The timer goes before the descriptor closes, so no tick touches a closed or reused
    // descriptor.
    m_heartbeat.reset();
    // Removed while still held: whoever waits on it sees that it went (isFileAt).
    if (!QFileInfo::exists(m_imagePath) && isFileAt(m_fd, m_path))
        QFile::remove(m_path);
    close(m_fd); // and with it the lock
}

ImageCache::ImageCache(const QString& folder, Limits limits)
    : m_folder(folder), m_limits(limits), m_quietLimitMs(kQuietLimitMs)
{
}

ImageCache::~ImageCache() = default;

QString ImageCache::defaultFolder()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    return base.isEmpty() ? QString() : base + "/images";
}

bool ImageCache::isDigest(const QString& md5)
{
    // Exactly 32 lowercase hex characters; an uppercase digest is refused.
    return md5.size() == 32
           && std::all_of(md5.cbegin(), md5.cend(), [](QChar c) {
                  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
              });
}

bool ImageCache::usable(const LogSink& log)
{
    // The folder is checked on every call, but only the first refusal is logged, so an unusable
    // cache does not repeat its line for each image.
    if (!m_folder.isEmpty() && PrivateFiles::ensureFolder(m_folder))
        return true;
    if (!m_toldUnusable)
        log("The image cache " + m_folder + " cannot be used; the image is downloaded each time");
    m_toldUnusable = true;
    return false;
}

std::unique_ptr<ImageCache::Lock> ImageCache::lock(const QString& md5, const LogSink& log)
{
    // A null result tells the caller to download without coordination.
    if (!isDigest(md5) || !usable(log))
        return nullptr;
    const QString path = lockPathOf(md5);
    bool told = false;
    for (;;) {
        // Opened afresh on each pass, since a holder's destructor may have removed the file opened
        // before.
        const int fd = PrivateFiles::openOwnFile(path, O_RDWR | O_CREAT);
        if (fd < 0) {
            log("The image cache cannot open " + path + "; downloading without it");
            return nullptr;
        }
        // Non-blocking, so this loop keeps control of its polling and of the quiet-limit check.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // A lock file trimmed away between our open and our lock keeps nobody out.
            if (isFileAt(fd, path))
                return std::unique_ptr<Lock>(new Lock(fd, path, pathOf(md5)));
            close(fd);
            continue;
        }
        // Saved before fstat and close can overwrite errno.
        const int error = errno;
        struct stat info;
        const bool statted = fstat(fd, &info) == 0;
        close(fd);
        // Only a lock held by someone else is waited on; any other flock error, or a failed fstat,
        // ends the wait without the cache.
        if (error != EWOULDBLOCK || !statted) {
            log("The image cache cannot lock " + path + ": " + QString::fromLocal8Bit(strerror(error)));
            return nullptr;
        }
        if (!told) {
            log("Another Velmar is downloading image " + md5 + "; waiting for it");
            told = true;
        }
        // The holder's heartbeat keeps this time fresh, so one older than 60 s means the holder
        // stopped serving events; this instance then downloads without the lock instead of waiting
        // on.
        if (ageMs(info) > m_quietLimitMs) {
            log(QString("The instance downloading image %1 has shown no progress for %2 s; downloading it here")
                    .arg(md5)
                    .arg(ageMs(info) / 1000));
            return nullptr;
        }
        QThread::msleep(kLockPollMs);
    }
}

ImageCache::Copy ImageCache::copyTo(const QString& md5, const QString& target, const LogSink& log)
{
    if (!isDigest(md5) || !usable(log))
        return Copy::NotThere;
    const QString path = pathOf(md5);
    struct stat named;
    if (lstat(QFile::encodeName(path).constData(), &named) != 0)
        return Copy::NotThere;
    const int fd = PrivateFiles::openOwnFile(path, O_RDONLY);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || (info.st_mode & (S_IRWXG | S_IRWXO))) {
        // Not a file this cache wrote (a link, another user's, one open to others).
        if (fd >= 0)
            close(fd);
        QFile::remove(path);
        log("Cached image " + md5 + " is no private file of this user's; removed, downloading the image");
        return Copy::NotThere;
    }
    QFile cached;
    // With AutoCloseHandle the QFile closes fd from here on; the explicit close is needed only
    // when adoption fails.
    if (!cached.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        close(fd);
        return Copy::NotThere;
    }

    const QString folder = QFileInfo(target).absolutePath();
    // Room is checked before the target is opened, so a shortage leaves the target untouched.
    if (!DiskSpace::hasRoomFor(folder, info.st_size)) {
        log(DiskSpace::shortageLine(folder, info.st_size));
        return Copy::NoRoom;
    }
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        log("Copying cached image " + md5 + " failed: cannot write " + target + ": " + out.errorString());
        return Copy::Failed;
    }
    const QString digest = copyHashing(cached, out);
    if (digest.isEmpty()) {
        // A write error shows on out; if out has none, the failure was the read.
        const QString why = out.error() != QFileDevice::NoError ? "cannot write " + target + ": " + out.errorString()
                                                                : "cannot read it: " + cached.errorString();
        // A partial target is removed on every failure, so the caller never finds half an image
        // there.
        out.remove();
        log("Copying cached image " + md5 + " failed: " + why);
        return Copy::Failed;
    }
    // A cached file whose content no longer matches its name is removed, and NotThere sends the
    // caller off to download as if nothing had been cached.
    if (digest != md5) {
        out.remove();
        QFile::remove(path);
        log("Cached image " + md5 + " is damaged (its digest is " + digest + "); removed, downloading the image");
        return Copy::NotThere;
    }
    // Used now: the newest, last to go.
    futimens(cached.handle(), nullptr);
    // images() sorts by modification time, so an image taken from the cache is protected from trim
    // like a fresh one.
    log(QString("Image %1 taken from the cache (%2 bytes), nothing downloaded").arg(md5).arg(info.st_size));
    return Copy::Done;
}

bool ImageCache::keep(const QString& md5, const QString& source, const LogSink& log)
{
    if (!isDigest(md5) || !usable(log))
        return false;
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    const qint64 size = in.size();
    // An image larger than the byte limit could never survive trim, so it is not written at all.
    if (size > m_limits.bytes) {
        log(QString("Image %1 (%2 bytes) is larger than the image cache holds; not kept").arg(md5).arg(size));
        return false;
    }
    if (!DiskSpace::hasRoomFor(m_folder, size)) {
        log(DiskSpace::shortageLine(m_folder, size) + "; the image is not kept");
        return false;
    }
    // Written whole under a name of its own, then renamed: nobody ever sees half an image.
    const QString temporary =
        QString("%1.%2%3").arg(pathOf(md5)).arg(QRandomGenerator::global()->generate(), 8, 16, QChar('0')).arg(kTemporarySuffix);
    // O_EXCL plus a random suffix of eight hex digits: two instances keeping the same image never
    // share a temporary file, and a clash fails the keep instead of overwriting.
    const int fd = PrivateFiles::openOwnFile(temporary, O_WRONLY | O_CREAT | O_EXCL);
    QFile out;
    if (fd < 0 || !out.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            close(fd);
        log("The image cache cannot write " + temporary + "; the image is not kept");
        return false;
    }
    const QString digest = copyHashing(in, out);
    // Taken before close, so the message is the copy's own.
    const QString error = out.errorString();
    out.close();
    // An empty digest means the copy failed; any other mismatch means the source is not the image
    // its name claims.
    if (digest != md5) {
        QFile::remove(temporary);
        log(digest.isEmpty() ? "The image cache could not keep image " + md5 + ": " + error
                             : "Image " + md5 + " not kept: its digest is " + digest);
        return false;
    }
    // rename replaces an image already there in one step, so a reader opens either the old whole
    // file or the new one.
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(pathOf(md5)).constData()) != 0) {
        QFile::remove(temporary);
        log("The image cache could not keep image " + md5 + ": " + QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    log(QString("Image %1 kept in the cache %2").arg(md5, m_folder));
    trim(md5);
    return true;
}

QStringList ImageCache::images() const
{
    // Pairs sort by age first, so the list comes out newest first; equal ages fall back to digest
    // order.
    QList<QPair<qint64, QString>> found; // age, digest
    const QStringList names = QDir(m_folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        struct stat info;
        // Only regular files named by a digest count; links, lock files and temporary files are
        // left out.
        if (isDigest(name) && lstat(QFile::encodeName(pathOf(name)).constData(), &info) == 0 && S_ISREG(info.st_mode))
            found.append({ageMs(info), name});
    }
    std::sort(found.begin(), found.end());
    QStringList digests;
    for (const auto& image : std::as_const(found))
        digests << image.second;
    return digests;
}

void ImageCache::trim(const QString& kept)
{
    // Newest first; the image just kept is the newest whatever its time stamp says.
    QStringList digests = images();
    // removeAll followed by prepend keeps kept exactly once, at the front.
    digests.removeAll(kept);
    digests.prepend(kept);
    qint64 total = 0;
    QStringList staying;
    for (const QString& md5 : std::as_const(digests)) {
        const qint64 size = QFileInfo(pathOf(md5)).size();
        // Images are taken greedily, newest first: with limits of 3 images and 100 bytes and sizes
        // 60, 30, 50, 10, the 60 and 30 stay (90), the 50 would pass 100 and goes, and the 10
        // stays as the third.
        if (staying.size() < m_limits.images && total + size <= m_limits.bytes) {
            staying << md5;
            total += size;
            continue;
        }
        qDebug() << "Image cache: dropping" << md5;
        // Its lock file goes too, but only if nobody holds it.
        QFile::remove(pathOf(md5));
        removeLockFile(md5);
    }

    // Lock files of images not kept, and temporary files of instances that ended.
    const QStringList names = QDir(m_folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        if (name.endsWith(".lock")) {
            const QString md5 = name.chopped(5);
            if (isDigest(md5) && !staying.contains(md5))
                removeLockFile(md5);
        } else if (name.endsWith(kTemporarySuffix)) {
            struct stat info;
            const QString path = m_folder + "/" + name;
            // Age counts from the last write, so a temporary file still being written stays.
            if (lstat(QFile::encodeName(path).constData(), &info) == 0 && ageMs(info) > kStaleTemporaryMs)
                QFile::remove(path);
        }
    }
}

void ImageCache::removeLockFile(const QString& md5)
{
    // Only a lock nobody holds goes; whoever opens it meanwhile sees that it went (isFileAt).
    const QString path = lockPathOf(md5);
    // Without O_CREAT, a lock file that is already gone is not made again.
    const int fd = PrivateFiles::openOwnFile(path, O_RDWR);
    if (fd < 0)
        return;
    // Both are needed: a lock someone holds stays, and a file that someone else already replaced
    // is not removed by name.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && isFileAt(fd, path))
        QFile::remove(path);
    close(fd);
}
