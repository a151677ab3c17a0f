// A minimal host for driving the simulated device with raw libusb transfers in tests:
// wrapper packets over bulk, or over 1024-byte interrupt transfers for the HID identity.
#pragma once

#include "wire.h"

#include <libusb.h>

#include <string>
#include <vector>

namespace rawusb {

using devsim::Bytes;

struct Reply {
    uint32_t tag = 0; // of the command wrapper
    int rc = 0;     // libusb result of the first transfer that failed, else 0
    Bytes data;     // data phase received (IN packets)
    Bytes csw;      // the 13 bytes read where the status wrapper belongs
};

class Host {
public:
    explicit Host(libusb_context *ctx) : ctx_(ctx) {}
    ~Host() { close(); }

    // Opens the device at bus/ports (empty ports: the first with this product id),
    // detaches a kernel driver and claims interface 0.
    bool open(uint16_t pid, int bus = 0, const std::vector<int> &ports = {});
    void close();
    bool is_hid() const { return hid_; }
    libusb_device_handle *handle() { return handle_; }

    // One packet to the device: wrapper, data, status wrapper.
    Reply out(const Bytes &data);
    // One packet from the device: wrapper, len bytes, status wrapper.
    Reply in(uint32_t len);
    // The command wrapper as the host builds it; tests corrupt it and send it with send_raw.
    Bytes wrapper(uint32_t len, bool to_device);
    // Raw transfers: bulk, or interrupt transfers of exactly 1024 bytes for HID.
    int send_raw(const Bytes &data);
    int recv_raw(size_t len, Bytes *out, unsigned timeout_ms = 2000);

    uint32_t next_tag = 1;
    unsigned timeout_ms = 2000;

private:
    libusb_context *ctx_;
    libusb_device_handle *handle_ = nullptr;
    bool hid_ = false;
};

// A command header with a correct checksum.
Bytes header(uint8_t code, uint32_t data_length);
Bytes le32(uint32_t v);

// The ports of a libusb device, and a device at a bus and port path in a list.
std::vector<int> port_path(libusb_device *dev);
libusb_device *find_at(libusb_device **list, int bus, const std::vector<int> &ports);

} // namespace rawusb
