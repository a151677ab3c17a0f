/*
 * Emulates USB devices under umockdev so that libusb programs in the same testbed find and talk to
 * them. UsbBus writes the udev and sysfs records for root hubs, hubs, devices, interfaces and
 * hidraw nodes, and attaches each gadget's ioctl handler to its device node. UsbGadget answers the
 * usbdevfs ioctls of every open descriptor: it claims interfaces, answers standard control
 * requests itself, and passes bulk, interrupt and other traffic to the on_out, on_in_submitted,
 * on_control, refuse_claim and on_claimed hooks. IN data given through queue_in either completes
 * the oldest pending URB or waits in in_queue_; completed URBs wait in their client's done list
 * until reaped. The recursive mutex mu guards gadget state, and the FIFO that stands in for the
 * node tells poll() whether a URB can be reaped.
 */
#include "usb_bus.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>

namespace devsim {

// One submitted URB, from submit until reap or drop_client deletes it; it owns a reference to both
// resolved data objects and releases them on destruction. status and actual are written into the
// client's usbdevfs_urb only at reap.
struct UsbGadget::Urb {
    UMockdevIoctlData *urb = nullptr;    // local copy of the client's struct usbdevfs_urb
    UMockdevIoctlData *buffer = nullptr; // local copy of its buffer
    Client *client = nullptr;
    uint8_t ep = 0;
    uint8_t type = 0;
    int len = 0;
    int status = 0;
    int actual = 0;
    Bytes in_data; // copied into buffer when reaped (only the handler thread touches buffer)
    ~Urb()
    {
        if (buffer)
            g_object_unref(buffer);
        if (urb)
            g_object_unref(urb);
    }
};

// Created on a descriptor's first ioctl by client_for and freed by drop_client once umockdev
// reports it disconnected.
struct UsbGadget::Client { // one open file descriptor of the device node
    UMockdevIoctlClient *client;
    std::deque<Urb *> done; // completed, waiting to be reaped
};

// Static trampolines from GObject signals to the gadget: self is the UsbGadget given to
// g_signal_connect.
struct GadgetCallbacks {
    static gboolean ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *c, gpointer self)
    {
        return static_cast<UsbGadget *>(self)->handle_ioctl(c);
    }
    // Runs on every change of the connected property; only a change to disconnected drops the
    // client and its URBs.
    static void notify(GObject *obj, GParamSpec *, gpointer self)
    {
        auto *c = reinterpret_cast<UMockdevIoctlClient *>(obj);
        if (!umockdev_ioctl_client_get_connected(c))
            static_cast<UsbGadget *>(self)->drop_client(c);
    }
};

