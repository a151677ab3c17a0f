// VelmarAskpass: the password dialog that sudo -A runs for Velmar (named in SUDO_ASKPASS).
// sudo passes its prompt as the first argument and reads the answer, one line, from standard
// output; exit status 1 tells it the user cancelled.
#include <QApplication>
#include <QFile>
#include <QInputDialog>
#include <QLineEdit>
#include <QTimer>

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

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);

    QInputDialog dialog;
    dialog.setWindowTitle(QStringLiteral("Velmar"));
    dialog.setLabelText(argc > 1 ? QString::fromLocal8Bit(argv[1])
                                 : QStringLiteral("Enter administrator password:"));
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
