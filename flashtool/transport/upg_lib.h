// Start and end of the upgrade library, and its process-wide flags.
#pragma once

#include "transport/upg_device.h"

struct libusb_context;

// Once per run; a second call does nothing. Returns 0 or the libusb error.
int libqzvupg_init(void);
void libqzvupg_exit(void);
// The tool's libusb context, started on first use; NULL when libusb could not start.
struct libusb_context *libqzvupg_usb_context(void);

void libqzvupg_set_verbose(int verbose);
int libqzvupg_get_verbose(void);

// link_mode of the device, -1 without one.
int libqzvupg_get_link_mode(const struct upg_device *dev);
