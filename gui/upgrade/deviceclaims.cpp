#include "upgrade/deviceclaims.h"

#include "upgrade/workfolders.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opens a lock file of this user's, never through a link.
int openLockFile(const QString &path, bool create)
{
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
    const int fd = open(QFile::encodeName(path).constData(), flags, 0600);
    if (fd < 0)
        return -1;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

DeviceClaims::DeviceClaims(const QString &folder)
    : folder(folder)
{
}

DeviceClaims::~DeviceClaims()
{
    releaseAll();
}

QString DeviceClaims::defaultFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString base = QDir::isAbsolutePath(runtime) ? runtime : QDir::tempPath();
    return base + QStringLiteral("/velmar-claims-") + QString::number(geteuid());
}

QString DeviceClaims::lockFile(const UsbBus::Place &place) const
{
    QStringList ports;
    for (int port : place.ports)
        ports << QString::number(port);
    // "2-1.4" as the kernel names the device: bus, then the port path.
    return folder + QLatin1Char('/') + QString::number(place.bus) + QLatin1Char('-') + ports.join(QLatin1Char('.'))
           + QStringLiteral(".lock");
}

bool DeviceClaims::folderUsable() const
{
    if (!folderChecked) {
        folderChecked = true;
        // The folder must be ours alone: another user's folder under the name could hold
        // locks that keep us off every product, or hand us theirs.
        if (!WorkFolders::ensurePath(folder))
            folderProblem = QStringLiteral("cannot use %1 (not a folder of this user's)").arg(folder);
    }
    return folderProblem.isEmpty();
}

bool DeviceClaims::claim(const UsbBus::Place &place)
{
    if (!place.isKnown())
        return false;
    QMutexLocker lock(&mutex);
    if (!folderUsable())
        return true;
    const QString file = lockFile(place);
    if (held.contains(file))
        return true;
    const int fd = openLockFile(file, true);
    if (fd < 0)
        return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    held.insert(file, fd);
    return true;
}

bool DeviceClaims::holds(const UsbBus::Place &place) const
{
    QMutexLocker lock(&mutex);
    return held.contains(lockFile(place));
}

bool DeviceClaims::claimedElsewhere(const UsbBus::Place &place) const
{
    if (!place.isKnown())
        return false;
    QMutexLocker lock(&mutex);
    if (!folderUsable())
        return false;
    const QString file = lockFile(place);
    if (held.contains(file))
        return false;
    const int fd = openLockFile(file, false);
    if (fd < 0)
        return false; // never claimed since the folder was made
    // A shared lock is refused only while some instance holds the exclusive one; it is given
    // back at once.
    const bool taken = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return taken;
}

void DeviceClaims::releaseAllBut(const UsbBus::Place &keep)
{
    QMutexLocker lock(&mutex);
    const QString kept = keep.isKnown() ? lockFile(keep) : QString();
    for (auto it = held.begin(); it != held.end();) {
        if (it.key() == kept) {
            ++it;
            continue;
        }
        // The file stays: removing it could part a waiting instance from the lock it takes.
        close(it.value());
        it = held.erase(it);
    }
}

void DeviceClaims::releaseAll()
{
    releaseAllBut(UsbBus::Place());
}

QString DeviceClaims::problem() const
{
    QMutexLocker lock(&mutex);
    folderUsable();
    return folderProblem;
}
