/*
 * Serves one emulated hidraw device node through a umockdev ioctl handler. The constructor
 * connects the handler's ioctl, write and read signals to static trampolines, and each trampoline
 * forwards to the matching member handler. Every handler and set_gone take mu_, so they see gone_,
 * the identity fields and wake_fd_ together. Once set_gone has run, later writes and ioctls fail
 * with ENODEV and reads fail with EIO. Writes go to the subclass's on_write, ioctls are answered
 * from the stored descriptor and identity, and reads never return data.
 */
#include "hidraw_node.h"

#include <linux/hidraw.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace devsim {

// Static functions with the signature GObject signal handlers need. self is the HidrawNode the
// constructor passed as user data. As a friend, this struct can reach the node's private handlers.
struct HidrawCallbacks {
    static gboolean ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *c, gpointer self)
    {
        return static_cast<HidrawNode *>(self)->handle_ioctl(c);
    }
    static gboolean write(UMockdevIoctlBase *, UMockdevIoctlClient *c, gpointer self)
    {
        return static_cast<HidrawNode *>(self)->handle_write(c);
    }
    static gboolean read(UMockdevIoctlBase *, UMockdevIoctlClient *c, gpointer self)
    {
        return static_cast<HidrawNode *>(self)->handle_read(c);
    }
};

namespace {

// The kernel's bounds on one report written to a hidraw node.
constexpr size_t kMinWrite = 2;
// A one-byte write fails with EINVAL, and so does any write longer than 16384 bytes.
constexpr size_t kMaxWrite = 16384;

// Copies text, NUL included, into the client's buffer of the ioctl's size; the length copied.
long put_text(UMockdevIoctlData *arg, unsigned size, const std::string &text)
{
    GError *err = nullptr;
    // The buffer is resolved at the size encoded in the request, so HIDIOCGRAWNAME(256) exposes
    // 256 bytes of client memory. If that memory cannot be resolved, the function returns -1.
    UMockdevIoctlData *d = umockdev_ioctl_data_resolve(arg, 0, size, &err);
    if (!d) {
        if (err)
            g_error_free(err);
        return -1;
    }
    // Copying is capped at the client's size. For example, "Pad" into a 256-byte buffer copies 4
    // bytes and returns 4, while the same text into a 2-byte buffer copies "Pa" with no NUL.
    const size_t n = std::min<size_t>(text.size() + 1, size);
    memcpy(d->data, text.c_str(), n);
    g_object_unref(d);
    return long(n);
}

} // namespace

HidrawNode::HidrawNode(int interface, Bytes report_descriptor)
    : interface(interface), report_descriptor(std::move(report_descriptor)), handler_(umockdev_ioctl_base_new())
{
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(HidrawCallbacks::ioctl), this);
    g_signal_connect(handler_, "handle-write", G_CALLBACK(HidrawCallbacks::write), this);
    g_signal_connect(handler_, "handle-read", G_CALLBACK(HidrawCallbacks::read), this);
}

HidrawNode::~HidrawNode()
{
    // Handlers take mu_ too, so a handler already running finishes before the FIFO end closes and
    // the signals are disconnected.
    std::lock_guard<std::mutex> lock(mu_);
    if (wake_fd_ >= 0)
        close(wake_fd_);
    // Disconnecting before the unref stops any later signal from reaching this object.
    g_signal_handlers_disconnect_by_data(handler_, this);
    g_object_unref(handler_);
}

std::string HidrawNode::devnode()
{
    // Returns a copy taken under the lock. The copy is empty until devnode_ has been set.
    std::lock_guard<std::mutex> lock(mu_);
    return devnode_;
}

void HidrawNode::set_gone()
{
    std::lock_guard<std::mutex> lock(mu_);
    gone_ = true;
    // Wake a program that polls the node: its read then fails.
    if (wake_fd_ >= 0 && ::write(wake_fd_, "", 1) != 1)
        perror("devsim: hidraw wake");
}