namespace {

// What a current kernel on an xHCI host reports. Bulk scatter-gather makes libusb submit one
// URB per bulk transfer instead of 16 KiB pieces.
const uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                               USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                               USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// Configuration descriptor that hub_chain gives to every emulated hub, the root hubs included.
const Bytes kHubConfig = {9, 2, 25, 0, 1, 1, 0, 0xe0, 0, 9, 4, 0, 0, 1, 9, 0, 0, 0, 7, 5, 0x81, 3, 4, 0, 12};

// On failure it prints the GError and returns null; submit turns a null URB into EFAULT.
UMockdevIoctlData *resolve(UMockdevIoctlData *d, size_t off, size_t len)
{
    GError *err = nullptr;
    UMockdevIoctlData *r = umockdev_ioctl_data_resolve(d, off, len, &err);
    if (err) {
        fprintf(stderr, "devsim: cannot reach the client's memory: %s\n", err->message);
        g_error_free(err);
    }
    return r;
}

// Endpoint address -> interface number, from a configuration descriptor.
std::map<uint8_t, int> endpoint_interfaces(const Bytes &cfg, std::set<int> *interfaces)
{
    // Maps every endpoint address to the interface descriptor that precedes it, and collects the
    // interface numbers as it goes.
    std::map<uint8_t, int> m;
    int current = -1;
    // Steps by each descriptor's length byte. A length under 2 ends the walk so that a bad
    // descriptor cannot loop forever, and a descriptor needs three bytes to be read at all.
    for (size_t i = 0; i + 2 < cfg.size() && cfg[i] >= 2; i += cfg[i]) {
        if (cfg[i + 1] == 4)
            interfaces->insert(current = cfg[i + 2]);
        // Endpoint descriptors seen before any interface descriptor have no interface and are left
        // out. Example: interface 0 followed by endpoints 0x81 and 0x02 gives {0x81: 0, 0x02: 0}.
        if (cfg[i + 1] == 5 && current >= 0)
            m[cfg[i + 2]] = current;
    }
    return m;
}

// Two lowercase hex digits per byte, for example {0x12, 0xab} gives "12ab"; add_device and
// add_hidraw use it for their H: binary attributes.
std::string hex(const Bytes &b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

// Formats one int through a printf format, for zero-padded or hex fields; the output is cut at 31
// characters.
std::string printf_int(const char *f, int v)
{
    char buf[32];
    snprintf(buf, sizeof buf, f, v);
    return buf;
}

// The interface descriptors (alternate setting 0) of a configuration descriptor.
std::vector<const uint8_t *> interface_descriptors(const Bytes &cfg)
{
    std::vector<const uint8_t *> found;
    // Keeps a descriptor only if its nine bytes are in range, it is an interface descriptor and
    // its alternate setting byte is 0, so alternate settings never list an interface twice.
    for (size_t i = 0; i + 8 < cfg.size() && cfg[i] >= 2; i += cfg[i])
        if (cfg[i + 1] == 4 && cfg[i] >= 9 && cfg[i + 3] == 0)
            found.push_back(&cfg[i]);
    return found;
}

// Replaces the node umockdev made (a file or a pty) by a FIFO we hold, or by a directory.
int replace_node(const std::string &path, bool directory)
{
    // Throws on any failure. A directory returns -1 because there is no descriptor to hold.
    if (unlink(path.c_str()) != 0)
        throw std::runtime_error("devsim: cannot replace the node " + path);
    if (directory) {
        if (mkdir(path.c_str(), 0755) != 0)
            throw std::runtime_error("devsim: cannot create the directory " + path);
        return -1;
    }
    int fd = -1;
    // Opened read-write so that open() needs no other reader and the gadget can both fill and
    // drain the FIFO. Non-blocking so that the fill loop in wake_if_reapable ends once the FIFO is
    // full.
    if (mkfifo(path.c_str(), 0666) != 0 || (fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0)
        throw std::runtime_error("devsim: cannot create the FIFO node " + path);
    return fd;
}

} // namespace

// ------------------------------------------------------------------ UsbGadget

UsbGadget::UsbGadget(Bytes device_desc, Bytes config_desc)
    : dev_desc(std::move(device_desc)), cfg_desc(std::move(config_desc))
{
}

UsbGadget::~UsbGadget()
{
    // Closes the FIFO, disconnects the ioctl handler and drops every client, which frees their
    // pending and done URBs. Any URB still pending after that is freed by the last loop.
    std::lock_guard<std::recursive_mutex> lock(mu);
    if (wake_fd_ >= 0)
        close(wake_fd_);
    wake_fd_ = -1;
    if (handler_) {
        g_signal_handlers_disconnect_by_data(handler_, this);
        g_object_unref(handler_);
    }
    while (!clients_.empty())
        drop_client(clients_.begin()->first);
    for (auto &kv : pending_in_)
        for (Urb *r : kv.second)
            delete r;
}

// Registers an unknown descriptor lazily. It takes a reference on the client and listens for
// notify::connected; drop_client undoes both.
UsbGadget::Client *UsbGadget::client_for(UMockdevIoctlClient *c)
{
    auto it = clients_.find(c);
    if (it != clients_.end())
        return it->second;
    auto *cl = new Client{c, {}};
    clients_[c] = cl;
    g_object_ref(c);
    g_signal_connect(c, "notify::connected", G_CALLBACK(GadgetCallbacks::notify), this);
    return cl;
}

void UsbGadget::drop_client(UMockdevIoctlClient *c)
{
    // Recursive lock, because the destructor calls this while it already holds mu.
    std::lock_guard<std::recursive_mutex> lock(mu);
    auto it = clients_.find(c);
    if (it == clients_.end())
        return;
    Client *cl = it->second;
    clients_.erase(it);
    // Removes the client's pending IN URBs from every endpoint queue and frees its completed ones,
    // then releases every interface it had claimed.
    for (auto &kv : pending_in_) {
        auto &q = kv.second;
        for (auto u = q.begin(); u != q.end();) {
            if ((*u)->client == cl) {
                delete *u;
                u = q.erase(u);
            } else {
                ++u;
            }
        }
    }
    for (Urb *r : cl->done)
        delete r;
    for (auto claimed = claimed_by_.begin(); claimed != claimed_by_.end();)
        claimed = claimed->second == c ? claimed_by_.erase(claimed) : std::next(claimed);
    g_signal_handlers_disconnect_by_data(c, this);
    g_object_unref(c);
    delete cl;
    // The done lists changed, so the FIFO state may have to change as well.
    wake_if_reapable();
}

// libusb waits for URBs with poll(POLLOUT) on the usbfs descriptor. umockdev's node is a
// regular file, always ready, so libusb would spin while an IN transfer is pending. The node
// is a FIFO instead, kept full (not writable) while nothing can be reaped.
void UsbGadget::wake_if_reapable()
{
    if (wake_fd_ < 0)
        return;
    // Readable when the gadget is gone (so that libusb wakes up and sees ENODEV) or when any
    // client has a completed URB waiting.
    bool want = gone_;
    for (auto &kv : clients_)
        want = want || !kv.second->done.empty();
    // woken_ remembers the FIFO's current state, so that no read or write is made when nothing
    // changes.
    if (want == woken_)
        return;
    // The contents do not matter; one page of space is enough for poll() to report the FIFO
    // writable.
    static char page[4096];
    if (want) {
        // Drains one page, so poll() now reports POLLOUT and libusb goes on to reap.
        if (read(wake_fd_, page, sizeof page) < 0)
            perror("devsim: wake");
    } else {
        // Writes pages until the non-blocking write fails on a full FIFO, so POLLOUT stays off
        // while nothing can be reaped.
        while (write(wake_fd_, page, sizeof page) > 0) {
        }
    }
    woken_ = want;
}

// Finishes an IN URB with an item from queue_in, queue_in_failure, poison, set_gone or in_queue_,
// and puts it on its client's done list; callers update the FIFO afterwards. A failed item leaves
// actual at 0.
void UsbGadget::complete_in(Urb *r, InItem item)
{
    r->status = item.status;
    r->actual = 0;
    if (!item.status) {
        // Example: a 512-byte URB given 600 bytes reaps 512 bytes with status -EOVERFLOW.
        if (int(item.data.size()) > r->len) { // the device sent more than asked for: babble
            item.data.resize(size_t(r->len));
            r->status = -EOVERFLOW;
        }
        r->actual = int(item.data.size());
        traffic_.in_bytes += item.data.size();
        r->in_data = std::move(item.data);
    }
    r->client->done.push_back(r);
}

// Queued data completes the oldest pending URB on that endpoint; otherwise it waits, in order, for
// the next IN submit on the endpoint.
void UsbGadget::queue_in(uint8_t ep, Bytes data)
{
    std::lock_guard<std::recursive_mutex> lock(mu);
    auto &pending = pending_in_[ep];
    if (!pending.empty()) {
        Urb *r = pending.front();
        pending.pop_front();
        complete_in(r, InItem{0, std::move(data)});
    } else {
        in_queue_[ep].push_back(InItem{0, std::move(data)});
    }
    wake_if_reapable();
}

// Same as queue_in, but the URB completes with urb_status and no data.
void UsbGadget::queue_in_failure(uint8_t ep, int urb_status)
{
    std::lock_guard<std::recursive_mutex> lock(mu);
    auto &pending = pending_in_[ep];
    if (!pending.empty()) {
        Urb *r = pending.front();
        pending.pop_front();
        complete_in(r, InItem{urb_status, {}});
    } else {
        in_queue_[ep].push_back(InItem{urb_status, {}});
    }
    wake_if_reapable();
}

void UsbGadget::poison(int urb_status)
{
    std::lock_guard<std::recursive_mutex> lock(mu);
    // While poison_ is nonzero, submit fails every later OUT URB with it, and every IN URB that
    // finds no queued data.
    poison_ = urb_status;
    for (auto &kv : pending_in_) {
        for (Urb *r : kv.second)
            complete_in(r, InItem{urb_status, {}});
        kv.second.clear();
    }
    wake_if_reapable();
}

bool UsbGadget::in_queue_empty(uint8_t ep)
{
    std::lock_guard<std::recursive_mutex> lock(mu);
    // operator[] adds an empty queue for an endpoint that has none yet.
    return in_queue_[ep].empty();
}

UsbTraffic UsbGadget::traffic()
{
    std::lock_guard<std::recursive_mutex> lock(mu);
    return traffic_;
}

void UsbGadget::set_gone()
{
    std::lock_guard<std::recursive_mutex> lock(mu);
    // From here on handle_ioctl answers ENODEV to everything except reap and discard, and reap of
    // an empty done list gives ENODEV instead of EAGAIN.
    gone_ = true;
    for (auto &kv : pending_in_) {
        for (Urb *r : kv.second)
            complete_in(r, InItem{-ESHUTDOWN, {}}); // what the host controller gives flushed URBs
        kv.second.clear();
    }
    // IN data that was queued but not yet taken is dropped.
    in_queue_.clear();
    wake_if_reapable();
}

// Checks in order: the interface exists in the configuration (else ENOENT); the caller holds it
// already (success, on_claimed is not run again); another client holds it (EBUSY); a kernel driver
// is bound (EBUSY); the refuse_claim hook's error code.
bool UsbGadget::claim(UMockdevIoctlClient *c, int iface, int *err)
{
    std::set<int> interfaces;
    endpoint_interfaces(cfg_desc, &interfaces);
    if (!interfaces.count(iface)) {
        *err = ENOENT;
        return false;
    }
    auto it = claimed_by_.find(iface);
    if (it != claimed_by_.end()) {
        if (it->second == c)
            return true;
        *err = EBUSY;
        return false;
    }
    // operator[] adds an empty name for an interface never seen, which counts as no driver.
    if (!kernel_driver[iface].empty()) { // e.g. usbhid still bound
        *err = EBUSY;
        return false;
    }
    if ((*err = refuse_claim(iface)) != 0)
        return false;
    claimed_by_[iface] = c;
    on_claimed(iface);
    return true;
}

// Fills data with the reply to a control request and returns its length, or a negative URB status;
// the reply never exceeds wLength. Requests it does not handle itself go to on_control.
int UsbGadget::control(const UsbSetup &s, uint8_t *data)
{
    // In bmRequestType, bits 5 and 6 give the type (0 is standard) and bits 0 to 4 the recipient
    // (0 is the device).
    const bool standard = (s.bmRequestType & 0x60) == 0;
    const bool to_device = (s.bmRequestType & 0x1f) == 0;
    if (standard && to_device && s.bRequest == 6) { // GET_DESCRIPTOR
        const uint8_t type = s.wValue >> 8, index = s.wValue & 0xff;
        Bytes d;
        if (type == 1) {
            d = dev_desc;
        } else if (type == 2) {
            d = cfg_desc;
        } else if (type == 3 && index == 0) {
            // String index 0 is the list of languages, a fixed four-byte descriptor.
            d = {4, 3, 0x09, 0x04};
        } else if (type == 3 && strings.count(index)) {
            // Each char becomes one little-endian 16-bit unit with a zero high byte; for example
            // "ab" gives {6, 3, 'a', 0, 'b', 0}.
            d = {uint8_t(2 + 2 * strings[index].size()), 3};
            for (char ch : strings[index]) {
                d.push_back(uint8_t(ch));
                d.push_back(0);
            }
        } else {
            // Any other descriptor stalls the request.
            return -EPIPE;
        }
        const size_t n = std::min<size_t>(d.size(), s.wLength);
        memcpy(data, d.data(), n);
        return int(n);
    }
    // GET_STATUS to any recipient: zero status bytes, at most wLength of them.
    if (standard && s.bRequest == 0) { // GET_STATUS
        const size_t n = std::min<size_t>(2, s.wLength);
        memset(data, 0, n);
        return int(n);
    }
    // CLEAR_FEATURE, SET_FEATURE, SET_CONFIGURATION and SET_INTERFACE succeed with no data stage.
    if (standard && (s.bRequest == 1 || s.bRequest == 3 || s.bRequest == 9 || s.bRequest == 11))
        return 0;
    // report_descriptors is keyed by wIndex, which is the interface number in these requests: the
    // HID report descriptor is read there, and SET_IDLE is accepted.
    const auto report_descriptor = report_descriptors.find(s.wIndex);
    if (report_descriptor != report_descriptors.end()) {
        if (s.bmRequestType == 0x81 && s.bRequest == 6 && (s.wValue >> 8) == 0x22) {
            const size_t n = std::min<size_t>(report_descriptor->second.size(), s.wLength);
            memcpy(data, report_descriptor->second.data(), n);
            return int(n);
        }
        if (s.bmRequestType == 0x21 && s.bRequest == 0x0A) // SET_IDLE
            return 0;
    }
    return on_control(s, data);
}

// The ioctl itself returns 0 once the URB is accepted; any failure of the transfer reaches the
// client as the URB status when it reaps. Control and OUT URBs complete right away, while IN URBs
// may wait for data.
int UsbGadget::submit(UMockdevIoctlClient *c, Client *cl, UMockdevIoctlData *arg)
{
    UMockdevIoctlData *ud = resolve(arg, 0, sizeof(struct usbdevfs_urb));
    if (!ud) {
        umockdev_ioctl_client_complete(c, -1, EFAULT);
        return TRUE;
    }
    auto *u = reinterpret_cast<struct usbdevfs_urb *>(ud->data);
    auto *r = new Urb;
    r->urb = ud;
    r->client = cl;
    r->ep = u->endpoint;
    r->type = u->type;
    r->len = u->buffer_length;
    // Fetches the buffer that the client's URB points to, buffer_length bytes of it.
    if (u->buffer_length > 0)
        r->buffer = resolve(ud, offsetof(struct usbdevfs_urb, buffer), size_t(u->buffer_length));
    traffic_.urbs++;

    if (r->type == USBDEVFS_URB_TYPE_CONTROL) {
        // The setup packet's length must fit the buffer: the data stage is read or written there.
        if (!r->buffer || r->len < 8 || size_t(r->buffer->data[6] | r->buffer->data[7] << 8) > size_t(r->len) - 8) {
            delete r;
            umockdev_ioctl_client_complete(c, -1, EINVAL);
            return TRUE;
        }
        const uint8_t *b = r->buffer->data;
        const UsbSetup s{b[0], b[1], uint16_t(b[2] | b[3] << 8), uint16_t(b[4] | b[5] << 8),
                         uint16_t(b[6] | b[7] << 8)};
        int n;
        if (s.bmRequestType & 0x80) {
            // At least one byte, so that data() is valid when wLength is 0. The reply is kept here
            // and copied into the client's buffer, after the setup packet, at reap.
            Bytes tmp(std::max<size_t>(s.wLength, 1));
            n = control(s, tmp.data());
            if (n >= 0) {
                tmp.resize(std::min<size_t>(size_t(n), s.wLength));
                r->actual = int(tmp.size());
                r->in_data = std::move(tmp);
            }
        } else {
            // An OUT data stage is read in place, after the 8-byte setup packet; on success the
            // whole wLength counts as sent.
            n = control(s, r->buffer->data + 8);
            r->actual = n < 0 ? 0 : s.wLength;
        }
        if (n < 0)
            r->status = n;
        cl->done.push_back(r);
        umockdev_ioctl_client_complete(c, 0, 0);
        return TRUE;
    }

    // Bulk and interrupt: like the kernel, claim the endpoint's interface on first use.
    std::set<int> interfaces;
    // The configuration is parsed again on each submit; an endpoint that belongs to no interface
    // is refused with ENOENT.
    auto ep_iface = endpoint_interfaces(cfg_desc, &interfaces);
    auto it = ep_iface.find(r->ep);
    if (it == ep_iface.end()) {
        delete r;
        umockdev_ioctl_client_complete(c, -1, ENOENT);
        return TRUE;
    }
    auto claimed = claimed_by_.find(it->second);
    if (claimed == claimed_by_.end() || claimed->second != c) {
        int err = 0;
        if (!claim(c, it->second, &err)) {
            delete r;
            umockdev_ioctl_client_complete(c, -1, err);
            return TRUE;
        }
        fprintf(stderr, "devsim: client did not claim interface %d before use\n", it->second);
    }

    if (r->ep & 0x80) {
        // The hook runs before the queue is checked, with mu held. Data it gives to queue_in then
        // lands in in_queue_ and is taken by this very URB.
        on_in_submitted(r->ep, size_t(r->len));
        auto &q = in_queue_[r->ep];
        if (!q.empty()) {
            complete_in(r, std::move(q.front()));
            q.pop_front();
        } else if (poison_) {
            complete_in(r, InItem{poison_, {}});
        } else {
            // Queued data comes first, then the poison status; only otherwise does the URB wait.
            pending_in_[r->ep].push_back(r); // NAK until the device has something
        }
    } else {
        // on_out sees the whole buffer at once, and its return value becomes the URB status.
        // Success counts the full buffer length as sent; failure counts none.
        const int status = poison_ ? poison_ : on_out(r->ep, r->buffer ? r->buffer->data : nullptr, size_t(r->len));
        r->status = status;
        r->actual = status ? 0 : r->len;
        traffic_.out_bytes += uint64_t(r->actual);
        cl->done.push_back(r);
    }
    umockdev_ioctl_client_complete(c, 0, 0);
    return TRUE;
}

int UsbGadget::reap(UMockdevIoctlClient *c, Client *cl, UMockdevIoctlData *arg)
{
    // REAPURB and REAPURBNDELAY both land here, and neither one blocks.
    if (cl->done.empty()) {
        umockdev_ioctl_client_complete(c, -1, gone_ ? ENODEV : EAGAIN);
        return TRUE;
    }
    Urb *r = cl->done.front();
    cl->done.pop_front();
    auto *u = reinterpret_cast<struct usbdevfs_urb *>(r->urb->data);
    // IN data is copied only now, on the handler thread, after the setup packet for control URBs.
    if (!r->in_data.empty() && r->buffer)
        memcpy(r->buffer->data + (r->type == USBDEVFS_URB_TYPE_CONTROL ? 8 : 0), r->in_data.data(),
               r->in_data.size());
    u->status = r->status;
    u->actual_length = r->actual;
    // The argument is a struct usbdevfs_urb **: point it at the client's URB.
    UMockdevIoctlData *p = resolve(arg, 0, sizeof(void *));
    umockdev_ioctl_data_set_ptr(p, 0, r->urb);
    umockdev_ioctl_client_complete(c, 0, 0);
    g_object_unref(p);
    // Frees the local copies along with the Urb.
    delete r;
    return TRUE;
}

int UsbGadget::discard(UMockdevIoctlClient *c, Client *cl, UMockdevIoctlData *arg)
{
    // The argument carries the URB pointer value, which is matched against each pending URB's
    // address in the client.
    const gulong address = *reinterpret_cast<gulong *>(arg->data); // the URB pointer itself
    for (auto &kv : pending_in_) {
        for (auto it = kv.second.begin(); it != kv.second.end(); ++it) {
            Urb *r = *it;
            // Only IN URBs still pending can be found here, because OUT and control URBs complete
            // inside submit.
            if (r->client == cl && r->urb->client_addr == address) {
                kv.second.erase(it);
                r->status = -ENOENT;
                r->actual = 0;
                // The discarded URB still goes through reap, with status -ENOENT and no data.
                cl->done.push_back(r);
                umockdev_ioctl_client_complete(c, 0, 0);
                return TRUE;
            }
        }
    }
    umockdev_ioctl_client_complete(c, -1, EINVAL); // already completed
    return TRUE;
}

int UsbGadget::handle_ioctl(UMockdevIoctlClient *c)
{
    // Every ioctl of every client runs under mu. The guard updates the FIFO on every return path,
    // after the state has changed.
    std::lock_guard<std::recursive_mutex> lock(mu);
    struct WakeOnExit {
        UsbGadget *g;
        ~WakeOnExit() { g->wake_if_reapable(); }
    } wake{this};
    Client *cl = client_for(c);
    const uint32_t request = uint32_t(umockdev_ioctl_client_get_request(c));
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(c);
    traffic_.ioctls++;
    auto done = [&](long rc, int err) {
        umockdev_ioctl_client_complete(c, rc, err);
        return TRUE;
    };
    // Once gone, a client can still reap and discard, to collect the URBs that set_gone flushed.
    if (gone_ && request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_REAPURB &&
        request != USBDEVFS_DISCARDURB)
        return done(-1, ENODEV);

    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData *d = resolve(arg, 0, sizeof(uint32_t));
        *reinterpret_cast<uint32_t *>(d->data) = kCapabilities;
        g_object_unref(d);
        return done(0, 0);
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
        UMockdevIoctlData *d = resolve(arg, 0, sizeof(unsigned int));
        const int iface = int(*reinterpret_cast<unsigned int *>(d->data));
        g_object_unref(d);
        int err = 0;
        if (request == USBDEVFS_CLAIMINTERFACE)
            return claim(c, iface, &err) ? done(0, 0) : done(-1, err);
        // Only the client holding an interface can release it, and releasing it calls no hook.
        auto it = claimed_by_.find(iface);
        if (it == claimed_by_.end() || it->second != c)
            return done(-1, EINVAL);
        claimed_by_.erase(it);
        return done(0, 0);
    }
    case USBDEVFS_GETDRIVER: {
        UMockdevIoctlData *d = resolve(arg, 0, sizeof(struct usbdevfs_getdriver));
        auto *gd = reinterpret_cast<struct usbdevfs_getdriver *>(d->data);
        // A claimed interface reports usbfs; otherwise it reports the bound kernel driver. No
        // driver gives ENODATA.
        const std::string driver =
            claimed_by_.count(int(gd->interface)) ? "usbfs" : kernel_driver[int(gd->interface)];
        if (!driver.empty())
            snprintf(gd->driver, sizeof gd->driver, "%s", driver.c_str());
        g_object_unref(d);
        return driver.empty() ? done(-1, ENODATA) : done(0, 0);
    }
    case USBDEVFS_IOCTL: { // libusb_detach_kernel_driver / libusb_attach_kernel_driver
        UMockdevIoctlData *d = resolve(arg, 0, sizeof(struct usbdevfs_ioctl));
        const auto io = *reinterpret_cast<struct usbdevfs_ioctl *>(d->data);
        g_object_unref(d);
        // Detaching moves the driver name into detached_; a later CONNECT moves it back, unless
        // the interface is claimed or a driver is bound.
        if (uint32_t(io.ioctl_code) == USBDEVFS_DISCONNECT) {
            if (kernel_driver[io.ifno].empty())
                return done(-1, ENODATA);
            detached_[io.ifno].swap(kernel_driver[io.ifno]);
            return done(0, 0);
        }
        if (uint32_t(io.ioctl_code) == USBDEVFS_CONNECT) {
            if (claimed_by_.count(io.ifno) || !kernel_driver[io.ifno].empty())
                return done(-1, EBUSY);
            kernel_driver[io.ifno].swap(detached_[io.ifno]);
            return done(0, 0);
        }
        return done(-1, ENOTTY);
    }
    case USBDEVFS_DISCONNECT_CLAIM: { // libusb_set_auto_detach_kernel_driver
        UMockdevIoctlData *d = resolve(arg, 0, sizeof(struct usbdevfs_disconnect_claim));
        const int iface = int(reinterpret_cast<struct usbdevfs_disconnect_claim *>(d->data)->interface);
        g_object_unref(d);
        int err = 0;
        // Any bound driver is detached first, so claim does not fail with EBUSY for that reason.
        if (!kernel_driver[iface].empty())
            detached_[iface].swap(kernel_driver[iface]);
        return claim(c, iface, &err) ? done(0, 0) : done(-1, err);
    }
    // Accepted and ignored: the gadget keeps no configuration, alternate setting or halt state.
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
        return done(0, 0);
    case USBDEVFS_GET_SPEED:
        return done(3, 0); // high speed
    case USBDEVFS_SUBMITURB:
        return submit(c, cl, arg);
    case USBDEVFS_REAPURB: // the blocking form would block the handler thread; libusb does not use it
    case USBDEVFS_REAPURBNDELAY:
        return reap(c, cl, arg);
    case USBDEVFS_DISCARDURB:
        return discard(c, cl, arg);
    default:
        fprintf(stderr, "devsim: unhandled usbdevfs ioctl 0x%08x\n", request);
        return done(-1, ENOTTY);
    }
}

