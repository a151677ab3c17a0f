// A host program for devsim-usb's models: sends the update-mode report the way Velmar does
// (hidapi's hidraw backend, 513 bytes) and waits until the upgrade device is at the
// product's port path.
//   hid_update_sender VID PID plain|numbered [INTERFACE]
// Prints "write res: N" and "upgrade device VID:PID at BUS:PORTS". Exit status 0 when the
// upgrade device came, 1 when the write failed or it did not come, 2 on bad use.
#include <hidapi.h>
#include <libusb.h>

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

// The bus and ports of the first device with the identity; false when there is none.
bool find(libusb_context *ctx, uint16_t vid, uint16_t pid, int *bus, std::vector<uint8_t> *ports)
{
    libusb_device **list = nullptr;
    if (libusb_get_device_list(ctx, &list) < 0)
        return false;
    bool found = false;
    for (int i = 0; list[i] && !found; i++) {
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(list[i], &desc) == 0 && desc.idVendor == vid && desc.idProduct == pid) {
            *bus = libusb_get_bus_number(list[i]);
            *ports = ports_of(list[i]);
            found = true;
        }
    }
    libusb_free_device_list(list, 1);
    return found;
}

std::string place_text(int bus, const std::vector<uint8_t> &ports)
{
    std::string s = std::to_string(bus) + ":";
    for (size_t i = 0; i < ports.size(); i++)
        s += (i ? "-" : "") + std::to_string(ports[i]);
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || argc > 5 || (strcmp(argv[3], "plain") && strcmp(argv[3], "numbered"))) {
        fprintf(stderr, "usage: hid_update_sender VID PID plain|numbered [INTERFACE]\n");
        return 2;
    }
    const auto vid = uint16_t(strtoul(argv[1], nullptr, 16));
    const auto pid = uint16_t(strtoul(argv[2], nullptr, 16));
    const bool numbered = !strcmp(argv[3], "numbered");
    const int interface = argc == 5 ? atoi(argv[4]) : -1;

    libusb_context *ctx = nullptr;
    int bus = 0;
    std::vector<uint8_t> ports;
    if (libusb_init(&ctx) != 0 || !find(ctx, vid, pid, &bus, &ports)) {
        fprintf(stderr, "hid_update_sender: no %04x:%04x on the bus\n", vid, pid);
        return 1;
    }

    std::string path;
    hid_device_info *list = hid_enumerate(vid, pid);
    for (hid_device_info *d = list; d && path.empty(); d = d->next)
        if (interface < 0 || d->interface_number == interface)
            path = d->path;
    hid_free_enumeration(list);
    hid_device *h = path.empty() ? nullptr : hid_open_path(path.c_str());
    if (!h) {
        fprintf(stderr, "hid_update_sender: cannot open the HID interface of %04x:%04x\n", vid, pid);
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
            int upgrade_bus;
            std::vector<uint8_t> upgrade_ports;
            if (find(ctx, 0x33C3, upgrade_pid, &upgrade_bus, &upgrade_ports)) {
                printf("upgrade device 33c3:%04x at %s\n", upgrade_pid, place_text(upgrade_bus, upgrade_ports).c_str());
                const bool same = upgrade_bus == bus && upgrade_ports == ports;
                libusb_exit(ctx);
                return same ? 0 : 1;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fprintf(stderr, "hid_update_sender: no upgrade device came\n");
    libusb_exit(ctx);
    return 1;
}
