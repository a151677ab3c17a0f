#pragma once

#include "common/logsink.h"

#include <QString>
#include <QStringList>

#include <memory>

class QTimer;

// How much an image cache keeps: the newest few images, within a size.
struct ImageCacheLimits {
    int images = 4;
    qint64 bytes = qint64(1) << 30;
};

// Images whose digest was checked, kept in the user's cache folder under their MD5, so that
// the next upgrade with the same image (the next product on a line, the same one again)
// asks the server for none of it. The folder and its files are this user's alone; a file is
// whole before it has its name. Instances that need the same image at once download it
// once: the one holding the digest's lock downloads, the others wait for it and then copy
// the result. The cache holds the newest few images within a size cap. A cache that is
// full, damaged or cannot be written never fails an upgrade: it only costs a download.
// Used on one thread.
class ImageCache
{
public:
    using Limits = ImageCacheLimits;

    // The lock of one digest: while it is held, no other instance downloads that image.
    // The holder shows it is alive by touching the lock file while its thread serves
    // events (a download does); the kernel drops the lock if the process dies. A lock file
    // outlives its holder only beside the image it guards.
    class Lock
    {
    public:
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        friend class ImageCache;
        Lock(int fd, const QString& path, const QString& imagePath);
        int m_fd;
        QString m_path;
        QString m_imagePath;
        std::unique_ptr<QTimer> m_heartbeat;
    };

    enum class Copy {
        Done,     // the image is at the target
        NotThere, // not cached, or it was damaged and is gone: download it
        NoRoom,   // the target's disk has no room for it (said in the log)
        Failed,   // the copy could not be written (said in the log)
    };

    explicit ImageCache(const QString& folder = defaultFolder(), Limits limits = Limits());
    ~ImageCache();

    // QStandardPaths::CacheLocation + "/images".
    static QString defaultFolder();
    // 32 lower-case hexadecimal digits: the only names the cache knows.
    static bool isDigest(const QString& md5);

    QString folder() const { return m_folder; }

    // Takes the lock of the digest, waiting while another instance holds it and shows it is
    // alive. Null when the cache cannot be used, or the holder fell silent: then the caller
    // downloads on its own.
    std::unique_ptr<Lock> lock(const QString& md5, const LogSink& log);

    // Copies the image md5 to target, checking its digest on the way: a file that rotted or
    // was planted is removed.
    Copy copyTo(const QString& md5, const QString& target, const LogSink& log);

    // Keeps the file at source under md5 if its digest is md5 and the cache has room, then
    // drops the oldest images beyond the limits. False when nothing was kept (said in the log).
    bool keep(const QString& md5, const QString& source, const LogSink& log);

    // The digests kept, newest (last used) first.
    QStringList images() const;

    // How long a holder of a lock may leave its file untouched before a waiter stops
    // waiting for it; tests shorten it.
    void setQuietLimitMs(int milliseconds) { m_quietLimitMs = milliseconds; }

private:
    bool usable(const LogSink& log);
    QString pathOf(const QString& md5) const { return m_folder + "/" + md5; }
    QString lockPathOf(const QString& md5) const { return pathOf(md5) + ".lock"; }
    void trim(const QString& kept);
    void removeLockFile(const QString& md5);

    QString m_folder;
    Limits m_limits;
    int m_quietLimitMs;
    bool m_toldUnusable = false;
};
