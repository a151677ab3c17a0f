#include "common/privatefiles.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PrivateFiles {

bool ensureFolder(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info;
    if (lstat(name.constData(), &info) == 0) {
        // Someone else's folder, or a link to one, is refused; our own is closed to others.
        if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid()
            || ((info.st_mode & (S_IRWXG | S_IRWXO)) && chmod(name.constData(), 0700) != 0)) {
            qWarning() << "Create failed:" << path;
            return false;
        }
        return true;
    }
    const QString parent = QFileInfo(path).path();
    if (!QDir().mkpath(parent) || mkdir(name.constData(), 0700) != 0) {
        qWarning() << "Create failed:" << path;
        return false;
    }
    qDebug() << "Created:" << path;
    return true;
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
