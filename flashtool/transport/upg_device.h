// The open upgrade device, passed down through every layer of morvast.
#pragma once

#include <stdint.h>

struct libusb_device_handle;
struct uart_conn;

enum upg_link_mode {
    UPG_LINK_USB_BULK = 0,
    UPG_LINK_USB_HID = 1,
    UPG_LINK_UART = 2,
};

#define UPG_PORT_PATH_LEN 7
#define UPG_BUS_ANY 255
#define UPG_UART_PORT_NAME_LEN 128

#define UPG_VENDOR_ID 0x33C3
#define UPG_PRODUCT_ID_USB 0x6677
#define UPG_PRODUCT_ID_HID 0x8899

// Serial link errors kept in uart_last_error.
#define UPG_UART_ERR_CBW -1
#define UPG_UART_ERR_DATA -2
#define UPG_UART_ERR_CSW -3

struct upg_device {
    int link_mode;
    uint8_t busnum;
    uint8_t portnum[UPG_PORT_PATH_LEN];
    uint8_t devaddr;
    uint8_t devclass;
    uint16_t vid;
    uint16_t pid;
    struct libusb_device_handle *handle;
    int ep_out;
    int ep_in;
    uint8_t intf_class;
    int kernel_driver_detached;
    int last_error; // libusb result of the last USB transfer
    struct uart_conn *uart;
    char uart_port[UPG_UART_PORT_NAME_LEN];
    int uart_last_error;
};