// ------------------------------------------------------------------ UsbBus

const char *uevent_preload_path()
{
    return DEVSIM_UEVENT_PRELOAD;
}

std::string emulation_preload(const char *current)
{
    // Builds a preload list that keeps the other entries in order, puts ours next and umockdev's
    // library last. Example: "a.so libumockdev-preload.so.0:b.so" gives
    // "a.so:b.so:<ours>:libumockdev-preload.so.0".
    const std::string ours = uevent_preload_path();
    std::string umockdev = "libumockdev-preload.so.0";
    std::string kept;
    // The loader separates entries by colons or blanks.
    std::istringstream entries(current ? current : "");
    for (std::string item; std::getline(entries, item, ':');) {
        std::istringstream words(item);
        for (std::string entry; words >> entry;) {
            // Any earlier copy of ours is dropped, and the umockdev entry keeps the path it was
            // given; with none given, its bare file name is used.
            if (entry.find("libumockdev-preload.so") != std::string::npos)
                umockdev = entry;
            else if (entry != ours)
                kept += entry + ":";
        }
    }
    return kept + ours + ":" + umockdev;
}

Bytes usb_device_descriptor(uint16_t vid, uint16_t pid, uint8_t dev_class, uint16_t bcd)
{
    // An 18-byte USB 2.00 device descriptor with a 64-byte control endpoint and one configuration.
    // Hubs (class 9) get protocol 1 and no string indices; other devices get indices 1, 2 and 3
    // for manufacturer, product and serial.
    const uint8_t s = dev_class == 9 ? 0 : 1; // hubs without strings
    return {18, 1, 0x00, 0x02, dev_class, 0, uint8_t(dev_class == 9 ? 1 : 0), 64, uint8_t(vid), uint8_t(vid >> 8),
            uint8_t(pid), uint8_t(pid >> 8), uint8_t(bcd), uint8_t(bcd >> 8), s, uint8_t(2 * s), uint8_t(3 * s), 1};
}

