/*
 * Keeps each running instance's working folder under a per-user root in the system temporary
 * folder, named after the process id, and removes it when the instance ends or after the instance
 * has died. rootPath and tmpPath only build paths. The two removal functions act only on folders
 * that isOwnFolder confirms are real directories of the effective user, and they check the root
 * before anything inside it. ensurePath and the remembered-folder file rely on PrivateFiles for
 * their ownership and link checks. That file is read with a size cap and rewritten in place after
 * truncation.
 */
#include "upgrade/workfolders.h"

#include "common/privatefiles.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace WorkFolders {

namespace {

const char instancePrefix[] = "run-";
// Caps how much of the remembered-folder file is read, so an oversized file cannot fill memory;
// anything past the cap is dropped.
constexpr qint64 lastDirFileLimit = 64 * 1024; // a folder path, with room to spare

// A folder of this user's, not a link: the only kind removed here.
bool isOwnFolder(const QString &path)
{
    // lstat does not follow a symbolic link, so a link reports as a link, fails S_ISDIR and is
    // never treated as a folder to remove.
    struct stat info;
    return lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode)
           && info.st_uid == geteuid();
}

bool processIsGone(qint64 pid)
{
    // Signal 0 only tests whether the process exists. Only ESRCH counts as gone, so a process of
    // another user (EPERM) keeps its folder. pid 0 or below is refused because kill would then
    // address process groups.
    return pid > 0 && kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

} // namespace

QString rootPath()
{
    return QDir::tempPath() + QStringLiteral("/VelmarV3TmpPath");
}

QString tmpPath()
{
    return rootPath() + QLatin1Char('/') + QLatin1String(instancePrefix) + QString::number(getpid());
}

void removeLeftovers()
{
    // A root that is missing, a link or someone else's leaves everything inside it untouched.
    if (!isOwnFolder(rootPath()))
        return;
    const QStringList names = QDir(rootPath()).entryList({QLatin1String(instancePrefix) + QLatin1Char('*')},
                                                         QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString &name : names) {
        bool isPid = false;
        // "run-1234" gives mid(4) = "1234" and pid 1234. A name like "run-abc" sets isPid false
        // and is skipped.
        const qint64 pid = name.mid(int(qstrlen(instancePrefix))).toLongLong(&isPid);
        const QString folder = rootPath() + QLatin1Char('/') + name;
        // Each entry is checked again on its own, because the listing also returns links to
        // folders.
        if (isPid && processIsGone(pid) && isOwnFolder(folder)) {
            qDebug() << "Removed the working folder of an instance that ended:" << folder;
            QDir(folder).removeRecursively();
        }
    }
}

void removeInstanceFolder()
{
    // Inside our own 0700 root, and never through a link.
    if (isOwnFolder(rootPath()) && isOwnFolder(tmpPath()))
        QDir(tmpPath()).removeRecursively();
}

QString indexCopyPath()
{
    return tmpPath() + QStringLiteral("/qmake/dev.jn");
}

bool ensurePath(const QString &path)
{
    return PrivateFiles::ensureFolder(path);
}

void clearFilesInDirectory(const QString &path)
{
    QDir dir(path);
    if (!dir.exists()) {
        qDebug() << "Directory does not exist:" << path;
        return;
    }
    const QFileInfoList files = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &file : files) {
        const QString filePath = file.absoluteFilePath();
        if (QFile::remove(filePath))
            qDebug() << "Removed file:" << filePath;
        else
            qDebug() << "Failed to remove file:" << filePath;
    }
}

void listImgFiles(const QString &path, QList<QString> &files)
{
    QDir dir(path);
    if (!dir.exists()) {
        qDebug() << "指定的路径无效!";
        return;
    }
    const QFileInfoList images = dir.entryInfoList({QStringLiteral("*.img")}, QDir::Files,
                                                   QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo &image : images) {
        qDebug() << "文件路径：" << image.absoluteFilePath();
        files.append(image.fileName());
    }
}

QString loadLastDir(const QString &lastDirFile)
{
    const int fd = PrivateFiles::openOwnFile(lastDirFile, O_RDONLY);
    QFile file;
    // If QFile cannot take the descriptor, it does not own it, so it is closed here by hand.
    if (fd < 0 || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            close(fd);
        return QString();
    }
    return QString::fromUtf8(file.read(lastDirFileLimit)).trimmed();
}

void saveLastDir(const QString &lastDirFile, const QString &dir)
{
    // The temporary folder may be shared: a link planted under this name must not make us
    // overwrite the file it points to.
    const int fd = PrivateFiles::openOwnFile(lastDirFile, O_WRONLY | O_CREAT);
    QFile file;
    // Truncating before the write matters: writing "/a" over "/home/x" without it would read back
    // as "/aome/x".
    if (fd < 0 || ftruncate(fd, 0) != 0 || !file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            close(fd);
        return;
    }
    file.write(dir.toUtf8());
}

} // namespace WorkFolders
