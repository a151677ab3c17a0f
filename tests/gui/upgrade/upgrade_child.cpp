// Runs a piece of Velmar in a process of its own, for tests that close the window under it or
// run it as another user. Reports on standard output, one line each; "close" on standard
// input closes the backdrop, as a user would.
//   upgrade_child flash TOOL IMAGE PLACE  the runner flashes IMAGE with TOOL under sudo -A into
//                                         the device at PLACE ("1:1-2-3"); then "result N" and
//                                         "status KEY", the status the window would show
//   upgrade_child iap PROGRAMMER FILE  the IAP dialog starts a download of FILE
#include "iap/iapupdate.h"
#include "shell/backgroundwidget.h"
#include "upgrade/flashtoolrunner.h"
#include "upgrade/upgradestatus.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QThread>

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

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const QString mode = arguments.value(1);
    if (arguments.size() != (mode == QLatin1String("flash") ? 5 : 4)) {
        std::fprintf(stderr, "usage: upgrade_child flash TOOL IMAGE PLACE | iap PROGRAMMER FILE\n");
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
        const QStringList busAndPorts = arguments[4].split(QLatin1Char(':'));
        UsbBus::Place device;
        device.bus = busAndPorts.value(0).toInt();
        for (const QString &port : busAndPorts.value(1).split(QLatin1Char('-'), Qt::SkipEmptyParts))
            device.ports << port.toInt();
        std::unique_ptr<QThread> worker(QThread::create([&] {
            ToolOutput::SudoRefusal refusal = ToolOutput::SudoRefusal::none;
            FlashToolReport report = printingReport();
            report.sudoRefused = [&refusal](ToolOutput::SudoRefusal why) { refusal = why; };
            const int result = FlashTool::runImage(tool, device, image, QCoreApplication::applicationDirPath(), report);
            say(QStringLiteral("result %1").arg(result));
            say(QStringLiteral("status ")
                + QLatin1String(UpgradeStatus::afterFlash(result == ToolOutput::Succeeded, refusal).key));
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
    std::fprintf(stderr, "unknown mode %s\n", qPrintable(mode));
    return 2;
}