UsbBus::UsbBus()
{
    testbed_ = umockdev_testbed_new(); // sets UMOCKDEV_DIR for this process
    // The testbed finds devices for its uevents through libudev in this process, so this
    // process must run under the preload too; adding devices then emits "add" by itself.
    if (!umockdev_in_mock_environment()) {
        g_object_unref(testbed_);
        throw std::runtime_error("devsim: this process must run with libumockdev-preload loaded");
    }
    // Each emulated node is served on a socket named after it inside the testbed; past the
    // socket name limit the node silently stops answering, so refuse such a folder here.
    // The programs' side names it with a doubled slash ("ioctl//dev/..."), one longer.
    const std::string longest_socket = root() + "/ioctl//dev/bus/usb/001/001";
    if (longest_socket.size() >= sizeof(sockaddr_un::sun_path)) {
        const std::string folder = root();
        g_object_unref(testbed_);
        throw std::runtime_error("devsim: the testbed folder " + folder + " is too deep for its device sockets (" +
                                 std::to_string(longest_socket.size()) + " of at most " +
                                 std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
                                 " characters); point TMPDIR to a shorter folder");
    }
}

UsbBus::~UsbBus()
{
    g_object_unref(testbed_); // removes the folder and unsets UMOCKDEV_DIR
}

