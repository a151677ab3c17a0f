/*
 * Finds, opens and closes the upgrade device over libusb and moves single transfers in either
 * direction. Opening runs in a fixed order: get the shared context, allocate a zeroed device, open
 * it (by vendor and product, or by exact bus and port path), claim interface 0, then scan for
 * endpoints. If the interface turns out to be HID class, the process-wide packet size and timeout
 * are raised as well. Bulk interfaces use one synchronous libusb transfer per call. HID interfaces
 * split every call into 1024-byte interrupt reports, queued up to 64 at a time and finished
 * through a shared batch record. Every transfer path stores its libusb result in dev->last_error.
 */
#include "transport/upg_usb.h"

#include "cli/log.h"
#include "transport/upg_lib.h"
#include "transport/upg_trans.h"

#include <errno.h>
#include <libusb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Every HID interrupt transfer moves exactly this many bytes, even when the caller asked for
// fewer.
#define HID_REPORT_SIZE 1024
// Compared with bInterfaceClass to decide between the HID and bulk transfer paths.
#define USB_CLASS_HID 3

// Filled by upg_usb_dev_get_list and handed out by pointer; each call clears it, so an earlier
// result is lost.
static struct upg_usb_dev_entry g_dev_list[UPG_USB_LIST_MAX];

static int __is_qzv_dev(const struct libusb_device_descriptor *desc)
{
    return desc->idVendor == UPG_VENDOR_ID &&
           (desc->idProduct == UPG_PRODUCT_ID_USB || desc->idProduct == UPG_PRODUCT_ID_HID);
}

// Stops at the first zero byte or after UPG_PORT_PATH_LEN bytes, putting '-' between hops.
// Example: bus 2 with path {4,0,...} prints "Bus:Port 2:4".
void upg_usb_print_bus_port(uint8_t busnum, const uint8_t portnum[UPG_PORT_PATH_LEN])
{
    printf("Bus:Port %u:", busnum);
    for (int i = 0; i < UPG_PORT_PATH_LEN && portnum[i]; i++)
        printf(i ? "-%u" : "%u", portnum[i]);
}

// The output path is zeroed first, so unused trailing bytes are zero; the memcmp in
// open_by_port_path and the print loop rely on this. A negative libusb result leaves the path
// zeroed and still returns 0. A path longer than UPG_PORT_PATH_LEN is rejected.
static int upg_usb_get_port_numbers(libusb_device *dev, uint8_t portnum[UPG_PORT_PATH_LEN])
{
    uint8_t ports[16];
    int n = libusb_get_port_numbers(dev, ports, sizeof(ports));
    memset(portnum, 0, UPG_PORT_PATH_LEN);
    if (n > UPG_PORT_PATH_LEN) {
        qlog(LOG_ERROR, "%s() Invalid port number %d", __func__, n);
        return -1;
    }
    if (n > 0)
        memcpy(portnum, ports, n);
    return 0;
}

// If the first claim fails, the kernel driver is detached and the claim is tried again, whether or
// not the detach worked. A successful detach is recorded so that upg_usb_dev_close reattaches the
// driver.
static int __claim_interface(struct upg_device *dev)
{
    if (libusb_claim_interface(dev->handle, 0) == 0)
        return 0;
    if (libusb_detach_kernel_driver(dev->handle, 0) == 0)
        dev->kernel_driver_detached = 1;
    if (libusb_claim_interface(dev->handle, 0) == 0)
        return 0;
    qlog(LOG_ERROR, "libusb_claim_interface() failed");
    return -1;
}

