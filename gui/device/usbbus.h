#pragma once

#include "device/devicetable.h"

#include <QList>
#include <QString>

// What the polling and the upgrade need of the USB bus: every device with its identifiers
// and the place it is plugged in, in the order libusb lists them, read afresh on every call
// from libusb's default context.
namespace UsbBus {

// Where a device is plugged in: its bus and the port numbers of the hub chain down to it.
// A product that restarts into its upgrade mode comes back at the same place, so the place
// names one product across the restart, whatever identity it has.
struct Place {
    int bus = 0;
    QList<int> ports;

    bool isKnown() const { return bus > 0 && !ports.isEmpty(); }
    // As the flashing tool's -d takes it, "1:2-3"; also how log lines name a device.
    QString toolArgument() const;
    bool operator==(const Place &other) const { return bus == other.bus && ports == other.ports; }
    bool operator!=(const Place &other) const { return !(*this == other); }
};

struct Device {
    DeviceTable::UsbId id;
    Place place;
};

// Empty when the bus lists no device or libusb fails.
QList<Device> devices();
QList<DeviceTable::UsbId> deviceIds();
QList<DeviceTable::UsbId> idsOf(const QList<Device> &devices);

// The devices that carry either identity of the SoC's upgrade device, in bus order.
QList<Device> upgradeDevices(const QList<Device> &devices);

// How many devices carry the identity.
int countWithId(const QList<DeviceTable::UsbId> &devices, const DeviceTable::UsbId &id);

// 1 when the first device with an upgrade identity carries the USB one, 0 the HID one,
// -1 when no device carries either.
int upgradeIdentityState(const QList<DeviceTable::UsbId> &devices);

} // namespace UsbBus
