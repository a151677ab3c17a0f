// The USB link: finding, opening and closing the upgrade device, and single transfers.
#pragma once

#include "transport/upg_device.h"

#include <stdint.h>

#define UPG_USB_LIST_MAX 16

struct upg_usb_dev_entry {
    uint8_t busnum;
    uint8_t portnum[UPG_PORT_PATH_LEN];
    uint8_t devaddr;
    uint8_t devclass;
};

// busnum UPG_BUS_ANY opens the first device by identity; otherwise the device at exactly
// that bus and port path. NULL when there is none or it cannot be claimed.
struct upg_device *upg_usb_dev_open(uint8_t busnum, const uint8_t portnum[UPG_PORT_PATH_LEN]);
void upg_usb_dev_close(struct upg_device *dev);

// Number of upgrade devices found (their entries in *list, kept until the next call),
// or -1 when there is none or the bus cannot be enumerated.
int upg_usb_dev_get_list(const struct upg_usb_dev_entry **list);
int upg_usb_dev_get_number(const struct upg_device *dev, uint8_t *busnum,
                           uint8_t portnum[UPG_PORT_PATH_LEN]);
int upg_usb_dev_get_last_error(const struct upg_device *dev);

// One whole transfer each way; len on success, 0 on failure (libusb code in last_error).
int libusb_bulk_send(struct upg_device *dev, const uint8_t *data, int len);
int libusb_bulk_recv(struct upg_device *dev, uint8_t *buf, int len);

// Prints "Bus:Port 1:1-2-3" on stdout, without a line end.
void upg_usb_print_bus_port(uint8_t busnum, const uint8_t portnum[UPG_PORT_PATH_LEN]);
