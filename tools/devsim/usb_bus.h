// An emulated USB bus for unmodified libusb programs, on a umockdev testbed.
//
// umockdev builds a fake /sys and /dev tree (UMOCKDEV_DIR) and its preload library sends a
// program's open() of those paths into it. For each /dev/bus/usb/BBB/DDD node a UsbGadget
// answers the program's usbdevfs ioctls (URB submit, reap, discard, claim, ...) over
// umockdev's socket and hands the payload to its hooks, so the device may live in the
// program's own process or in another one. The process that owns the bus must itself run
// with libumockdev-preload loaded, or plug and unplug events get lost.
#pragma once

#include "hidraw_node.h"
#include "wire.h"

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace devsim {

struct UsbSetup {
    uint8_t bmRequestType, bRequest;
    uint16_t wValue, wIndex, wLength;
};

struct UsbTraffic {
    uint64_t ioctls = 0;
    uint64_t urbs = 0;
    uint64_t out_bytes = 0; // bulk and interrupt payload moved, both directions
    uint64_t in_bytes = 0;
};

// One appearance of a device on the bus (a re-enumerated device is a new gadget). Hooks run
// on umockdev's handler thread with `mu` held; they may call the device-side actions.
class UsbGadget {
public:
    UsbGadget(Bytes device_desc, Bytes config_desc);
    virtual ~UsbGadget();
    UsbGadget(const UsbGadget &) = delete;
    UsbGadget &operator=(const UsbGadget &) = delete;

    // Bulk or interrupt OUT data: 0 to accept it, or a negative URB status
    // (-EPIPE stall, -EPROTO bus error).
    virtual int on_out(uint8_t ep, const uint8_t *data, size_t len) = 0;
    // A client (a program's open file descriptor) claimed the interface.
    virtual void on_claimed(int iface) { (void)iface; }
    // Before a client claims an interface: 0 to let it, or the errno its claim fails with.
    virtual int refuse_claim(int iface) { (void)iface; return 0; }
    // An IN URB of len bytes was submitted on ep.
    virtual void on_in_submitted(uint8_t ep, size_t len) { (void)ep, (void)len; }
    // Class or vendor control request (the HID report descriptor and SET_IDLE are answered
    // from report_descriptors). IN: fill data (wLength at most), return the length; OUT:
    // data holds the payload. Negative: stall.
    virtual int on_control(const UsbSetup &s, uint8_t *data) { (void)s, (void)data; return -EPIPE; }

    // Device-side actions (thread-safe).
    void queue_in(uint8_t ep, Bytes data);     // the answer to the next IN URB on ep
    void queue_in_failure(uint8_t ep, int urb_status); // the next IN URB on ep fails
    void poison(int urb_status); // stops answering: once the queued IN data is read, every URB fails
    bool in_queue_empty(uint8_t ep);
    UsbTraffic traffic();

    std::map<int, std::string> kernel_driver; // interface -> bound kernel driver ("" none)
    std::map<int, std::string> strings;       // string descriptor index -> ASCII text
    std::map<int, Bytes> report_descriptors;  // HID interface -> its report descriptor
    std::vector<HidrawNode *> hidraw_nodes;   // appear and go with the gadget
    const Bytes dev_desc, cfg_desc;

    std::recursive_mutex mu;
    int busnum = 0;
    int devnum = 0;

private:
    friend class UsbBus;
    friend struct GadgetCallbacks;
    struct Urb;
    struct Client;
    struct InItem {
        int status;
        Bytes data;
    };

    int handle_ioctl(UMockdevIoctlClient *c);
    void drop_client(UMockdevIoctlClient *c);
    void set_gone();
    void wake_if_reapable();
    Client *client_for(UMockdevIoctlClient *c);
    void complete_in(Urb *r, InItem item);
    int submit(UMockdevIoctlClient *c, Client *cl, UMockdevIoctlData *arg);
    int reap(UMockdevIoctlClient *c, Client *cl, UMockdevIoctlData *arg);
    int discard(UMockdevIoctlClient *c, Client *cl, UMockdevIoctlData *arg);
    int control(const UsbSetup &s, uint8_t *data);
    bool claim(UMockdevIoctlClient *c, int iface, int *err);

    UMockdevIoctlBase *handler_ = nullptr;
    std::string syspath_, devnode_;
    std::vector<std::string> interface_syspaths_;
    int wake_fd_ = -1;    // our end of the FIFO that stands in for the /dev node
    bool woken_ = true;
    bool gone_ = false;
    int poison_ = 0;
    UsbTraffic traffic_;
    std::map<UMockdevIoctlClient *, Client *> clients_;
    std::map<uint8_t, std::deque<Urb *>> pending_in_;
    std::map<uint8_t, std::deque<InItem>> in_queue_;
    std::map<int, UMockdevIoctlClient *> claimed_by_;
    std::map<int, std::string> detached_;
};

// One umockdev testbed. Creating it sets UMOCKDEV_DIR in this process (children inherit it).
class UsbBus {
public:
    UsbBus();
    ~UsbBus();
    UsbBus(const UsbBus &) = delete;
    UsbBus &operator=(const UsbBus &) = delete;

    std::string root() const;
    // Plugs the gadget behind a chain of hubs: bus 1, ports {1, 2, 3} is sysfs "1-1.2.3",
    // with a sysfs entry for each of its interfaces and its hidraw nodes. Like the kernel,
    // the bus gives it the next free address (1-127, wrapping) and every hidraw node a
    // minor number of its own, never used again while the bus lives. Throws when a device
    // is at that port path already.
    void plug(UsbGadget &g, int busnum, const std::vector<int> &ports);
    // The root hub and hubs a device at that place sits behind, ahead of it (they come
    // with the first device behind them otherwise). Throws where a device is in their way.
    void add_hubs(int busnum, const std::vector<int> &ports);
    // Pending URBs fail, new I/O gets ENODEV, "remove" uevents go out for the hidraw nodes,
    // the interfaces and the device, and their nodes vanish. Once is enough.
    void unplug(UsbGadget &g);

private:
    struct Addresses {
        int next = 1;
        std::set<int> used;
    };

    std::string hub_chain(int busnum, const std::vector<int> &ports);
    std::string add_device(int busnum, const std::string &parent, const std::string &name, const Bytes &dd,
                           const Bytes &cd, UsbGadget *g);
    void add_interfaces(UsbGadget &g, const std::string &usb_path, const std::string &name);
    void add_hidraw(UsbGadget &g, HidrawNode &node, const std::string &interface_path, const std::string &name);
    void remove(const std::string &syspath);
    int take_address(int busnum);

    UMockdevTestbed *testbed_;
    std::map<int, Addresses> addresses_;        // per bus
    int next_hidraw_ = 0;
    std::map<std::string, std::string> hubs_;   // sysfs name -> device path
    std::set<std::string> occupied_;            // sysfs names of the gadgets on the bus
    std::mutex mu_;
};

// The LD_PRELOAD value that puts a child process on the bus (with UMOCKDEV_DIR, which the
// bus sets): what `current` holds first (a sanitizer's runtime must stay in front), then
// our uevent listener library (uevent_preload.c) and umockdev's preload library, ours
// right in front of it, each once however often `current` names them.
std::string emulation_preload(const char *current);
// The absolute path of our uevent listener library.
const char *uevent_preload_path();

// A device descriptor with the given identity (strings 1, 2, 3 unless it is a hub).
Bytes usb_device_descriptor(uint16_t vid, uint16_t pid, uint8_t dev_class = 0, uint16_t bcd = 0x0100);

} // namespace devsim
