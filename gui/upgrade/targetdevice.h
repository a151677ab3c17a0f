#pragma once

#include "device/usbbus.h"

#include <QList>
#include <QString>

#include <functional>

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

// A product the polling recognised in its application is the device at the place it was
// recognised (where it comes back after the report is SwitchedDevice's business). An upgrade
// that starts from a device already in its upgrade mode (the user names the model) has
// nothing to tell such devices apart: it goes on only when exactly one is on the bus that no
// other instance of Velmar has claimed.
Choice choose(bool fromUpgradeMode, const UsbBus::Place &recognised, const QList<UsbBus::Device> &bus,
              const std::function<bool(const UsbBus::Place &)> &claimedElsewhere);

} // namespace TargetDevice
