#include "upgrade/workfolders.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace WorkFolders {

QString tmpPath()
{
    return QDir::tempPath() + QStringLiteral("/VelmarV3TmpPath");
}

QString indexCopyPath()
{
    return tmpPath() + QStringLiteral("/qmake/dev.jn");
}

bool ensurePath(const QString &path)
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
    QFile file(lastDirFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    return QString::fromUtf8(file.readAll()).trimmed();
}

void saveLastDir(const QString &lastDirFile, const QString &dir)
{
    // The temporary folder may be shared: a link planted under this name must not make us
    // overwrite the file it points to.
    const int fd = open(QFile::encodeName(lastDirFile).constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    struct stat info;
    QFile file;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() || ftruncate(fd, 0) != 0
        || !file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        close(fd);
        return;
    }
    file.write(dir.toUtf8());
}

} // namespace WorkFolders