// Fixed-size requests are matched by their whole request value in the first switch. The name,
// phys, uniq and report requests carry the caller's buffer length in the size field, so the second
// switch matches them by _IOC_NR alone.
int HidrawNode::handle_ioctl(UMockdevIoctlClient *c)
{
    std::lock_guard<std::mutex> lock(mu_);
    const unsigned long request = umockdev_ioctl_client_get_request(c);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(c);
    auto done = [&](long rc, int err) {
        umockdev_ioctl_client_complete(c, rc, err);
        return TRUE;
    };
    if (gone_)
        return done(-1, ENODEV);
    // Any request whose type is not 'H' does not belong to hidraw, so it fails with ENOTTY before
    // the switches.
    if (_IOC_TYPE(request) != 'H')
        return done(-1, ENOTTY);

    GError *err = nullptr;
    switch (request) {
    case HIDIOCGRDESCSIZE: {
        UMockdevIoctlData *d = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), &err);
        if (!d)
            break;
        *reinterpret_cast<int *>(d->data) = int(report_descriptor.size());
        g_object_unref(d);
        return done(0, 0);
    }
    case HIDIOCGRDESC: {
        UMockdevIoctlData *d = umockdev_ioctl_data_resolve(arg, 0, sizeof(struct hidraw_report_descriptor), &err);
        if (!d)
            break;
        auto *rd = reinterpret_cast<struct hidraw_report_descriptor *>(d->data);
        // A requested size of HID_MAX_DESCRIPTOR_SIZE or more fails with EINVAL. Otherwise the
        // smaller of the requested size and the stored descriptor's size is copied.
        if (rd->size > HID_MAX_DESCRIPTOR_SIZE - 1) {
            g_object_unref(d);
            return done(-1, EINVAL);
        }
        const size_t n = std::min<size_t>(rd->size, report_descriptor.size());
        memcpy(rd->value, report_descriptor.data(), n);
        g_object_unref(d);
        return done(0, 0);
    }
    case HIDIOCGRAWINFO: {
        UMockdevIoctlData *d = umockdev_ioctl_data_resolve(arg, 0, sizeof(struct hidraw_devinfo), &err);
        if (!d)
            break;
        auto *info = reinterpret_cast<struct hidraw_devinfo *>(d->data);
        info->bustype = BUS_USB;
        info->vendor = __s16(vid_);
        info->product = __s16(pid_);
        g_object_unref(d);
        return done(0, 0);
    }
    default:
        break;
    }
    // err is set only when a resolve in the first switch failed. A request that matched nothing
    // there leaves err null and falls through to the variable-size switch.
    if (err) {
        fprintf(stderr, "devsim: cannot reach the client's memory: %s\n", err->message);
        g_error_free(err);
        return done(-1, EFAULT);
    }
    const unsigned size = _IOC_SIZE(request);
    switch (_IOC_NR(request)) {
    case _IOC_NR(HIDIOCGRAWNAME(0)):
        // put_text's result becomes the ioctl's return value, which is the number of bytes copied.
        return done(put_text(arg, size, name_), 0);
    case _IOC_NR(HIDIOCGRAWPHYS(0)):
        return done(put_text(arg, size, phys_), 0);
    case _IOC_NR(HIDIOCGRAWUNIQ(0)):
        return done(put_text(arg, size, uniq_), 0);
    case _IOC_NR(HIDIOCSFEATURE(0)):
    case _IOC_NR(HIDIOCGFEATURE(0)):
    case _IOC_NR(HIDIOCSINPUT(0)):
    case _IOC_NR(HIDIOCGINPUT(0)):
    case _IOC_NR(HIDIOCSOUTPUT(0)):
    case _IOC_NR(HIDIOCGOUTPUT(0)):
        return done(-1, EPIPE); // the device stalls reports it does not have
    default:
        return done(-1, EINVAL);
    }
}

int HidrawNode::handle_write(UMockdevIoctlClient *c)
{
    std::lock_guard<std::mutex> lock(mu_);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(c);
    const size_t len = arg->data_len;
    long rc;
    int err = 0;
    // The order of checks matters: a write to a gone node fails with ENODEV even when its length
    // is also out of range.
    if (gone_) {
        rc = -1, err = ENODEV;
    } else if (len < kMinWrite || len > kMaxWrite) {
        rc = -1, err = EINVAL;
    } else {
        // on_write returns a negative errno on failure. For example, -EIO becomes rc -1 with err
        // EIO.
        rc = on_write(arg->data, len);
        if (rc < 0)
            err = int(-rc), rc = -1;
    }
    umockdev_ioctl_client_complete(c, rc, err);
    return TRUE;
}

int HidrawNode::handle_read(UMockdevIoctlClient *c)
{
    std::lock_guard<std::mutex> lock(mu_);
    // No input report ever exists, so a read fails with EAGAIN while the device is present and
    // with EIO after set_gone.
    umockdev_ioctl_client_complete(c, -1, gone_ ? EIO : EAGAIN);
    return TRUE;
}

} // namespace devsim
