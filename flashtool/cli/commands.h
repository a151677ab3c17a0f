// morvast's command words and the device listing.
#pragma once

#include "transport/upg_device.h"

#include <stdint.h>

// A handler gets the open device and the arguments from the command word on.
typedef int (*morvast_cmd_handler)(struct upg_device *dev, int argc, char **argv);

struct morvast_cmd {
    const char *word;
    morvast_cmd_handler handler;
};

// The handler for a command word, NULL when there is no such command.
morvast_cmd_handler morvast_find_cmd(const char *word);

// Reads a command argument: hexadecimal after "0x" or "0X", decimal otherwise.
uint32_t morvast_parse_number(const char *text);

// Prints every connected upgrade device with its hardware information (-l).
void __get_usbupg_device_list(void);
// Reads a device's hardware information; 0 when it answered with a valid record.
int __get_device_info(struct upg_device *dev, uint8_t *hwinfo);
// The seven hardware-information lines of a listing, from the boot stage on.
void morvast_print_hwinfo(const uint8_t *hwinfo);
