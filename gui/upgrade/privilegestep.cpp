/*
 * Supplies the password side of running a tool under sudo -A. prepareAskpass finds the askpass
 * program, or on macOS writes an osascript through writeAskpassScript, which checks the folder and
 * any existing file before creating a new one exclusively. wrapInSudo then swaps the process's
 * program for sudo and puts SUDO_ASKPASS and the run-counting file's name in a copy of the system
 * environment. AskpassRuns supplies that file.
 */
#include "upgrade/privilegestep.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace PrivilegeStep {

namespace {

const char sudoPath[] = "/usr/bin/sudo";

// Another user who may write into the folder could swap the script for one that keeps the
// password; a sticky folder lets nobody but us rename or delete our file.
bool folderIsSafe(const QByteArray &folder)
{
    struct stat info;
    if (::stat(folder.constData(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        qWarning() << "askpass folder unusable:" << folder << std::strerror(errno);
        return false;
    }
    // A folder owned by this effective user or by root passes; any other owner fails.
    if (info.st_uid != ::geteuid() && info.st_uid != 0) {
        qWarning() << "askpass folder belongs to another user:" << folder;
        return false;
    }
    // A group- or world-writable folder passes only with the sticky bit, as a shared /tmp with
    // mode 1777 has.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) && !(info.st_mode & S_ISVTX)) {
        qWarning() << "askpass folder writable by others:" << folder;
        return false;
    }
    return true;
}

// Loops because write may store fewer bytes than asked. EINTR retries, while an error or a
// zero-byte write returns false.
bool writeAll(int fd, const QByteArray &data)
{
    qsizetype written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + written, size_t(data.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += n;
    }
    return true;
}

} // namespace

QByteArray askpassScript()
{
    return QByteArrayLiteral(
        "#!/usr/bin/osascript\n"
        "on run\n"
        "    display dialog \"Enter administrator password:\" default answer \"\" with hidden answer "
        "buttons {\"OK\"} default button 1\n"
        "    return text returned of result\n"
        "end run\n");
}

bool writeAskpassScript(const QString &path)
{
    // The folder is checked first because the file checks below mean little if others can replace
    // entries in it.
    if (!folderIsSafe(QFile::encodeName(QFileInfo(path).absolutePath())))
        return false;
    const QByteArray file = QFile::encodeName(path);
    // An earlier run's script is replaced (whatever its rights became); anything else
    // someone may have planted there - a link, a FIFO, another user's file - is refused.
    struct stat info;
    if (::lstat(file.constData(), &info) == 0) {
        // Exactly one link is required, so the name being removed is the file's only name.
        if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1) {
            qWarning() << "askpass script refused, not a plain file of ours:" << path;
            return false;
        }
        if (::unlink(file.constData()) != 0) {
            qWarning() << "old askpass script not removed:" << path << std::strerror(errno);
            return false;
        }
    }
    // O_EXCL with O_NOFOLLOW: a new file of ours, or nothing, even if someone is quick.
    const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRWXU);
    if (fd < 0) {
        qWarning() << "askpass script not created:" << path << std::strerror(errno);
        return false;
    }
    // fchmod sets 0700 whatever the umask did to open's mode. close runs even after a failed
    // write, and both must succeed.
    const bool written = writeAll(fd, askpassScript()) && ::fchmod(fd, S_IRWXU) == 0;
    const bool closed = ::close(fd) == 0;
    return written && closed;
}

// QTemporaryFile fills in the XXXXXX with a unique suffix when it opens. Closing it keeps the file
// on disk until the object is destroyed, so the file lasts as long as this AskpassRuns.
AskpassRuns::AskpassRuns()
    : file(QDir(QDir::tempPath()).filePath(QStringLiteral("velmar-askpass-XXXXXX")))
{
    made = file.open();
    file.close();
}

QString AskpassRuns::path() const
{
    return made ? file.fileName() : QString();
}

QString prepareAskpass(const QString &programDir)
{
#ifdef Q_OS_MACOS
    Q_UNUSED(programDir);
    const QString script = QDir(QDir::tempPath()).filePath(QStringLiteral("qt_askpass.scpt"));
    if (!writeAskpassScript(script)) {
        qWarning() << "Create askpass script failed";
        return QString();
    }
    return script;
#else
    const QString program = QDir(programDir).filePath(QString::fromLatin1(askpassProgramName));
    // isExecutable is also false for a missing file, so one check covers both.
    if (!QFileInfo(program).isExecutable()) {
        qWarning() << "askpass program missing:" << program;
        return QString();
    }
    return program;
#endif
}

void wrapInSudo(QString &program, QStringList &arguments, QProcess *process, const QStringList &command,
                const QString &programDir, const QString &askpassRuns)
{
    const QString askpass = prepareAskpass(programDir);
    // Returning here leaves program, arguments and environment untouched, so the caller runs the
    // tool directly.
    if (askpass.isEmpty())
        return;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("SUDO_ASKPASS"), askpass);
    // sudo starts the askpass program with the caller's environment.
    if (!askpassRuns.isEmpty())
        environment.insert(QString::fromLatin1(askpassRunsVariable), askpassRuns);
    else
        environment.remove(QString::fromLatin1(askpassRunsVariable));
    process->setProcessEnvironment(environment);
    program = QString::fromLatin1(sudoPath);
    // For example, command {tool, -d, 1:2-3, image, x.img} becomes sudo -A tool -d 1:2-3 image
    // x.img.
    arguments = QStringList{QStringLiteral("-A")} + command;
}

} // namespace PrivilegeStep
