// VelmarAskpass: the password dialog that sudo -A runs for Velmar (named in SUDO_ASKPASS).
// sudo passes its prompt as the first argument and reads the answer, one line, from standard
// output; exit status 1 tells it the user cancelled.
#include "upgrade/privilegestep.h"

#include <QApplication>
#include <QFile>
#include <QInputDialog>
#include <QLineEdit>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr int watchIntervalMs = 200;

// The parent of a process, or -1 once it is gone.
pid_t parentOf(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    // "pid (name) state ppid ...": the name may hold anything but ends at the last ')'.
    const QByteArray fields = stat.readAll();
    const QList<QByteArray> rest = fields.mid(fields.lastIndexOf(')') + 2).split(' ');
    return rest.size() > 1 ? pid_t(rest[1].toInt()) : -1;
}

// sudo runs us again after a wrong password, with the same prompt. Velmar names a file of its
// own for each tool run in which we count our runs: true from the second run on.
bool askedBefore()
{
    const QByteArray path = qgetenv(PrivilegeStep::askpassRunsVariable);
    if (path.isEmpty())
        return false;
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    bool before = false;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
        before = info.st_size > 0;
        before = ::write(fd, "+", 1) == 1 && before;
    }
    ::close(fd);
    return before;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);

    const QString prompt = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("Enter administrator password:");
    QInputDialog dialog;
    if (askedBefore()) {
        // sudo's own words, which it writes only where Velmar logs them.
        dialog.setWindowTitle(QStringLiteral("Velmar: Sorry, try again."));
        dialog.setLabelText(QStringLiteral("Sorry, try again.\n") + prompt);
    } else {
        dialog.setWindowTitle(QStringLiteral("Velmar"));
        dialog.setLabelText(prompt);
    }
    dialog.setTextEchoMode(QLineEdit::Password);

    // sudo holds back a SIGTERM while it waits for the password, so closing Velmar does not
    // end it: once Velmar (sudo's parent) or sudo is gone, nobody is left to use the answer.
    const pid_t sudo = getppid();
    const pid_t velmar = parentOf(sudo);
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &dialog, [&] {
        if (getppid() != sudo || parentOf(sudo) != velmar)
            dialog.reject();
    });
    watch.start(watchIntervalMs);

    if (dialog.exec() != QDialog::Accepted)
        return 1;

    const QByteArray answer = dialog.textValue().toUtf8() + '\n';
    const bool written = std::fwrite(answer.constData(), 1, size_t(answer.size()), stdout) == size_t(answer.size());
    return written && std::fflush(stdout) == 0 ? 0 : 1;
}
