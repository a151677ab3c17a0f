/*
 * Wraps a libuart serial connection in an upg_device record and forwards status and baud-rate
 * calls to it. Opening starts the library, allocates a zeroed record, copies the port name and
 * opens the link, freeing the record if the link fails. The accessors accept a null device and
 * return Detecting, -1 or 0.
 */
#include "transport/uart_dev.h"

#include "cli/log.h"
#include "transport/upg_lib.h"

#include <stdlib.h>
#include <string.h>

struct upg_device *upg_uart_dev_open(const char *port, uart_state_cb cb)
{
    struct upg_device *dev;

    // The serial link needs no USB; a failing USB start does not stop it.
    libqzvupg_init();
    // calloc zeroes the record, so uart_last_error starts at 0.
    dev = (struct upg_device *)calloc(1, sizeof(*dev));
    if (!dev) {
        qlog(LOG_ERROR, "Failed to malloc for upg_device");
        return NULL;
    }
    dev->link_mode = UPG_LINK_UART;
    // At most 127 characters are copied; the last byte stays zero from calloc, keeping the name
    // terminated.
    strncpy(dev->uart_port, port, sizeof(dev->uart_port) - 1);
    // The link opens on the copied, possibly truncated, name.
    dev->uart = libuart_open(dev->uart_port, cb);
    if (!dev->uart) {
        free(dev);
        return NULL;
    }
    return dev;
}

void upg_uart_dev_close(struct upg_device *dev)
{
    if (!dev)
        return;
    libuart_close(dev->uart);
    free(dev);
}

int upg_uart_dev_status(struct upg_device *dev)
{
    return dev ? libuart_status(dev->uart) : UART_STATE_DETECTING;
}

int upg_uart_dev_get_baudrate(struct upg_device *dev)
{
    return dev ? libuart_get_baudrate(dev->uart) : -1;
}

int upg_uart_dev_set_baudrate(struct upg_device *dev, int rate)
{
    if (!dev || !dev->uart)
        return -1;
    return libuart_set_max_baudrate(dev->uart, rate);
}

int upg_uart_dev_set_default_baudrate(struct upg_device *dev)
{
    if (!dev || !dev->uart)
        return -1;
    return uart_set_default_baudrate(dev->uart);
}

int upg_uart_dev_get_last_error(struct upg_device *dev)
{
    return dev ? dev->uart_last_error : 0;
}
