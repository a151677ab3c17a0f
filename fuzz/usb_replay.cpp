/*
 * Replaces the USB transport with a byte buffer: receives consume it in order, sends only check
 * that bytes remain, and once it is used up, opening and sending fail as for a vanished device.
 */
#include "usb_replay.h"

#include "transport/upg_usb.h"

#include <libusb.h>
#include <stdlib.h>
#include <string.h>

// The caller's buffer must outlive the replay; g_left counts the bytes not yet read.
static const uint8_t *g_data;
static size_t g_left;

void usb_replay_start(const uint8_t *data, size_t size)
{
    g_data = data;
    g_left = size;
}

struct upg_device *upg_usb_dev_open(uint8_t busnum, const uint8_t portnum[UPG_PORT_PATH_LEN])
{
    // An empty input never opens a device.
    if (g_left == 0)
        return NULL;
    struct upg_device *dev = (struct upg_device *)calloc(1, sizeof(*dev));
    dev->busnum = busnum;
    memcpy(dev->portnum, portnum, UPG_PORT_PATH_LEN);
    dev->vid = UPG_VENDOR_ID;
    dev->pid = UPG_PRODUCT_ID_USB;
    return dev;
}

void upg_usb_dev_close(struct upg_device *dev)
{
    free(dev);
}

int upg_usb_dev_get_list(const struct upg_usb_dev_entry **list)
{
    *list = NULL;
    return -1;
}

int upg_usb_dev_get_number(const struct upg_device *dev, uint8_t *busnum, uint8_t portnum[UPG_PORT_PATH_LEN])
{
    if (!dev || !busnum || !portnum)
        return -1;
    *busnum = dev->busnum;
    memcpy(portnum, dev->portnum, UPG_PORT_PATH_LEN);
    return 0;
}

int upg_usb_dev_get_last_error(const struct upg_device *dev)
{
    return dev ? dev->last_error : 0;
}

void upg_usb_print_bus_port(uint8_t, const uint8_t *)
{
}

int libusb_bulk_send(struct upg_device *dev, const uint8_t *, int len)
{
    // Sends consume nothing; they succeed with len while replies remain.
    dev->last_error = g_left ? 0 : LIBUSB_ERROR_NO_DEVICE;
    return g_left ? len : 0;
}

// A transfer gets what the device has, up to len; a short one fails as a real one would.
int libusb_bulk_recv(struct upg_device *dev, uint8_t *buf, int len)
{
    size_t n = g_left < (size_t)len ? g_left : (size_t)len;
    memcpy(buf, g_data, n);
    g_data += n;
    g_left -= n;
    // A short read still consumes the tail: with 5 bytes left and len 8 it copies 5 and returns 0,
    // and every later call fails too.
    dev->last_error = n == (size_t)len ? 0 : LIBUSB_ERROR_NO_DEVICE;
    return n == (size_t)len ? len : 0;
}