// Every bulk or interrupt endpoint of every interface and alternate setting is visited, and the
// last IN and last OUT seen win. intf_class comes from the last alternate setting of each
// interface, so the final interface decides the transfer path. Endpoints that are never found stay
// 0 from the calloc. The function fails only when the active configuration cannot be read.
static int find_endpoints(struct upg_device *dev)
{
    struct libusb_config_descriptor *config;
    libusb_device *udev = libusb_get_device(dev->handle);

    if (libusb_get_active_config_descriptor(udev, &config) != 0)
        return -1;

    for (int i = 0; i < config->bNumInterfaces; i++) {
        const struct libusb_interface *intf = &config->interface[i];
        for (int a = 0; a < intf->num_altsetting; a++) {
            const struct libusb_interface_descriptor *alt = &intf->altsetting[a];
            for (int e = 0; e < alt->bNumEndpoints; e++) {
                const struct libusb_endpoint_descriptor *ep = &alt->endpoint[e];
                int type = ep->bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
                if (type != LIBUSB_TRANSFER_TYPE_BULK && type != LIBUSB_TRANSFER_TYPE_INTERRUPT)
                    continue;
                if (ep->bEndpointAddress & LIBUSB_ENDPOINT_IN)
                    dev->ep_in = ep->bEndpointAddress;
                else
                    dev->ep_out = ep->bEndpointAddress;
            }
        }
        if (intf->num_altsetting > 0)
            dev->intf_class = intf->altsetting[intf->num_altsetting - 1].bInterfaceClass;
    }
    libusb_free_config_descriptor(config);
    return 0;
}

static int open_by_identity(libusb_context *ctx, struct upg_device *dev)
{
    static const uint16_t products[] = {UPG_PRODUCT_ID_USB, UPG_PRODUCT_ID_HID};

    // errno is cleared before the attempts so that the EACCES test does not see an older value.
    errno = 0;
    // The USB product id is tried before the HID one, and the first handle opened wins. This path
    // leaves devaddr and devclass at zero.
    for (uint16_t pid : products) {
        dev->handle = libusb_open_device_with_vid_pid(ctx, UPG_VENDOR_ID, pid);
        if (dev->handle) {
            dev->vid = UPG_VENDOR_ID;
            dev->pid = pid;
            return 0;
        }
    }
    if (libqzvupg_get_verbose()) {
        if (errno == EACCES)
            qlog(LOG_ERROR, "No permission to access UU device");
        else
            qlog(LOG_ERROR, "USB device not found!");
    }
    return -1;
}

static int open_by_port_path(libusb_context *ctx, struct upg_device *dev)
{
    libusb_device **list;
    libusb_device *found = NULL;
    struct libusb_device_descriptor desc;

    ssize_t count = libusb_get_device_list(ctx, &list);
    if (count < 0) {
        qlog(LOG_ERROR, "libusb_get_device_list() failed");
        return -1;
    }

    // Only a device with the upgrade identity, a readable port path, the same bus and the
    // identical full path is taken. The loop stops at the first such device.
    for (ssize_t i = 0; i < count && !found; i++) {
        uint8_t ports[UPG_PORT_PATH_LEN];
        if (libusb_get_device_descriptor(list[i], &desc) != 0 || !__is_qzv_dev(&desc))
            continue;
        if (upg_usb_get_port_numbers(list[i], ports) != 0)
            continue;
        if (libusb_get_bus_number(list[i]) == dev->busnum &&
            !memcmp(ports, dev->portnum, UPG_PORT_PATH_LEN))
            found = list[i];
    }

    int rc = -1;
    if (!found) {
        if (libqzvupg_get_verbose()) {
            upg_usb_print_bus_port(dev->busnum, dev->portnum);
            qlog_line(" not found in device list");
        }
    } else {
        libusb_get_device_descriptor(found, &desc);
        dev->devaddr = libusb_get_device_address(found);
        // libusb_open holds its own device reference, so freeing the list with unref below keeps
        // the handle valid.
        rc = libusb_open(found, &dev->handle);
        if (rc != 0) {
            if (libqzvupg_get_verbose())
                qlog(LOG_ERROR, "libusb_open() failed rc = %d, %s", rc, libusb_strerror(rc));
            dev->handle = NULL;
            rc = -1;
        } else {
            dev->vid = UPG_VENDOR_ID;
            // Recorded as the USB product even if the device enumerated with the HID id.
            // upg_usb_dev_open corrects it once the interface class is known.
            dev->pid = UPG_PRODUCT_ID_USB;
            dev->devclass = desc.bDeviceClass;
        }
    }
    libusb_free_device_list(list, 1);
    return rc;
}

struct upg_device *upg_usb_dev_open(uint8_t busnum, const uint8_t portnum[UPG_PORT_PATH_LEN])
{
    libusb_context *ctx = libqzvupg_usb_context();
    if (!ctx)
        return NULL;