std::string UsbBus::root() const
{
    gchar *r = umockdev_testbed_get_root_dir(testbed_);
    // Copies the GLib string, then frees it.
    std::string s = r;
    g_free(r);
    return s;
}

// Takes an address, attaches the gadget's ioctl handler, writes the device's record and returns
// its path without "/sys". With no gadget it writes the record of a hub.
std::string UsbBus::add_device(int busnum, const std::string &parent, const std::string &name, const Bytes &dd,
                               const Bytes &cd, UsbGadget *g)
{
    const int devnum = take_address(busnum);
    char node[32];
    snprintf(node, sizeof node, "bus/usb/%03d/%03d", busnum, devnum);
    const std::string path = parent + "/" + name;
    const int vid = dd[8] | dd[9] << 8, pid = dd[10] | dd[11] << 8, bcd = dd[12] | dd[13] << 8;
    // Example: bus 1, device 3 gives minor 2; bus 2, device 1 gives minor 128.
    const int minor = (busnum - 1) * 128 + devnum - 1;
    if (g) {
        std::lock_guard<std::recursive_mutex> lock(g->mu);
        g->syspath_ = "/sys" + path;
        g->devnode_ = std::string("/dev/") + node;
        g->busnum = busnum;
        g->devnum = devnum;
        // The handler is created once per gadget and kept, so a gadget that is plugged in again
        // reuses it.
        if (!g->handler_) {
            g->handler_ = umockdev_ioctl_base_new();
            g_signal_connect(g->handler_, "handle-ioctl", G_CALLBACK(GadgetCallbacks::ioctl), g);
        }
        // Attach before the node exists: an open() racing the "add" uevent would otherwise
        // reach umockdev's default handler.
        GError *err = nullptr;
        if (!umockdev_testbed_attach_ioctl(testbed_, g->devnode_.c_str(), g->handler_, &err))
            throw std::runtime_error(err ? err->message : "attach_ioctl failed");
    }
    std::ostringstream s;
    // The literal \n escapes end each attribute value with a newline, as sysfs files do.
    s << "P: " << path << "\nN: " << node << "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
      << "E: DEVNAME=/dev/" << node << "\nE: BUSNUM=" << printf_int("%03d", busnum)
      << "\nE: DEVNUM=" << printf_int("%03d", devnum) << "\nE: MAJOR=189\nE: MINOR=" << minor
      << "\nE: PRODUCT=" << printf_int("%x", vid) << "/" << printf_int("%x", pid) << "/" << printf_int("%x", bcd)
      << "\n"
      << "A: busnum=" << busnum << "\\n\nA: devnum=" << devnum << "\\n\nA: speed=480\\n\nA: bConfigurationValue=1\\n\n"
      << "A: idVendor=" << printf_int("%04x", vid) << "\\n\nA: idProduct=" << printf_int("%04x", pid)
      << "\\n\nA: bcdDevice=" << printf_int("%04x", bcd) << "\\n\nA: dev=189:" << minor << "\\n\n"
      << "A: bDeviceClass=" << printf_int("%02x", dd[4]) << "\\n\nA: bDeviceSubClass=" << printf_int("%02x", dd[5])
      << "\\n\nA: bDeviceProtocol=" << printf_int("%02x", dd[6]) << "\\n\nA: bMaxPacketSize0=" << int(dd[7])
      << "\\n\nA: bNumConfigurations=" << int(dd[17]) << "\\n\nA: bNumInterfaces=" << printf_int("%2d", cd[4])
      << "\\n\nA: maxchild=" << (dd[4] == 9 ? 4 : 0) << "\\n\nA: version= 2.00\\n\nA: rx_lanes=1\\n\nA: tx_lanes=1\\n\n"
      << "A: devpath=" << (name.find('-') == std::string::npos ? "0" : name.substr(name.find('-') + 1)) << "\\n\n";
    if (g) {
        const char *attr[] = {"manufacturer", "product", "serial"};
        // Manufacturer, product and serial are written only when the descriptor has a string index
        // for them and strings holds that index.
        for (int i = 0; i < 3; i++)
            if (dd[14 + i] && g->strings.count(dd[14 + i]))
                s << "A: " << attr[i] << "=" << g->strings[dd[14 + i]] << "\\n\n";
    }
    Bytes all = dd;
    all.insert(all.end(), cd.begin(), cd.end());
    // The device descriptor followed by the configuration descriptor, as the descriptors file
    // lists them.
    s << "H: descriptors=" << hex(all) << "\n";
    GError *err = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, s.str().c_str(), &err))
        throw std::runtime_error(err ? err->message : "add_from_string failed");
    if (g) { // swap the regular-file node for a FIFO we control (see wake_if_reapable)
        std::lock_guard<std::recursive_mutex> lock(g->mu);
        if (g->wake_fd_ >= 0)
            close(g->wake_fd_);
        g->wake_fd_ = replace_node(root() + g->devnode_, false);
        // The new FIFO starts empty, that is readable, which woken_ = true records; the following
        // call then fills it if nothing is waiting to be reaped.
        g->woken_ = true;
        g->wake_if_reapable(); // fill it: not ready until a URB completes
    }
    return path;
}

