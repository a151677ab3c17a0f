// The USB link of morvast replaced by a replay of the device's side: what the device
// sends comes from a buffer, what the host sends is taken as delivered. Linked in place
// of transport/upg_usb.cpp, whose functions it defines.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The device's bytes for the next transfers; once they are used up the device is gone.
void usb_replay_start(const uint8_t *data, size_t size);
