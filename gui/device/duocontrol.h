#pragma once

#include "common/logsink.h"
#include "device/usbbus.h"
#include "device/vpid.h"

#include <QString>

#include <functional>

struct hid_device_;
typedef struct hid_device_ hid_device;

// The duo models carry their control channel on a HID interface of their own, which the
// update-mode report must reach.
namespace DuoControl {

// Whether an HID interface of the model is its control interface: interface 1 for Kv047,
// 0 or 1 for Kv048, 0 for the other duo models.
bool interfaceQualifies(const QString &model, int interfaceNumber);

// Called for every HID device enumerated, with its identifiers as decimal texts.
using DeviceSeen = std::function<void(const QString &vid, const QString &pid, const QString &path)>;

// Enumerates every HID device and opens the first qualifying interface of the device that
// carries `device`'s identifiers at place (where the platform tells places; another product
// of the same model is passed over). nullptr when none opened.
hid_device *open(const VPID &device, const UsbBus::Place &place, const LogSink &log, const DeviceSeen &seen);

// One line of "log.txt" for an enumerated HID device.
void appendDeviceLine(const QString &filePath, const QString &vid, const QString &pid, const QString &path);

} // namespace DuoControl