    // calloc zeroes handle, endpoints, intf_class, last_error and kernel_driver_detached, which
    // later code reads without setting them first.
    struct upg_device *dev = (struct upg_device *)calloc(1, sizeof(*dev));
    if (!dev) {
        qlog(LOG_ERROR, "Failed to malloc for upg_device");
        return NULL;
    }
    dev->link_mode = UPG_LINK_USB_BULK;
    dev->busnum = busnum;
    memcpy(dev->portnum, portnum, UPG_PORT_PATH_LEN);

    int rc = busnum == UPG_BUS_ANY ? open_by_identity(ctx, dev) : open_by_port_path(ctx, dev);
    // Before a handle exists the struct is simply freed. After that, failures go through
    // upg_usb_dev_close so the interface is released and the kernel driver restored.
    if (rc != 0) {
        free(dev);
        return NULL;
    }

    if (__claim_interface(dev) != 0) {
        qlog(LOG_ERROR, "FAILED to claim interface.");
        upg_usb_dev_close(dev);
        return NULL;
    }
    if (find_endpoints(dev) != 0) {
        qlog(LOG_ERROR, "FAILED to get UU device endpoint addresses!");
        upg_usb_dev_close(dev);
        return NULL;
    }

    // The packet size and timeout set here are process-wide, so every later packet on any device
    // uses them.
    if (dev->intf_class == USB_CLASS_HID) {
        dev->link_mode = UPG_LINK_USB_HID;
        dev->pid = UPG_PRODUCT_ID_HID;
        qzvupg_set_trans_pkt_size(TRANS_PKT_SIZE_LARGE);
        qzvupg_set_transfer_timeout(TRANS_TIMEOUT_DEFAULT);
    }
    return dev;
}

// Accepts NULL. The handle is released, its driver reattached if it was detached, closed, and then
// the struct is freed, so dev is invalid afterwards.
void upg_usb_dev_close(struct upg_device *dev)
{
    if (!dev)
        return;
    if (dev->handle) {
        libusb_release_interface(dev->handle, 0);
        if (dev->kernel_driver_detached)
            libusb_attach_kernel_driver(dev->handle, 0);
        libusb_close(dev->handle);
    }
    free(dev);
}

int upg_usb_dev_get_list(const struct upg_usb_dev_entry **out)
{
    libusb_context *ctx = libqzvupg_usb_context();
    libusb_device **list;
    int found = 0;

    // *out is set even when the call fails, so it always points to the cleared table.
    memset(g_dev_list, 0, sizeof(g_dev_list));
    *out = g_dev_list;

    // A missing context is treated like a failed enumeration.
    ssize_t count = ctx ? libusb_get_device_list(ctx, &list) : -1;
    if (count < 0) {
        qlog(LOG_ERROR, "Get usb list failed");
        return -1;
    }

    // The bound applies to libusb's list position, not to matches, so only the first
    // UPG_USB_LIST_MAX devices on the bus are examined.
    for (ssize_t i = 0; i < count && i < UPG_USB_LIST_MAX; i++) {
        struct libusb_device_descriptor desc;
        struct upg_usb_dev_entry entry;

        if (libusb_get_device_descriptor(list[i], &desc) != 0 || !__is_qzv_dev(&desc))
            continue;
        entry.busnum = libusb_get_bus_number(list[i]);
        if (upg_usb_get_port_numbers(list[i], entry.portnum) != 0)
            continue;

        // Each match is briefly opened by its port path to read devaddr and devclass, then closed.
        // A device that cannot be opened or claimed is left out of the table.
        struct upg_device *dev = upg_usb_dev_open(entry.busnum, entry.portnum);
        if (!dev) {
            qlog(LOG_ERROR, "Error, open USB device failed");
            continue;
        }
        entry.devaddr = dev->devaddr;
        entry.devclass = dev->devclass;
        g_dev_list[found++] = entry;
        upg_usb_dev_close(dev);
    }
    libusb_free_device_list(list, 1);
    return found > 0 ? found : -1;
}

int upg_usb_dev_get_number(const struct upg_device *dev, uint8_t *busnum,
                           uint8_t portnum[UPG_PORT_PATH_LEN])
{
    // Fails with -1 on any NULL argument; otherwise it copies the bus and full port path the
    // device was opened with.
    if (!dev || !busnum || !portnum)
        return -1;
    *busnum = dev->busnum;
    memcpy(portnum, dev->portnum, UPG_PORT_PATH_LEN);
    return 0;
}

