// Application models on the emulated bus in numbers: how long plugging N models takes (the
// setup of a poll benchmark), what one enumeration costs a host with N models on the bus
// (hidapi's hidraw backend and libusb's device list, in this process), and how long a model
// takes from the update-mode report to its upgrade device on the bus.
//
//   app_model_bench [N...]     (default 1 20 100); run it with TMPDIR on a local disk
#include "app_model.h"

#include <hidapi.h>
#include <libusb.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace devsim;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double cpu_ms()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// Best of a few rounds, in milliseconds.
template <typename F>
double best_ms(int rounds, F f)
{
    double best = 1e18;
    for (int i = 0; i < rounds; i++) {
        const auto start = Clock::now();
        f();
        best = std::min(best, ms_since(start));
    }
    return best;
}

void run(int n)
{
    UsbBus bus;
    std::vector<std::unique_ptr<AppModel>> models;
    const auto start = Clock::now();
    const double cpu_start = cpu_ms();
    for (int i = 0; i < n; i++) {
        AppModelConfig config;
        config.vid = 0x5548;
        config.pid = uint16_t(0x1000 + i);
        config.hid_interfaces = i % 2 ? std::vector<int>{0, 1} : std::vector<int>{0};
        config.back_after_ms = 0;
        // Seven ports a hub, as on a real one.
        models.push_back(std::make_unique<AppModel>(bus, UsbPlace{1, {1 + i / 7, 1 + i % 7}}, config));
        models.back()->plug();
    }
    const double plug_ms = ms_since(start), plug_cpu_ms = cpu_ms() - cpu_start;

    int hid_entries = 0;
    const double hid_ms = best_ms(5, [&] {
        hid_device_info *list = hid_enumerate(0, 0);
        hid_entries = 0;
        for (hid_device_info *d = list; d; d = d->next)
            hid_entries++;
        hid_free_enumeration(list);
    });
    libusb_context *ctx = nullptr;
    libusb_init(&ctx);
    ssize_t usb_devices = 0;
    const double usb_ms = best_ms(5, [&] {
        libusb_device **list = nullptr;
        usb_devices = libusb_get_device_list(ctx, &list);
        libusb_free_device_list(list, 1);
    });
    libusb_exit(ctx);

    // The last model: report written to its first hidraw node until its upgrade device is on the bus.
    AppModel &last = *models.back();
    unsigned char report[513] = {'C', 'R', 'T', 0, 0, 'A', 'P', 'P', 'N', 'E', 'W'};
    const auto restart = Clock::now();
    hid_device *h = hid_open_path(last.hidraw_devnodes()[0].c_str());
    const bool written = h && hid_write(h, report, sizeof report) == int(sizeof report);
    if (h)
        hid_close(h);
    const bool back = written && last.wait_upgrade_present(10000);
    const double restart_ms = ms_since(restart);

    const auto unplug = Clock::now();
    models.clear();
    const double unplug_ms = ms_since(unplug);
    hid_exit();

    printf("%4d models: plug %8.1f ms (%6.1f ms CPU), hid_enumerate %6.2f ms (%d entries), "
           "libusb device list %6.2f ms (%zd devices), report to upgrade device %6.1f ms%s, unplug %7.1f ms\n",
           n, plug_ms, plug_cpu_ms, hid_ms, hid_entries, usb_ms, usb_devices, restart_ms, back ? "" : " (FAILED)",
           unplug_ms);
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    prctl(PR_SET_TIMERSLACK, 1UL);
    std::vector<int> counts;
    for (int i = 1; i < argc; i++)
        counts.push_back(atoi(argv[i]));
    if (counts.empty())
        counts = {1, 20, 100};
    for (int n : counts) {
        if (n < 1 || n > 120) {
            fprintf(stderr, "app_model_bench: between 1 and 120 models (one bus of 127 addresses)\n");
            return 2;
        }
        run(n);
    }
    return 0;
}
