/*
 * Drives a device over raw libusb transfers so tests can send the wire protocol directly. open
 * finds a device by product id, optionally at a given bus and port path, claims interface 0 and
 * records whether that interface is HID. out and in each run one exchange: a command wrapper, an
 * optional data phase, then a read of the status wrapper. Both go through send_raw and recv_raw,
 * which use bulk endpoints 0x01/0x81, or 1024-byte interrupt frames on the same endpoints when the
 * device is HID. Every transfer uses the handle that open sets, so open must succeed first.
 */
#include "raw_usb_host.h"

#include <algorithm>

namespace rawusb {

using namespace devsim;

// Four bytes holding v little-endian, e.g. 1 gives 01 00 00 00.
Bytes le32(uint32_t v)
{
    Bytes b(4);
    put_le32(b.data(), v);
    return b;
}

// The fields are written first; the checksum is then computed over the filled buffer and stored at
// offset 12, so it must stay the last write. Byte 7 and any byte not set here stay zero.
Bytes header(uint8_t code, uint32_t data_length)
{
    Bytes h(kHeaderSize, 0);
    put_le32(h.data(), kHeaderMagic);
    h[4] = kHeaderProtocol;
    h[5] = kHeaderVersion;
    h[6] = code;
    put_le32(h.data() + 8, data_length);
    put_le32(h.data() + 12, header_checksum(h.data()));
    return h;
}

std::vector<int> port_path(libusb_device *dev)
{
    // At most eight port numbers are read. A negative libusb result yields an empty path, which
    // equals only an empty ports argument.
    uint8_t ports[8];
    const int n = libusb_get_port_numbers(dev, ports, 8);
    return std::vector<int>(ports, ports + std::max(n, 0));
}

libusb_device *find_at(libusb_device **list, int bus, const std::vector<int> &ports)
{
    // The list ends at a null entry; the first device matching both the bus and the whole path is
    // returned.
    for (int i = 0; list[i]; i++)
        if (libusb_get_bus_number(list[i]) == bus && port_path(list[i]) == ports)
            return list[i];
    return nullptr;
}

bool Host::open(uint16_t pid, int bus, const std::vector<int> &ports)
{
    // Any held handle is released first, so a second open does not keep the old claim; if nothing
    // matches below, handle_ stays null and open fails.
    close();
    libusb_device **list = nullptr;
    if (libusb_get_device_list(ctx_, &list) < 0)
        return false;
    libusb_device *found = nullptr;
    // The loop stops at the first match. With empty ports the bus is ignored, so the first device
    // with this product id is taken.
    for (int i = 0; list[i] && !found; i++) {
        libusb_device_descriptor d;
        libusb_get_device_descriptor(list[i], &d);
        if (d.idVendor == 0x33C3 && d.idProduct == pid &&
            (ports.empty() || (libusb_get_bus_number(list[i]) == bus && port_path(list[i]) == ports)))
            found = list[i];
    }
    // A failed open leaves handle_ null, which the check after freeing the list turns into false.
    if (found && libusb_open(found, &handle_) != 0)
        handle_ = nullptr;
    // The list is freed with unref only after libusb_open, so the opened device is still
    // referenced by its handle.
    libusb_free_device_list(list, 1);
    if (!handle_)
        return false;
    if (libusb_kernel_driver_active(handle_, 0) == 1)
        libusb_detach_kernel_driver(handle_, 0);
    if (libusb_claim_interface(handle_, 0) != 0) {
        close();
        return false;
    }
    libusb_config_descriptor *cfg = nullptr;
    libusb_get_active_config_descriptor(libusb_get_device(handle_), &cfg);
    // Without an active configuration hid_ stays false, and every transfer goes over bulk.
    hid_ = cfg && cfg->interface[0].altsetting[0].bInterfaceClass == LIBUSB_CLASS_HID;
    libusb_free_config_descriptor(cfg);
    return true;
}

void Host::close()
{
    if (handle_) {
        libusb_release_interface(handle_, 0);
        libusb_close(handle_);
        handle_ = nullptr;
    }
}

// The tag is post-incremented: with next_tag 1 the wrapper carries 1 and next_tag becomes 2. out
// and in read next_tag before calling this, so Reply.tag equals the tag sent.
Bytes Host::wrapper(uint32_t len, bool to_device)
{
    Bytes w(kCbwSize, 0);
    put_le32(w.data(), kCbwSignature);
    put_le32(w.data() + 4, next_tag++);
    put_le32(w.data() + 8, len);
    w[12] = to_device ? kCbwFlagsToDevice : kCbwFlagsFromDevice;
    w[14] = 1;
    w[15] = to_device ? kCbwOpToDevice : kCbwOpFromDevice;
    return w;
}

int Host::send_raw(const Bytes &data)
{
    int done = 0;
    if (!hid_) {
        // libusb_bulk_transfer takes a non-const buffer, so the const input is copied.
        Bytes copy = data;
        const int rc = libusb_bulk_transfer(handle_, 0x01, copy.data(), int(copy.size()), &done, timeout_ms);
        // A short write is reported as LIBUSB_ERROR_OTHER, not as success.
        return rc ? rc : (done == int(copy.size()) ? 0 : LIBUSB_ERROR_OTHER);
    }
    size_t at = 0;
    // Each frame is zero-padded to 1024 bytes: 13 bytes go as one frame with 1011 zeros, 2000
    // bytes as 1024 then 976 plus padding. Because of the do-while, empty data still sends one
    // all-zero frame.
    do {
        Bytes frame(1024, 0);
        const size_t n = std::min<size_t>(1024, data.size() - at);
        std::copy(data.begin() + ptrdiff_t(at), data.begin() + ptrdiff_t(at + n), frame.begin());
        const int rc = libusb_interrupt_transfer(handle_, 0x01, frame.data(), 1024, &done, timeout_ms);
        if (rc || done != 1024)
            return rc ? rc : LIBUSB_ERROR_OTHER;
        at += n;
    } while (at < data.size());
    return 0;
}

int Host::recv_raw(size_t len, Bytes *out, unsigned timeout)
{
    int done = 0;
    out->clear();
    if (!hid_) {
        out->resize(len);
        const int rc = libusb_bulk_transfer(handle_, 0x81, out->data(), int(len), &done, timeout);
        // The buffer is cut to what actually arrived, even when rc reports an error or timeout.
        out->resize(size_t(std::max(done, 0)));
        return rc;
    }
    do {
        Bytes frame(1024);
        const int rc = libusb_interrupt_transfer(handle_, 0x81, frame.data(), 1024, &done, timeout);
        if (rc)
            return rc;
        if (done != 1024)
            return LIBUSB_ERROR_OTHER;
        // Only the bytes still wanted are kept from each frame: len 13 keeps 13 bytes of one
        // frame, len 2000 keeps 1024 then 976.
        out->insert(out->end(), frame.begin(), frame.begin() + ptrdiff_t(std::min<size_t>(1024, len - out->size())));
    } while (out->size() < len);
    return 0;
}

Reply Host::out(const Bytes &data)
{
    Reply r;
    r.tag = next_tag;
    r.rc = send_raw(wrapper(uint32_t(data.size()), true));
    // Empty data skips the data phase entirely, leaving just the wrapper and the status.
    if (!r.rc && !data.empty())
        r.rc = send_raw(data);
    if (!r.rc)
        r.rc = recv_raw(kCswSize, &r.csw, timeout_ms);
    return r;
}

Reply Host::in(uint32_t len)
{
    Reply r;
    r.tag = next_tag;
    r.rc = send_raw(wrapper(len, false));
    if (!r.rc)
        r.rc = recv_raw(len, &r.data, timeout_ms);
    if (!r.rc)
        r.rc = recv_raw(kCswSize, &r.csw, timeout_ms);
    return r;
}

} // namespace rawusb