int UsbBus::take_address(int busnum)
{
    // Hands out addresses 1 to 127 round-robin from a.next, skipping those in use. Example: next 5
    // with 5 in use gives 6, and next becomes 7. After 127 comes 1.
    Addresses &a = addresses_[busnum];
    for (int i = 0; i < 127; i++) {
        const int address = (a.next - 1 + i) % 127 + 1;
        if (a.used.insert(address).second) {
            a.next = address % 127 + 1;
            return address;
        }
    }
    throw std::runtime_error("devsim: no free address on bus " + std::to_string(busnum));
}

void UsbBus::add_interfaces(UsbGadget &g, const std::string &usb_path, const std::string &name)
{
    const Bytes &dd = g.dev_desc;
    const int vid = dd[8] | dd[9] << 8, pid = dd[10] | dd[11] << 8, bcd = dd[12] | dd[13] << 8;
    for (const uint8_t *d : interface_descriptors(g.cfg_desc)) {
        const int number = d[2];
        HidrawNode *node = nullptr;
        // With several hidraw nodes on the same interface number, the last one wins.
        for (HidrawNode *n : g.hidraw_nodes)
            if (n->interface == number)
                node = n;
        const std::string path = usb_path + "/" + name + ":1." + std::to_string(number);
        std::ostringstream s;
        s << "P: " << path << "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n"
          << (node ? "E: DRIVER=usbhid\n" : "") << "E: PRODUCT=" << printf_int("%x", vid) << "/"
          << printf_int("%x", pid) << "/" << printf_int("%x", bcd) << "\nE: INTERFACE=" << int(d[5]) << "/"
          << int(d[6]) << "/" << int(d[7]) << "\n"
          << "A: bInterfaceNumber=" << printf_int("%02x", number) << "\\n\nA: bAlternateSetting= 0\\n\n"
          << "A: bNumEndpoints=" << printf_int("%02x", d[4]) << "\\n\nA: bInterfaceClass="
          << printf_int("%02x", d[5]) << "\\n\nA: bInterfaceSubClass=" << printf_int("%02x", d[6])
          << "\\n\nA: bInterfaceProtocol=" << printf_int("%02x", d[7]) << "\\n\n";
        GError *err = nullptr;
        if (!umockdev_testbed_add_from_string(testbed_, s.str().c_str(), &err))
            throw std::runtime_error(err ? err->message : "add_from_string failed");
        g.interface_syspaths_.push_back("/sys" + path);
        if (node)
            add_hidraw(g, *node, path, name);
    }
}

