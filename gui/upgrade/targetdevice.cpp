/*
 * Picks the one place an upgrade may write to. When the product was recognised in its application,
 * that is the recognised place. Otherwise it is the only upgrade device on the bus that no other
 * instance claims. When neither works, it gives a refusal line and sets the several-devices flag
 * when more than one was found.
 */
#include "upgrade/targetdevice.h"

#include <QStringList>

namespace TargetDevice {

Choice choose(bool fromUpgradeMode, const UsbBus::Place &recognised, const QList<UsbBus::Device> &bus,
              const std::function<bool(const UsbBus::Place &)> &claimedElsewhere)
{
    Choice choice;
    if (!fromUpgradeMode) {
        // A recognised product never looks at the bus, so other upgrade devices present do not
        // matter here.
        if (recognised.isKnown())
            choice.place = recognised;
        else
            choice.refusal = QStringLiteral("The device's USB port is not known: nothing is flashed.");
        return choice;
    }
    // Claimed devices are dropped before counting: two on the bus with one claimed elsewhere still
    // leaves one choice.
    QList<UsbBus::Device> upgrade;
    for (const UsbBus::Device &device : UsbBus::upgradeDevices(bus))
        if (!claimedElsewhere(device.place))
            upgrade << device;
    if (upgrade.size() == 1 && upgrade.first().place.isKnown()) {
        choice.place = upgrade.first().place;
        return choice;
    }
    if (upgrade.isEmpty()) {
        choice.refusal = QStringLiteral("No upgrade device on the bus any more that another Velmar does not "
                                        "work on: nothing is flashed.");
        return choice;
    }
    choice.severalDevices = true;
    QStringList places;
    for (const UsbBus::Device &device : upgrade)
        places << device.place.toolArgument();
    choice.refusal = QStringLiteral("%1 upgrade devices on the bus (at %2), nothing tells which one is meant: "
                                    "nothing is flashed. Leave only one connected.")
                         .arg(upgrade.size())
                         .arg(places.join(QStringLiteral(", ")));
    return choice;
}

} // namespace TargetDevice
