#pragma once

#include "device/usbbus.h"

#include <QList>
#include <QString>

// The one device an upgrade may write to and reset. Other products may sit on the bus in any
// mode, some in their upgrade mode after an interrupted flash: the flashing tool names the
// target by its place, so it never takes whichever upgrade device it happens to find first.
namespace TargetDevice {

struct Choice {
    UsbBus::Place place;        // known when the upgrade may go on
    QString refusal;            // the log line when it may not
    bool severalDevices = false; // refused because more than one upgrade device is there
    bool found() const { return place.isKnown(); }
};

// A product the polling recognised in its application comes back as the upgrade device at
// the place it was recognised. An upgrade that starts from a device already in its upgrade
// mode (the user names the model) has nothing to tell such devices apart: it goes on only
// when exactly one is on the bus.
Choice choose(bool fromUpgradeMode, const UsbBus::Place &recognised, const QList<UsbBus::Device> &bus);

} // namespace TargetDevice
