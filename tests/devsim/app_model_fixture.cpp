/*
 * Provides the in-process helpers for the application-model tests: the update-mode report, a
 * libusb look at one bus place with a bounded wait, and a uevent listener that parses the bus's
 * messages. AppModelTest needs a umockdev testbed and opens a libusb context in SetUp. add_model
 * and add_upgrade_device build objects on the shared bus and plug them. TearDown exits libusb,
 * then destroys models, then the upgrade front ends before the devices they refer to.
 */
#include "app_model_fixture.h"

#include "raw_usb_host.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace appmodel {

namespace {

// The preload sleeps after every forwarded ioctl: keep the timer slack small.
const int kTimerSlack = prctl(PR_SET_TIMERSLACK, 1UL);

// Eleven bytes with no terminating zero, so sizeof copies exactly the command.
const char kCommand[] = {'C', 'R', 'T', 0, 0, 'A', 'P', 'P', 'N', 'E', 'W'};

} // namespace

Bytes update_report(devsim::UpdateLayout layout)
{
    // Everything after the command stays zero. In the numbered layout byte 0 carries report ID 4
    // and the command starts at byte 1.
    Bytes report(513, 0);
    const size_t at = layout == devsim::UpdateLayout::numbered ? 1 : 0;
    if (at)
        report[0] = 4;
    memcpy(report.data() + at, kCommand, sizeof kCommand);
    return report;
}

UsbSeen usb_at(libusb_context *ctx, const UsbPlace &place)
{
    UsbSeen seen;
    libusb_device **list = nullptr;
    // A failed listing returns the all-zero result, which reads the same as nothing at the place.
    if (libusb_get_device_list(ctx, &list) < 0)
        return seen;
    if (libusb_device *d = rawusb::find_at(list, place.bus, place.ports)) {
        libusb_device_descriptor desc{};
        libusb_get_device_descriptor(d, &desc);
        seen = UsbSeen{desc.idVendor, desc.idProduct, libusb_get_device_address(d)};
    }
    // seen holds only copied numbers, so the list can be freed and its devices unreferenced.
    libusb_free_device_list(list, 1);
    return seen;
}

// The place is checked before the deadline test, so even timeout 0 looks once. Polling is every 5
// ms.
bool wait_usb_at(libusb_context *ctx, const UsbPlace &place, uint16_t vid, uint16_t pid, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const UsbSeen seen = usb_at(ctx, place);
        if (seen.vid == vid && seen.pid == pid)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool has_event(const std::vector<std::string> &events, const std::string &text)
{
    for (const std::string &e : events)
        if (e.find(text) != std::string::npos)
            return true;
    return false;
}

UeventListener::UeventListener()
{
    // The preload turns this into a socket in the testbed that receives the bus's uevents.
    fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 2; // udev's group
    // A missing socket is a non-fatal failure; take then returns nothing.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        ADD_FAILURE() << "no uevent socket: " << strerror(errno);
}

UeventListener::~UeventListener()
{
    if (fd_ >= 0)
        close(fd_);
}

std::vector<std::string> UeventListener::take(int timeout_ms)
{
    std::vector<std::string> events;
    pollfd p{fd_, POLLIN, 0};
    // The timeout restarts with every message, so reading stops only after a quiet spell of
    // timeout_ms.
    while (poll(&p, 1, timeout_ms) == 1) {
        char buf[8192];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        // The message holds NUL-separated KEY=value properties after a header.
        std::string action, subsystem, name;
        // Each step skips one string and its NUL. strnlen is bounded by n, so a last field without
        // a NUL stays inside the buffer. The header is read as a field too but matches no prefix.
        for (ssize_t at = 0; at < n; at += ssize_t(strnlen(buf + at, size_t(n - at))) + 1) {
            const std::string field(buf + at, strnlen(buf + at, size_t(n - at)));
            if (field.rfind("ACTION=", 0) == 0)
                action = field.substr(7);
            else if (field.rfind("SUBSYSTEM=", 0) == 0)
                subsystem = field.substr(10);
            else if (field.rfind("DEVNAME=", 0) == 0)
                name = field.substr(8);
            else if (field.rfind("DEVPATH=", 0) == 0 && name.empty())
                name = field.substr(field.rfind('/') + 1);
        }
        // Missing properties leave empty parts, e.g. "add usb " with no name.
        events.push_back(action + " " + subsystem + " " + name);
    }
    return events;
}

void AppModelTest::SetUp()
{
    ASSERT_NE(nullptr, getenv("UMOCKDEV_DIR")) << "no testbed";
    ASSERT_EQ(0, libusb_init(&usb));
}

void AppModelTest::TearDown()
{
    if (usb)
        libusb_exit(usb);
    usb = nullptr;
    models.clear();
    upgrade_front_ends.clear();
    upgrade_devices.clear();
}

devsim::UsbFrontEnd &AppModelTest::add_upgrade_device(UsbPlace place)
{
    // The device is created first because its front end is built on a reference to it.
    upgrade_devices.push_back(std::make_unique<devsim::UpgradeDevice>(devsim::DeviceConfig()));
    upgrade_front_ends.push_back(std::make_unique<devsim::UsbFrontEnd>(bus, *upgrade_devices.back(), std::move(place),
                                                                       devsim::UsbFrontEndConfig()));
    upgrade_front_ends.back()->plug();
    return *upgrade_front_ends.back();
}

AppModel &AppModelTest::add_model(AppModelConfig config, UsbPlace place)
{
    models.push_back(std::make_unique<AppModel>(bus, std::move(place), std::move(config)));
    models.back()->plug();
    return *models.back();
}

AppModelConfig AppModelTest::model(uint16_t vid, uint16_t pid, std::vector<int> interfaces)
{
    AppModelConfig c;
    c.vid = vid;
    c.pid = pid;
    c.hid_interfaces = std::move(interfaces);
    // Models from this helper come back 50 ms after restarting.
    c.back_after_ms = 50;
    return c;
}

} // namespace appmodel
