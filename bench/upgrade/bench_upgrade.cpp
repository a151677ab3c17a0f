// One whole upgrade of an 8 MiB image on the emulated road: the real window, an emulated
// Kv012 that restarts into the upgrade device, nginx over HTTPS, morvast through the real
// sudo -A (as root). Prints the wall time from Start to "Upgrade Successful" split by phase,
// and the longest time the GUI thread did not process events.
//
//   build/bench/upgrade/bench_upgrade [runs, default 3]      (root; the tests' servers)
#include "shell/backgroundwidget.h"
#include "shell/bringtoforeground.h"

#include "app_model.h"
#include "testservers.h"
#include "upgradetestsupport.h"
#include "usb_bus.h"

#include <QApplication>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QTimer>

#include <libusb.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>

namespace {

// A phase runs from the first log line holding `from` to the first later one holding `to`.
struct Phase {
    const char *name;
    const char *from;
    const char *to;
};

// Each phase is timed from its first marker line to the first later line holding the end marker.
// Flash starts on the same line that ends the switch phase, so they share a timestamp. A phase
// whose markers never show prints -1.00.
const Phase phases[] = {
    {"index", "Try To Get File Address...", "parse json Success"},
    {"download", "try to download file...", "merge Files Success"},
    {"MD5", "now check downloadfile md5..", "File MD5 verified successfully."},
    {"switch to the upgrade device", "try to bootloader...", "Upgrade fwc:"},
    {"flash", "Upgrade fwc:", "Burn Image Success"},
    {"reset", "run usb reset.", "RunCmdReset Done."},
};

std::vector<imgpack::Component> eightMiB()
{
    // 64 KiB + 6 MiB + (2 MiB − 64 KiB) gives exactly 8 MiB (8,388,608 bytes). Only the spl
    // component carries the "run" attribute.
    return {testsupport::image_component("image.target.spl", "run", 64 * 1024, 1),
            testsupport::image_component("image.target.os", "", 6 * 1024 * 1024, 3),
            testsupport::image_component("image.target.data", "", 2 * 1024 * 1024 - 64 * 1024, 5)};
}

// Runs the event loop until pred holds; false after timeoutMs.
template <typename Pred>
bool waitUntil(Pred pred, int timeoutMs)
{
    QEventLoop loop;
    QTimer check;
    // The predicate is polled every 10 ms rather than signalled, so the wait can end up to one
    // tick after the condition holds.
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (pred())
            loop.exit(0);
    });
    check.start(10);
    // The timeout exits with 1, so exec returns 0 only when a poll saw pred hold.
    QTimer::singleShot(timeoutMs, &loop, [&] { loop.exit(1); });
    // If pred already holds, the loop is never entered. Both timers belong to this frame, so the
    // lambdas' captured references stay valid while exec runs.
    return pred() || loop.exec() == 0;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The markers matched below, such as "Upgrade Successful", are English text.
    qputenv("LANG", "en_US.UTF-8");
    QApplication app(argc, argv);
    // A count of 0, a negative count or text that is not a number gives no runs at all.
    const int runs = argc > 1 ? atoi(argv[1]) : 3;
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_upgrade: run as root (the tool goes through sudo)\n");
        return 2;
    }
    // Kept alive until main returns, so it covers every run.
    UpgradeTest::SudoersDropIn keepEmulation(
        UpgradeTest::keepEmulationRules(QCoreApplication::applicationDirPath()));
    devsim::UsbBus bus;
    UpgradeTest::preloadEmulationForChildren();
    libusb_init(nullptr);

    TestServers servers;
    const QString error = servers.startTrusted();
    if (!error.isEmpty()) {
        std::fprintf(stderr, "bench_upgrade: %s\n", qPrintable(error));
        return 1;
    }
    qputenv("VELMAR_CONTENT_SERVER", servers.nginxOrigin().toUtf8());
    QTemporaryDir dir;
    QDir::setCurrent(dir.path());
    if (!UpgradeTest::writeImage(dir.filePath("fw.img"), eightMiB()))
        return 1;
    QFile file(dir.filePath("fw.img"));
    file.open(QIODevice::ReadOnly);
    // The MD5 is computed over the bytes putFile returns, and the index is built from those same
    // bytes.
    const QByteArray image = servers.putFile("fw/kv012.img", file.readAll());
    const QString url = servers.nginxOrigin() + "/fw/kv012.img";
    const QJsonObject entry{{"fileURL", url},
                            {"md5", QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Md5).toHex())},
                            {"downloadURL", url}};
    servers.putFile("Korvane/firmware/firmware-version-check-test.json",
                    QJsonDocument(QJsonObject{{"CurrentVersion", QJsonObject{{"Kv012", entry}}}}).toJson());

    std::printf("image %lld bytes; %d runs\n", (long long)image.size(), runs);
    for (int run = 1; run <= runs; run++) {
        devsim::AppModelConfig config;
        config.vid = 0x0300;
        config.pid = 0x1010;
        // Each run plugs its device at port path {4, run} on bus 1, so no two runs share a place.
        devsim::AppModel model(bus, devsim::UsbPlace{1, {4, run}}, config);
        model.plug();

        BackgroundWidget backdrop;
        auto *window = new bringToForeground(&backdrop, false, false, QString());
        backdrop.show();
        window->restartCheckBox->setChecked(true);
        QElapsedTimer clock;
        std::vector<std::pair<qint64, QString>> lines;
        QObject::connect(window, &bringToForeground::sigAppendLog, window,
                         [&](TextWindow *, const QString &line) { lines.push_back({clock.elapsed(), line}); },
                         Qt::QueuedConnection);
        // If the success title never arrives, this stays -1 and the report prints -0.00 s.
        qint64 successAt = -1;
        QObject::connect(window, &bringToForeground::sigSetStateTitle, window,
                         [&](const QString &title) {
                             if (title.contains("Upgrade Successful"))
                                 successAt = clock.elapsed();
                         },
                         Qt::QueuedConnection);
        // The GUI thread's pulse: the longest gap between two ticks of a 2 ms timer.
        QTimer pulse;
        // PreciseTimer keeps ticks close to 2 ms, so a long gap reflects a stalled event loop
        // rather than coarse timer rounding.
        pulse.setTimerType(Qt::PreciseTimer);
        QElapsedTimer sinceTick;
        qint64 longestGap = 0, longestAt = 0;
        QObject::connect(&pulse, &QTimer::timeout, [&] {
            const qint64 gap = sinceTick.restart();
            // A gap counts only once the clock runs. A 250 ms stall records 250 along with the
            // clock time at which it ended.
            if (clock.isValid() && gap > longestGap) {
                longestGap = gap;
                longestAt = clock.elapsed();
            }
        });

        // Recognised by the window's own polling, then pressed.
        if (!waitUntil([&] { return !window->currentDevice.name.isEmpty(); }, 10000)) {
            std::fprintf(stderr, "bench_upgrade: the device was not recognised\n");
            return 1;
        }

        // All three start right before the click, so every timing counts from the Start press.
        sinceTick.start();
        pulse.start(2);
        clock.start();
        window->startButton->click();
        // The upgrade counts as finished when Start is enabled again and the window's connect
        // timer is active. The result of the wait is not checked, so after 300 s the report is
        // printed anyway.
        waitUntil([&] { return window->startButton->isEnabled() && window->checkConnectTimer->isActive(); }, 300000);
        pulse.stop();

        std::printf("run %d: Start to \"Upgrade Successful\" %.2f s\n", run, successAt / 1000.0);
        for (const Phase &phase : phases) {
            qint64 from = -1, to = -1;
            for (const auto &[at, line] : lines) {
                // The else-if keeps a line that opens a phase from also closing it, so the end
                // marker must appear on a later line.
                if (from < 0 && line.contains(phase.from))
                    from = at;
                else if (from >= 0 && to < 0 && line.contains(phase.to))
                    to = at;
            }
            std::printf("  %-30s %7.2f s\n", phase.name, from >= 0 && to >= 0 ? (to - from) / 1000.0 : -1.0);
        }
        QString during;
        // Lines come in time order, so this keeps the last line logged at or before the longest
        // gap, cut to 60 characters. It stays empty if none came that early.
        for (const auto &[at, line] : lines)
            if (at <= longestAt)
                during = line.left(60).simplified();
        std::printf("  longest GUI-thread gap %lld ms, at %.2f s (after the line \"%s\")\n", (long long)longestGap,
                    longestAt / 1000.0, qPrintable(during));
        // Each run halts and unplugs its model before the next run plugs a new one.
        model.halt();
        model.unplug();
    }
    return 0;
}
