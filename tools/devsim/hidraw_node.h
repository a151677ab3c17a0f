// The hidraw node (/dev/hidrawN) of one HID interface of a gadget on the emulated bus, for
// programs that use hidapi's hidraw backend. The bus adds it with its gadget (sysfs chain
// usb_device -> usb_interface -> hid -> hidraw) and removes it before the gadget.
//
// Like the kernel's node: write(2) hands one report, report number first, to on_write;
// the report descriptor, the identity and the name come from ioctls; once the device is
// gone every write and ioctl fails with ENODEV and reads fail with EIO. The device never
// sends input reports: a read on the bus finds none (EAGAIN).
#pragma once

#include "wire.h"

#include <mutex>
#include <string>

typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

namespace devsim {

class HidrawNode {
public:
    HidrawNode(int interface, Bytes report_descriptor);
    virtual ~HidrawNode();
    HidrawNode(const HidrawNode &) = delete;
    HidrawNode &operator=(const HidrawNode &) = delete;

    // A report written to the node; len to take it, or a negative errno. Runs on the bus's
    // handler thread.
    virtual int on_write(const uint8_t *data, size_t len) = 0;

    const int interface;
    const Bytes report_descriptor;
    // The node is a directory instead: every open fails (EISDIR), even for root, and the
    // path never falls through to the machine's own /dev.
    bool refuse_open = false;

    std::string devnode(); // "/dev/hidrawN" once on the bus

private:
    friend class UsbBus;
    friend struct HidrawCallbacks;

    int handle_ioctl(UMockdevIoctlClient *c);
    int handle_write(UMockdevIoctlClient *c);
    int handle_read(UMockdevIoctlClient *c);
    void set_gone();

    std::mutex mu_;
    UMockdevIoctlBase *const handler_;
    std::string devnode_;
    std::string syspath_, hid_syspath_; // the hidraw device and its hid parent
    std::string name_, phys_, uniq_;    // HID_NAME, HID_PHYS, HID_UNIQ
    uint16_t vid_ = 0, pid_ = 0;
    int wake_fd_ = -1; // our end of the FIFO that stands for the node
    bool gone_ = false;
};

} // namespace devsim
