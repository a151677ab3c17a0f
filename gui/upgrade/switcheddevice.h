#pragma once

#include "device/usbbus.h"

#include <QList>
#include <QString>

#include <functional>

class DeviceClaims;

// Where a product comes back after the update-mode report, as the SoC's upgrade device. Most
// come back at their own place; a product on a USB 3 port whose upgrade device speaks only
// USB 2 comes back on the companion bus, and behind some hubs at another port path. So: at
// its place if it is there; otherwise the one upgrade device that appeared after the report,
// wherever it is, unless another instance has claimed it. Two such newcomers cannot be told
// apart, and nothing is flashed.
namespace SwitchedDevice {

// The places of the upgrade devices (either identity) on the bus.
QList<UsbBus::Place> upgradeDevicePlaces(const QList<UsbBus::Device> &bus);

struct Sighting {
    enum Kind { notYet, atPlace, elsewhere, several };
    Kind kind = notYet;
    UsbBus::Place place;           // atPlace, elsewhere
    QList<UsbBus::Place> newcomers; // several: all of them
};

// One look at the bus. before: the upgrade devices' places when the report went out.
Sighting look(const UsbBus::Place &expected, const QList<UsbBus::Place> &before, const QList<UsbBus::Device> &now,
              const std::function<bool(const UsbBus::Place &)> &claimedElsewhere);

struct Result {
    UsbBus::Place place; // known when found
    QString refusal;     // the log line when not
    bool several = false;
    bool found() const { return place.isKnown(); }
};

// Watches the bus until the switched product is back: at its place, or, once it has been the
// only newcomer for settleMs, elsewhere (then claimed for this instance). Gives up after
// timeoutMs, or as soon as two newcomers are there.
Result await(const UsbBus::Place &expected, const QList<UsbBus::Place> &before, DeviceClaims &claims,
             int timeoutMs, int settleMs);

} // namespace SwitchedDevice