// Gives the node its identity from the device descriptor and strings, attaches the node's handler,
// writes a hid record and a hidraw record under the interface, and swaps the node file.
void UsbBus::add_hidraw(UsbGadget &g, HidrawNode &node, const std::string &interface_path, const std::string &name)
{
    const Bytes &dd = g.dev_desc;
    // Minors only grow, so a node added again gets a new hidrawN.
    const int minor = next_hidraw_++;
    std::lock_guard<std::mutex> lock(node.mu_);
    node.vid_ = uint16_t(dd[8] | dd[9] << 8);
    node.pid_ = uint16_t(dd[10] | dd[11] << 8);
    const std::string manufacturer = dd[14] && g.strings.count(dd[14]) ? g.strings[dd[14]] : "";
    const std::string product = dd[15] && g.strings.count(dd[15]) ? g.strings[dd[15]] : "";
    node.name_ = manufacturer + (manufacturer.empty() || product.empty() ? "" : " ") + product;
    node.phys_ = "usb-0000:00:14.0-" + name.substr(name.find('-') + 1) + "/input" + std::to_string(node.interface);
    node.uniq_ = dd[16] && g.strings.count(dd[16]) ? g.strings[dd[16]] : "";
    char hid_name[32];
    // Example: vid 0x1234, pid 0x5678, minor 0 gives "0003:1234:5678.0001".
    snprintf(hid_name, sizeof hid_name, "0003:%04X:%04X.%04X", node.vid_, node.pid_, unsigned(minor + 1) & 0xFFFF);
    node.hid_syspath_ = "/sys" + interface_path + "/" + hid_name;
    node.syspath_ = node.hid_syspath_ + "/hidraw/hidraw" + std::to_string(minor);
    node.devnode_ = "/dev/hidraw" + std::to_string(minor);
    GError *err = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, node.devnode_.c_str(), node.handler_, &err))
        throw std::runtime_error(err ? err->message : "attach_ioctl failed");

    std::ostringstream s;
    // substr(4) drops the leading "/sys", which the testbed's P: lines do not carry.
    s << "P: " << node.hid_syspath_.substr(4) << "\nE: SUBSYSTEM=hid\nE: DRIVER=hid-generic\n"
      << "E: HID_ID=0003:" << printf_int("%08X", node.vid_) << ":" << printf_int("%08X", node.pid_)
      << "\nE: HID_NAME=" << node.name_ << "\nE: HID_PHYS=" << node.phys_ << "\nE: HID_UNIQ=" << node.uniq_
      << "\nE: MODALIAS=hid:b0003g0001v" << printf_int("%08X", node.vid_) << "p" << printf_int("%08X", node.pid_)
      << "\nH: report_descriptor=" << hex(node.report_descriptor) << "\n\n"
      << "P: " << node.syspath_.substr(4) << "\nN: hidraw" << minor << "=00\nE: SUBSYSTEM=hidraw\n"
      << "E: DEVNAME=" << node.devnode_ << "\nE: MAJOR=243\nE: MINOR=" << minor << "\nA: dev=243:" << minor
      << "\\n\nL: device=../../../" << hid_name << "\n";
    if (!umockdev_testbed_add_from_string(testbed_, s.str().c_str(), &err))
        throw std::runtime_error(err ? err->message : "add_from_string failed");
    if (node.wake_fd_ >= 0)
        close(node.wake_fd_);
    // A node with refuse_open becomes a directory instead of a FIFO.
    node.wake_fd_ = replace_node(root() + node.devnode_, node.refuse_open);
    // The node is usable again after a previous unplug.
    node.gone_ = false;
}

