// Runs a piece of Velmar in a process of its own, for tests that close the window under it or
// run it as another user. Reports on standard output, one line each; "close" on standard
// input closes the backdrop, as a user would.
//   upgrade_child flash TOOL IMAGE PLACE  the runner flashes IMAGE with TOOL under sudo -A into
//                                         the device at PLACE ("1:1-2-3")
//   upgrade_child iap PROGRAMMER FILE  the IAP dialog starts a download of FILE
//   upgrade_child claim FOLDER PLACE   claims the product at PLACE with the lock files in
//                                      FOLDER, says "claimed" or "refused", and holds it
//   upgrade_child window               the main window in the normal mode, as a user at it:
//                                      once a product is recognised it says "recognised NAME
//                                      at PLACE", ticks the restart box and presses Start;
//                                      then "status TEXT" for each status line, "idle" when
//                                      the window is back from the upgrade
#include "iap/iapupdate.h"
#include "shell/backgroundwidget.h"
#include "shell/bringtoforeground.h"
#include "upgrade/deviceclaims.h"
#include "upgrade/flashtoolrunner.h"

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <unistd.h>

#include <cstdio>

namespace {

void say(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

FlashToolReport printingReport()
{
    FlashToolReport report;
    report.log = [](const QString &line) { say(QStringLiteral("log: ") + line); };
    report.setProgress = [](int value) { say(QStringLiteral("progress %1").arg(value)); };
    report.setPicture = [](double) {};
    report.repaintPicture = [] {};
    return report;
}

// "1:1-2-3" as the flashing tool's -d takes it.
UsbBus::Place parsePlace(const QString &text)
{
    const QStringList busAndPorts = text.split(QLatin1Char(':'));
    UsbBus::Place place;
    place.bus = busAndPorts.value(0).toInt();
    for (const QString &port : busAndPorts.value(1).split(QLatin1Char('-'), Qt::SkipEmptyParts))
        place.ports << port.toInt();
    return place;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const QString mode = arguments.value(1);
    const int expected = mode == QLatin1String("flash") ? 5 : mode == QLatin1String("window") ? 2 : 4;
    if (arguments.size() != expected) {
        std::fprintf(stderr, "usage: upgrade_child flash TOOL IMAGE PLACE | iap PROGRAMMER FILE | claim FOLDER PLACE | window\n");
        return 2;
    }

    BackgroundWidget backdrop;
    backdrop.show();
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &backdrop, [&] {
        char line[64] = {};
        if (::read(STDIN_FILENO, line, sizeof line - 1) > 0 && QByteArray(line).startsWith("close")) {
            say(QStringLiteral("closing"));
            backdrop.close();
        }
    });

    if (mode == QLatin1String("flash")) {
        const QString tool = arguments[2];
        const QString image = arguments[3];
        const UsbBus::Place device = parsePlace(arguments[4]);
        std::unique_ptr<QThread> worker(QThread::create([&] {
            const int result = FlashTool::runImage(tool, device, image, QCoreApplication::applicationDirPath(),
                                                   printingReport());
            say(QStringLiteral("result %1").arg(result));
        }));
        QObject::connect(worker.get(), &QThread::finished, &app, &QCoreApplication::quit);
        worker->start();
        const int status = app.exec();
        worker->wait();
        return status;
    }
    if (mode == QLatin1String("iap")) {
        IAPUpDate dialog(-1, -1, arguments[2], &backdrop, nullptr, nullptr);
        QObject::connect(&dialog, &IAPUpDate::sigSetprogressBarValue,
                         [](int value) { say(QStringLiteral("progress %1").arg(value)); });
        QObject::connect(&dialog, &IAPUpDate::iapFinished, &app, &QCoreApplication::quit);
        IAPArgs args;
        args.portType = QStringLiteral("USART");
        args.filePath = arguments[3];
        say(QStringLiteral("started %1").arg(dialog.startIap(args)));
        return app.exec();
    }
    if (mode == QLatin1String("window")) {
        auto *window = new bringToForeground(&backdrop, false, false, QString());
        window->show();
        QObject::connect(window, &bringToForeground::sigSetStateTitle,
                         [](const QString &title) { say(QStringLiteral("status ") + title); });
        bool pressed = false;
        QObject::connect(&window->upgradeState, &UpgradeState::phaseChanged, [&pressed](UpgradeState::Phase phase) {
            if (pressed && phase == UpgradeState::Phase::idle)
                say(QStringLiteral("idle"));
        });
        QTimer user;
        QObject::connect(&user, &QTimer::timeout, [&] {
            if (pressed || window->currentDevice.name.isEmpty() || !window->startButton->isEnabled())
                return;
            say(QStringLiteral("recognised %1 at %2")
                    .arg(window->currentDevice.name, window->currentDevice.place.toolArgument()));
            window->restartCheckBox->setChecked(true);
            pressed = true;
            window->startButton->click();
        });
        user.start(200);
        return app.exec();
    }
    if (mode == QLatin1String("claim")) {
        DeviceClaims claims(arguments[2]);
        say(claims.claim(parsePlace(arguments[3])) ? QStringLiteral("claimed") : QStringLiteral("refused"));
        return app.exec();
    }
    std::fprintf(stderr, "unknown mode %s\n", qPrintable(mode));
    return 2;
}
