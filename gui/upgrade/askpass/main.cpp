// VelmarAskpass: the password dialog that sudo -A runs for Velmar (named in SUDO_ASKPASS).
// sudo passes its prompt as the first argument and reads the answer, one line, from standard
// output; exit status 1 tells it the user cancelled.
#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>

#include <cstdio>

#ifdef Q_OS_LINUX
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#endif

int main(int argc, char *argv[])
{
#ifdef Q_OS_LINUX
    // Once sudo is gone (Velmar was closed) nobody reads the answer: the dialog goes too.
    const pid_t sudo = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != sudo)
        return 1;
#endif
    QApplication app(argc, argv);

    QInputDialog dialog;
    dialog.setWindowTitle(QStringLiteral("Velmar"));
    dialog.setLabelText(argc > 1 ? QString::fromLocal8Bit(argv[1])
                                 : QStringLiteral("Enter administrator password:"));
    dialog.setTextEchoMode(QLineEdit::Password);
    if (dialog.exec() != QDialog::Accepted)
        return 1;

    const QByteArray answer = dialog.textValue().toUtf8() + '\n';
    const bool written = std::fwrite(answer.constData(), 1, size_t(answer.size()), stdout) == size_t(answer.size());
    return written && std::fflush(stdout) == 0 ? 0 : 1;
}
