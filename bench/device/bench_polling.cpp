// The window's one-second poll on an emulated bus: the CPU time of one poll with 1, 20 and 100
// devices on the bus and with a duo model among them, and the growth of the process's open
// descriptors and memory while a duo model is polled for a long time.
//
//   build/bench/device/bench_polling [soak seconds, default 600; 0 skips the soak]
//
// The devices live in this process (the emulation's handlers run on their own threads); the
// poll's CPU time is the GUI thread's own, from CLOCK_THREAD_CPUTIME_ID.
#include "shell/backgroundwidget.h"
#include "shell/bringtoforeground.h"

#include "app_model.h"
#include "usb_bus.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QThread>
#include <QTimer>

#include <hidapi.h>
#include <libusb.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

double threadCpuMs()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

int openDescriptors()
{
    return int(QDir("/proc/self/fd").entryList(QDir::System | QDir::NoDotAndDotDot).size());
}

long rssKb()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

struct Bus {
    devsim::UsbBus bus;
    std::vector<std::unique_ptr<devsim::AppModel>> models;
    int port = 0;

    void plug(int vid, int pid, std::vector<int> interfaces = {0})
    {
        devsim::AppModelConfig config;
        config.vid = uint16_t(vid);
        config.pid = uint16_t(pid);
        config.hid_interfaces = interfaces;
        // Seven ports a hub: at most 127 addresses on a bus, hubs included.
        const int n = port++;
        models.push_back(std::make_unique<devsim::AppModel>(bus, devsim::UsbPlace{1, {1 + n / 7, 1 + n % 7}}, config));
        models.back()->plug();
    }
    void unplugAll()
    {
        for (auto &m : models)
            m->unplug();
        models.clear();
        port = 0; // the hubs stay: the next round plugs in behind the same ones
    }
};

// Median and worst CPU time of one poll over `polls` polls.
void measure(bringToForeground *window, const char *what, int polls)
{
    std::vector<double> ms;
    for (int i = 0; i < polls; i++) {
        const double before = threadCpuMs();
        window->UpDateConnectAndTitle();
        ms.push_back(threadCpuMs() - before);
        QCoreApplication::processEvents(); // the poll's queued log lines
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-44s median %7.2f ms   worst %7.2f ms   (%d polls, device \"%s\")\n", what, ms[ms.size() / 2],
                ms.back(), polls, qPrintable(window->currentDevice.name));
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int soakSeconds = argc > 1 ? atoi(argv[1]) : 600;
    QTemporaryDir work;
    QDir::setCurrent(work.path()); // the logs it appends to

    Bus bus;
    libusb_init(nullptr);
    BackgroundWidget backdrop;
    auto *window = new bringToForeground(&backdrop, false, false, QString());
    window->checkConnectTimer->stop();

    const int polls = 30;
    for (int devices : {1, 20, 100}) {
        // A listed model first, the rest unknown products.
        bus.plug(0x0300, 0x1010);
        for (int i = 1; i < devices; i++)
            bus.plug(0x7000, 0x1000 + i);
        QThread::msleep(500); // libusb hears of the plugs
        measure(window, qPrintable(QString("%1 devices").arg(devices)), polls);
        bus.unplugAll();
    }
    for (int devices : {1, 20, 100}) {
        bus.plug(0x6603, 0x1016, {0, 1}); // Kv048, a duo model: its HID devices are enumerated too
        for (int i = 1; i < devices; i++)
            bus.plug(0x7000, 0x1000 + i);
        QThread::msleep(500);
        measure(window, qPrintable(QString("%1 devices, one of them a duo model").arg(devices)), polls);
        // What the HID library alone takes to list every HID device, under the emulation.
        std::vector<double> ms;
        for (int i = 0; i < polls; i++) {
            const double before = threadCpuMs();
            hid_free_enumeration(hid_enumerate(0, 0));
            ms.push_back(threadCpuMs() - before);
        }
        std::sort(ms.begin(), ms.end());
        std::printf("%-44s median %7.2f ms\n", "  of which hid_enumerate(0, 0) alone", ms[ms.size() / 2]);
        bus.unplugAll();
    }

    if (soakSeconds <= 0)
        return 0;
    // The real timer, a duo model on the bus, for the whole soak.
    bus.plug(0x6603, 0x1016, {0, 1});
    QThread::msleep(500);
    window->UpDateConnectAndTitle();
    QCoreApplication::processEvents();
    const int fdStart = openDescriptors();
    const long rssStart = rssKb();
    int fdMax = fdStart;
    long rssMax = rssStart;
    QTimer sample;
    QObject::connect(&sample, &QTimer::timeout, [&] {
        fdMax = std::max(fdMax, openDescriptors());
        rssMax = std::max(rssMax, rssKb());
        // The log window keeps every line for the whole run: that much is expected to grow.
    });
    sample.start(1000);
    window->checkConnectTimer->start(1000);
    QElapsedTimer clock;
    clock.start();
    QTimer::singleShot(soakSeconds * 1000, &app, &QCoreApplication::quit);
    app.exec();
    const int lines = window->textWindow->textEdit->document()->blockCount();
    std::printf("soak %lld s with a duo model: descriptors %d -> %d (max %d), RSS %ld -> %ld kB (max %ld kB), "
                "%d log-window lines\n",
                clock.elapsed() / 1000, fdStart, openDescriptors(), fdMax, rssStart, rssKb(), rssMax, lines);
    return 0;
}
