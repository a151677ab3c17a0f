// Serial upgrade devices: the upg_device record over a libuart connection.
#pragma once

#include "transport/uart.h"
#include "transport/upg_device.h"

struct upg_device *upg_uart_dev_open(const char *port, uart_state_cb cb);
void upg_uart_dev_close(struct upg_device *dev);
// The connection state, Detecting when there is no device or connection.
int upg_uart_dev_status(struct upg_device *dev);
int upg_uart_dev_get_baudrate(struct upg_device *dev);
int upg_uart_dev_set_baudrate(struct upg_device *dev, int rate);
// Runs the line-speed detection and returns the rate it settled on.
int upg_uart_dev_set_default_baudrate(struct upg_device *dev);
int upg_uart_dev_get_last_error(struct upg_device *dev);
