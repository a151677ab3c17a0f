#pragma once

#include "device/devicetable.h"

#include <QList>

// What the polling needs of the USB bus: the identifiers of every device, in the order
// libusb lists them, read afresh on every call from libusb's default context.
namespace UsbBus {

// Empty when the bus lists no device or libusb fails.
QList<DeviceTable::UsbId> deviceIds();

// How many devices carry the identity.
int countWithId(const QList<DeviceTable::UsbId> &devices, const DeviceTable::UsbId &id);

// 1 when the first device with an upgrade identity carries the USB one, 0 the HID one,
// -1 when no device carries either.
int upgradeIdentityState(const QList<DeviceTable::UsbId> &devices);

} // namespace UsbBus
