// A host program for devsim-usb's models: sends the update-mode report the way Velmar does
// (hidapi's hidraw backend, 513 bytes) and waits until the upgrade device is at the
// product's port path.
//   hid_update_sender VID PID plain|numbered [INTERFACE] [BUS:PORTS]
// BUS:PORTS picks the product at that place among several of one model (default: the
// first listed). Prints "write res: N" and "upgrade device VID:PID at BUS:PORTS" for the
// first upgrade device that was not on the bus before the report. Exit status 0 when it
// came at the product's place, 1 when the write failed or it came elsewhere or not at
// all, 2 on bad use.
#include <hidapi.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<uint8_t> ports_of(libusb_device *d)
{
    uint8_t ports[8];
    const int n = libusb_get_port_numbers(d, ports, sizeof ports);
    return std::vector<uint8_t>(ports, ports + (n > 0 ? n : 0));
}

std::string place_text(int bus, const std::vector<uint8_t> &ports)
{
    std::string s = std::to_string(bus) + ":";
    for (size_t i = 0; i < ports.size(); i++)
        s += (i ? "-" : "") + std::to_string(ports[i]);
    return s;
}

// The places ("BUS:PORTS") of the devices with the identity, in libusb's order.
std::vector<std::string> places_of(libusb_context *ctx, uint16_t vid, uint16_t pid)
{
    std::vector<std::string> places;
    libusb_device **list = nullptr;
    if (libusb_get_device_list(ctx, &list) < 0)
        return places;
    for (int i = 0; list[i]; i++) {
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(list[i], &desc) == 0 && desc.idVendor == vid && desc.idProduct == pid)
            places.push_back(place_text(libusb_get_bus_number(list[i]), ports_of(list[i])));
    }
    libusb_free_device_list(list, 1);
    return places;
}

std::string first_line_of(const std::string &path)
{
    char line[64] = {};
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return "";
    if (!fgets(line, sizeof line, f))
        line[0] = 0;
    fclose(f);
    std::string s = line;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// The place of the USB device behind a hidraw node ("/dev/hidrawN"), from sysfs: the node's
// HID device sits in the interface, in the device.
std::string place_of_hidraw(const std::string &node)
{
    const std::string usb = "/sys/class/hidraw/" + node.substr(node.rfind('/') + 1) + "/device/../../";
    std::string devpath = first_line_of(usb + "devpath");
    for (char &c : devpath)
        c = c == '.' ? '-' : c;
    return first_line_of(usb + "busnum") + ":" + devpath;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || argc > 6 || (strcmp(argv[3], "plain") && strcmp(argv[3], "numbered"))) {
        fprintf(stderr, "usage: hid_update_sender VID PID plain|numbered [INTERFACE] [BUS:PORTS]\n");
        return 2;
    }
    const auto vid = uint16_t(strtoul(argv[1], nullptr, 16));
    const auto pid = uint16_t(strtoul(argv[2], nullptr, 16));
    const bool numbered = !strcmp(argv[3], "numbered");
    int interface = -1;
    std::string place;
    for (int i = 4; i < argc; i++) {
        if (strchr(argv[i], ':'))
            place = argv[i];
        else
            interface = atoi(argv[i]);
    }

    libusb_context *ctx = nullptr;
    if (libusb_init(&ctx) != 0)
        return 1;
    const std::vector<std::string> products = places_of(ctx, vid, pid);
    if (place.empty() && !products.empty())
        place = products.front();
    if (std::find(products.begin(), products.end(), place) == products.end()) {
        fprintf(stderr, "hid_update_sender: no %04x:%04x at %s on the bus\n", vid, pid,
                place.empty() ? "any place" : place.c_str());
        return 1;
    }
    std::vector<std::string> upgrade_before;
    for (uint16_t upgrade_pid : {0x6677, 0x8899})
        for (const std::string &p : places_of(ctx, 0x33C3, upgrade_pid))
            upgrade_before.push_back(p);

    std::string path;
    hid_device_info *list = hid_enumerate(vid, pid);
    for (hid_device_info *d = list; d && path.empty(); d = d->next)
        if ((interface < 0 || d->interface_number == interface) && place_of_hidraw(d->path) == place)
            path = d->path;
    hid_free_enumeration(list);
    hid_device *h = path.empty() ? nullptr : hid_open_path(path.c_str());
    if (!h) {
        fprintf(stderr, "hid_update_sender: cannot open the HID interface of %04x:%04x at %s\n", vid, pid,
                place.c_str());
        return 1;
    }
    unsigned char report[513] = {};
    const char command[] = {'C', 'R', 'T', 0, 0, 'A', 'P', 'P', 'N', 'E', 'W'};
    if (numbered)
        report[0] = 4; // the report number, then the command
    memcpy(report + (numbered ? 1 : 0), command, sizeof command);
    const int res = hid_write(h, report, sizeof report);
    printf("write res: %d\n", res);
    hid_close(h);
    hid_exit();
    if (res <= 0)
        return 1;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        for (uint16_t upgrade_pid : {0x6677, 0x8899}) {
            for (const std::string &p : places_of(ctx, 0x33C3, upgrade_pid)) {
                if (std::find(upgrade_before.begin(), upgrade_before.end(), p) != upgrade_before.end())
                    continue;
                printf("upgrade device 33c3:%04x at %s\n", upgrade_pid, p.c_str());
                libusb_exit(ctx);
                return p == place ? 0 : 1;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fprintf(stderr, "hid_update_sender: no upgrade device came\n");
    libusb_exit(ctx);
    return 1;
}