int upg_usb_dev_get_last_error(const struct upg_device *dev)
{
    // A NULL device reads as no error.
    return dev ? dev->last_error : 0;
}

// The reports of one packet are queued together, so that the link never waits for us
// between two of them.
#define HID_REPORTS_IN_FLIGHT 64

// Shared by the submitting loop and hid_report_done on the caller's stack. It must outlive every
// submitted transfer, which is why hid_transfer_batch waits for all callbacks before returning.
struct hid_report_batch {
    // Reports submitted but not yet finished. The wait loop ends when it reaches 0.
    int pending;
    int done;         // set when the last queued report has finished
    // Latched by the first bad report; later results, including those of cancelled reports, do not
    // overwrite it.
    int failed;
    int status;       // libusb error of the first report that failed
    int transferred;  // what that report moved
};

// What a synchronous transfer would have returned for a finished report, so that the
// upgrade flow can tell a vanished device from other failures.
static int report_result(const struct libusb_transfer *t)
{
    // Cancelled and errored reports, and any status not listed, become LIBUSB_ERROR_IO, which
    // image_upgrade.cpp counts as a vanished device.
    switch (t->status) {
    case LIBUSB_TRANSFER_COMPLETED: return 0;
    case LIBUSB_TRANSFER_TIMED_OUT: return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL: return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_OVERFLOW: return LIBUSB_ERROR_OVERFLOW;
    case LIBUSB_TRANSFER_NO_DEVICE: return LIBUSB_ERROR_NO_DEVICE;
    default: return LIBUSB_ERROR_IO;
    }
}

// Runs from libusb_handle_events_completed on the waiting thread. A report fails on a bad status
// or when it moves anything other than a full 1024 bytes.
static void LIBUSB_CALL hid_report_done(struct libusb_transfer *t)
{
    struct hid_report_batch *batch = (struct hid_report_batch *)t->user_data;
    int rc = report_result(t);

    if (!batch->failed && (rc != 0 || t->actual_length != HID_REPORT_SIZE)) {
        batch->failed = 1;
        batch->status = rc;
        batch->transferred = t->actual_length;
    }
    if (--batch->pending == 0)
        batch->done = 1;
}

// Queues count reports starting at report number first; 0 when all of them moved.
static int hid_transfer_batch(struct upg_device *dev, int ep, uint8_t *data, int len,
                              int sending, int first, int count)
{
    libusb_context *ctx = libqzvupg_usb_context();
    struct libusb_transfer *xfers[HID_REPORTS_IN_FLIGHT];
    struct hid_report_batch batch = {};
    uint8_t short_report[HID_REPORT_SIZE];
    int short_offset = -1;
    int submitted = 0;

    for (int i = 0; i < count; i++) {
        // Report numbers are counted across the whole transfer. Example: first 64, i 0 gives
        // offset 65536. With len 3000, report 2 sits at offset 2048 with a 952-byte piece.
        int offset = (first + i) * HID_REPORT_SIZE;
        int piece = len - offset < HID_REPORT_SIZE ? len - offset : HID_REPORT_SIZE;
        // Whole reports go straight from and to the caller's buffer; only a short last
        // piece needs a padded report of its own.
        uint8_t *buf = data + offset;
        // Only the last report of the whole transfer can be short, and so at most one per batch
        // shares short_report.
        if (piece < HID_REPORT_SIZE) {
            buf = short_report;
            short_offset = offset;
            if (sending) {
                memcpy(short_report, data + offset, piece);
                memset(short_report + piece, 0, HID_REPORT_SIZE - piece);
            }
        }
        // On an allocation or submit failure, queuing stops. That transfer is not counted in
        // submitted, and those already queued are cancelled below.
        xfers[i] = libusb_alloc_transfer(0);
        if (!xfers[i]) {
            batch.failed = 1;
            batch.status = LIBUSB_ERROR_NO_MEM;
            break;
        }
        libusb_fill_interrupt_transfer(xfers[i], dev->handle, ep, buf, HID_REPORT_SIZE,
                                       hid_report_done, &batch, qzvupg_get_transfer_timeout());
        int rc = libusb_submit_transfer(xfers[i]);
        if (rc != 0) {
            libusb_free_transfer(xfers[i]);
            batch.failed = 1;
            batch.status = rc;
            break;
        }
        submitted++;
        batch.pending++;
    }

    int cancelled = 0;
    // Each submitted report gets its callback before the loop ends. The cancel runs once on the
    // first failure, and an empty batch skips the loop entirely.
    while (batch.pending > 0) {
        if (batch.failed && !cancelled) {
            for (int i = 0; i < submitted; i++)
                libusb_cancel_transfer(xfers[i]);
            cancelled = 1;
        }
        libusb_handle_events_completed(ctx, &batch.done);
    }
    // Freed only after every callback has run, since the callbacks still touch the transfers and
    // batch.
    for (int i = 0; i < submitted; i++)
        libusb_free_transfer(xfers[i]);

    // batch was zero-initialised, so a clean batch stores 0. The messages are logged under the
    // synchronous function names, so they read like bulk failures.
    dev->last_error = batch.status;
    if (batch.failed) {
        if (sending)
            qlog_as("libusb_bulk_send", LOG_ERROR, "libusb bulk send failed, %s(%d)",
                    libusb_strerror(batch.status), batch.status);
        else
            qlog_as("libusb_bulk_recv", LOG_ERROR,
                    "libusb bulk recv failed, siz(%d) != len(%d), %s(%d)", batch.transferred,
                    HID_REPORT_SIZE, libusb_strerror(batch.status), batch.status);
        return -1;
    }
    // Only the len - short_offset real bytes are copied back; in the 3000-byte example that is
    // 952.
    if (!sending && short_offset >= 0)
        memcpy(data + short_offset, short_report, len - short_offset);
    return 0;
}

