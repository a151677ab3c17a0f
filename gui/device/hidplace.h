#pragma once

#include "device/usbbus.h"

#include <optional>

// Where the USB device behind a HID library path is plugged in, so that a report goes to the
// product the polling recognised and not to another of the same model. Only where the
// platform tells it (Linux: the hidraw node's sysfs chain); elsewhere nothing is known.
namespace HidPlace {

std::optional<UsbBus::Place> of(const char *hidPath);

} // namespace HidPlace
