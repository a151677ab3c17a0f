/*
 * Holds process-wide library state: verbosity, an initialized flag and the libusb context.
 * Initialization runs once until exit; if libusb fails, the flag stays clear, so a later call
 * repeats the whole setup.
 */
#include "transport/upg_lib.h"

#include "cli/log.h"
#include "protocol/qzvupg_cmd.h"
#include "transport/upg_trans.h"

#include <libusb.h>

static int __verbose;
static int g_initialized;
static libusb_context *g_usb_ctx;

int libqzvupg_init(void)
{
    // Repeat calls return 0 without setting anything up again.
    if (g_initialized)
        return 0;

    qzvupg_app_proto_init();
    qzvupg_trans_reset_pkt_number();
    int rc = libusb_init(&g_usb_ctx);
    if (rc < 0) {
        qlog(LOG_ERROR, "libusb_init() failed");
        // Cleared so exit never hands a failed context to libusb_exit.
        g_usb_ctx = NULL;
        return rc;
    }
    g_initialized = 1;
    return 0;
}

void libqzvupg_exit(void)
{
    if (g_usb_ctx) {
        libusb_exit(g_usb_ctx);
        g_usb_ctx = NULL;
    }
    qzvupg_trans_reset_pkt_number();
    qzvupg_app_proto_exit();
    g_initialized = 0;
}

struct libusb_context *libqzvupg_usb_context(void)
{
    // Initializes on first use; NULL when libusb cannot start.
    if (!g_initialized && libqzvupg_init() < 0)
        return NULL;
    return g_usb_ctx;
}

void libqzvupg_set_verbose(int verbose)
{
    __verbose = verbose;
}

int libqzvupg_get_verbose(void)
{
    return __verbose;
}

int libqzvupg_get_link_mode(const struct upg_device *dev)
{
    return dev ? dev->link_mode : -1;
}
