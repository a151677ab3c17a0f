#include "common/privatefiles.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PrivateFiles {

namespace {

// Someone else's folder, or a link to one, is refused; our own is closed to others.
bool isOwnPrivateFolder(const QByteArray &name, const struct stat &info)
{
    return S_ISDIR(info.st_mode) && info.st_uid == geteuid()
           && (!(info.st_mode & (S_IRWXG | S_IRWXO)) || chmod(name.constData(), 0700) == 0);
}

} // namespace

bool ensureFolder(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info;
    if (lstat(name.constData(), &info) == 0) {
        if (isOwnPrivateFolder(name, info))
            return true;
        qWarning() << "Create failed:" << path;
        return false;
    }
    const QString parent = QFileInfo(path).path();
    if (QDir().mkpath(parent) && mkdir(name.constData(), 0700) == 0) {
        qDebug() << "Created:" << path;
        return true;
    }
    // Instances started together make the same folder at once: one made by another of ours
    // meanwhile is as good as our own.
    if (errno == EEXIST && lstat(name.constData(), &info) == 0 && isOwnPrivateFolder(name, info))
        return true;
    qWarning() << "Create failed:" << path;
    return false;
}

int openOwnFile(const QString &path, int flags)
{
    const int fd = open(QFile::encodeName(path).constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
        close(fd);
        return -1;
    }
    // Regular files do not block; later reads and writes of this one should not pretend to.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

} // namespace PrivateFiles