// An HID-class interface moves everything in interrupt transfers of exactly one report.
static int hid_transfer(struct upg_device *dev, int ep, uint8_t *data, int len, int sending)
{
    // Rounded up. Example: a 13-byte status read still moves one whole report, 65536 bytes is one
    // batch of 64 reports, and 65537 bytes becomes a batch of 64 followed by a batch of 1.
    int reports = (len + HID_REPORT_SIZE - 1) / HID_REPORT_SIZE;

    for (int first = 0; first < reports; first += HID_REPORTS_IN_FLIGHT) {
        int count = reports - first < HID_REPORTS_IN_FLIGHT ? reports - first
                                                            : HID_REPORTS_IN_FLIGHT;
        // The first failing batch ends the call with 0, although earlier batches have already
        // moved their data.
        if (hid_transfer_batch(dev, ep, data, len, sending, first, count) != 0)
            return 0;
    }
    return len;
}

int libusb_bulk_send(struct upg_device *dev, const uint8_t *data, int len)
{
    // libusb takes a non-const buffer for both directions but never writes an OUT buffer.
    uint8_t *buf = const_cast<uint8_t *>(data);
    int transferred = 0;

    // The HID path returns before last_error is touched here; hid_transfer_batch stores it
    // instead.
    if (dev->intf_class == USB_CLASS_HID)
        return hid_transfer(dev, dev->ep_out, buf, len, 1);

    int rc = libusb_bulk_transfer(dev->handle, dev->ep_out, buf, len, &transferred,
                                  qzvupg_get_transfer_timeout());
    dev->last_error = rc;
    // A short transfer fails even when rc is 0, and then 0 is what lands in last_error and in the
    // message.
    if (rc != 0 || transferred != len) {
        qlog(LOG_ERROR, "libusb bulk send failed, %s(%d)", libusb_strerror(rc), rc);
        return 0;
    }
    return len;
}

int libusb_bulk_recv(struct upg_device *dev, uint8_t *buf, int len)
{
    int transferred = 0;

    // Same split as the send: HID goes through whole reports from ep_in, and the bulk path treats
    // a short read as failure.
    if (dev->intf_class == USB_CLASS_HID)
        return hid_transfer(dev, dev->ep_in, buf, len, 0);

    int rc = libusb_bulk_transfer(dev->handle, dev->ep_in, buf, len, &transferred,
                                  qzvupg_get_transfer_timeout());
    dev->last_error = rc;
    if (rc != 0 || transferred != len) {
        qlog(LOG_ERROR, "libusb bulk recv failed, siz(%d) != len(%d), %s(%d)", transferred, len,
             libusb_strerror(rc), rc);
        return 0;
    }
    return len;
}
