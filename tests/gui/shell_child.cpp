// Runs pieces of the shell in a process of their own, for tests whose cases end the process.
// SHELL_CHILD_MODE=runparams: parse the command line like Velmar; a message box that appears
//   is described on stdout and closed with its OK button, as a user would.
// SHELL_CHILD_MODE=busyclose: close the backdrop while a pool task is blocked.
#include "shell/backgroundwidget.h"
#include "shell/runmode.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QSemaphore>
#include <QTimer>
#include <QtConcurrent>

#include <cstdio>

static void closeMessageBoxesLikeAUser()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        if (!box || !box->isVisible())
            continue;
        std::printf("box title=[%s] text=[%s] icon=%d buttons=%d parent=%s\n",
                    qPrintable(box->windowTitle()), qPrintable(box->text()), int(box->icon()),
                    int(box->buttons().size()), box->parentWidget() ? "some" : "none");
        std::fflush(stdout);
        box->button(QMessageBox::Ok)->click();
    }
}

static int runParams(int argc, char **argv)
{
    BackgroundWidget backdrop;
    backdrop.show();

    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, &closeMessageBoxesLikeAUser);
    watcher.start(20);

    const RunParams params = checkAndApplyRunParams(argc, argv);
    std::printf("params kv031=%d korvane=%d device=[%s]\n", params.isKv031Mode, params.isKorvaneMode,
                qPrintable(params.deviceName));
    return 0;
}

static int busyClose(QApplication &app)
{
    BackgroundWidget backdrop;
    backdrop.show();

    static QSemaphore never;
    QSemaphore started;
    auto blocked = QtConcurrent::run([&started] {
        started.release();
        never.acquire();
    });
    started.acquire();

    QTimer::singleShot(0, &backdrop, [&backdrop] {
        std::printf("closing\n");
        std::fflush(stdout);
        backdrop.close();
    });
    app.exec();
    std::printf("event loop returned\n");
    return 3;
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QByteArray mode = qgetenv("SHELL_CHILD_MODE");
    if (mode == "runparams")
        return runParams(argc, argv);
    if (mode == "busyclose")
        return busyClose(app);
    std::fprintf(stderr, "unknown SHELL_CHILD_MODE\n");
    return 2;
}