// Creates, once per bus, the root hub "usbN", then one hub for every port prefix except the last
// port, and returns the path of the parent for the device. Example: bus 1, ports {2, 3, 1} uses
// the hubs "1-2" and "1-2.3"; the device then goes in at "1-2.3.1".
std::string UsbBus::hub_chain(int busnum, const std::vector<int> &ports)
{
    const std::string root_name = "usb" + std::to_string(busnum);
    auto root_hub = hubs_.find(root_name);
    if (root_hub == hubs_.end())
        root_hub = hubs_.emplace(root_name, add_device(busnum, "/devices/pci0000:00/0000:00:14.0", root_name,
                                                       usb_device_descriptor(0x1d6b, 0x0002, 9, 0x0606),
                                                       kHubConfig, nullptr)).first;
    std::string parent = root_hub->second;
    std::string name = std::to_string(busnum) + "-";
    // hubs_ maps a name to its path and keeps every hub, so later devices reuse them.
    for (size_t i = 0; i + 1 < ports.size(); i++) {
        name += (i ? "." : "") + std::to_string(ports[i]);
        auto it = hubs_.find(name);
        if (it == hubs_.end())
            it = hubs_.emplace(name, add_device(busnum, parent, name, usb_device_descriptor(0x05e3, 0x0610, 9, 0x9223),
                                                kHubConfig, nullptr)).first;
        parent = it->second;
    }
    return parent;
}

void UsbBus::plug(UsbGadget &g, int busnum, const std::vector<int> &ports)
{
    if (ports.empty() || ports.size() > 7 || busnum < 1 || busnum > 127)
        throw std::invalid_argument("devsim: a device needs a bus 1-127 and 1 to 7 port numbers");
    std::lock_guard<std::mutex> lock(mu_);
    std::string name = std::to_string(busnum) + "-";
    // Rejects a device on any prefix of the new name, since a hub has to go there, and a hub at
    // the full name. Example: with a device at "1-2", plugging at "1-2.1" throws.
    for (size_t i = 0; i < ports.size(); i++) {
        name += (i ? "." : "") + std::to_string(ports[i]);
        // Neither a device where its hubs go nor one where a hub is.
        if (occupied_.count(name) || (i + 1 == ports.size() && hubs_.count(name)))
            throw std::invalid_argument("devsim: a device is at " + name + " already");
    }
    const std::string parent = hub_chain(busnum, ports);
    // occupied_ holds the name, which unplug finds again as the last part of the device's path.
    occupied_.insert(name);
    const std::string path = add_device(busnum, parent, name, g.dev_desc, g.cfg_desc, &g);
    add_interfaces(g, path, name);
}

// Creates the hubs that plug would create for these ports, and no device. The last port only marks
// where a device would go.
void UsbBus::add_hubs(int busnum, const std::vector<int> &ports)
{
    if (ports.empty() || ports.size() > 7 || busnum < 1 || busnum > 127)
        throw std::invalid_argument("devsim: a device needs a bus 1-127 and 1 to 7 port numbers");
    std::lock_guard<std::mutex> lock(mu_);
    std::string name = std::to_string(busnum) + "-";
    for (size_t i = 0; i + 1 < ports.size(); i++) {
        name += (i ? "." : "") + std::to_string(ports[i]);
        if (occupied_.count(name))
            throw std::invalid_argument("devsim: a device is at " + name + ", where a hub goes");
    }
    hub_chain(busnum, ports);
}

void UsbBus::remove(const std::string &syspath)
{
    // The remove uevent goes out while the entry still exists, and only then is it deleted.
    umockdev_testbed_uevent(testbed_, syspath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, syspath.c_str());
}

// Does nothing if the gadget is already gone. set_gone comes first, so pending URBs fail with
// -ESHUTDOWN before the node disappears.
void UsbBus::unplug(UsbGadget &g)
{
    std::lock_guard<std::mutex> lock(mu_);
    {
        std::lock_guard<std::recursive_mutex> gadget_lock(g.mu);
        if (g.gone_)
            return;
    }
    g.set_gone();
    // Children first, as the kernel tears them down.
    for (HidrawNode *node : g.hidraw_nodes) {
        std::string syspath, hid_syspath, devnode;
        {
            std::lock_guard<std::mutex> node_lock(node->mu_);
            syspath = node->syspath_, hid_syspath = node->hid_syspath_, devnode = node->devnode_;
        }
        // A node that was never added has no syspath and is skipped.
        if (syspath.empty())
            continue;
        node->set_gone();
        remove(syspath);
        remove(hid_syspath);
        umockdev_testbed_detach_ioctl(testbed_, devnode.c_str(), nullptr);
        rmdir((root() + devnode).c_str()); // a refused node's directory outlives its device
    }
    // Interfaces are removed in the reverse of the order add_interfaces added them.
    for (auto it = g.interface_syspaths_.rbegin(); it != g.interface_syspaths_.rend(); ++it)
        remove(*it);
    g.interface_syspaths_.clear();
    remove(g.syspath_);
    // The testbed leaves the device number's link behind; the address may be handed out again.
    const int minor = (g.busnum - 1) * 128 + g.devnum - 1;
    unlink((root() + "/sys/dev/char/189:" + std::to_string(minor)).c_str());
    umockdev_testbed_detach_ioctl(testbed_, g.devnode_.c_str(), nullptr);
    // The address and the port name are freed, so the same gadget or another one can be plugged in
    // there again.
    addresses_[g.busnum].used.erase(g.devnum);
    occupied_.erase(g.syspath_.substr(g.syspath_.rfind('/') + 1));
}

} // namespace devsim
