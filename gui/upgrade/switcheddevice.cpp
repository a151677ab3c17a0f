/*
 * Finds where a product reappears as an upgrade device after it was told to switch. look compares
 * one bus snapshot with the places seen before the report. The expected place wins outright;
 * otherwise look collects known, new places that no other instance claims. await repeats look
 * every 100 ms and claims a single newcomer through DeviceClaims once it has stayed alone for
 * settleMs. It stops early on several newcomers and gives up at timeoutMs.
 */
#include "upgrade/switcheddevice.h"

#include "upgrade/deviceclaims.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QThread>

namespace SwitchedDevice {

namespace {

constexpr int lookIntervalMs = 100;

QString placesText(const QList<UsbBus::Place> &places)
{
    QStringList names;
    for (const UsbBus::Place &place : places)
        names << place.toolArgument();
    return names.join(QStringLiteral(", "));
}

} // namespace

QList<UsbBus::Place> upgradeDevicePlaces(const QList<UsbBus::Device> &bus)
{
    QList<UsbBus::Place> places;
    for (const UsbBus::Device &device : UsbBus::upgradeDevices(bus))
        places << device.place;
    return places;
}

Sighting look(const UsbBus::Place &expected, const QList<UsbBus::Place> &before, const QList<UsbBus::Device> &now,
              const std::function<bool(const UsbBus::Place &)> &claimedElsewhere)
{
    Sighting sighting;
    const QList<UsbBus::Place> present = upgradeDevicePlaces(now);
    // At the expected place no claim is checked or taken.
    if (present.contains(expected)) {
        sighting.kind = Sighting::atPlace;
        sighting.place = expected;
        return sighting;
    }
    for (const UsbBus::Place &place : present)
        if (place.isKnown() && !before.contains(place) && !claimedElsewhere(place))
            sighting.newcomers << place;
    if (sighting.newcomers.size() == 1) {
        sighting.kind = Sighting::elsewhere;
        sighting.place = sighting.newcomers.first();
    } else if (sighting.newcomers.size() > 1) {
        sighting.kind = Sighting::several;
    }
    return sighting;
}

Result await(const UsbBus::Place &expected, const QList<UsbBus::Place> &before, DeviceClaims &claims,
             int timeoutMs, int settleMs)
{
    Result result;
    QElapsedTimer clock;
    clock.start();
    QElapsedTimer alone; // how long the one newcomer has been the only one
    UsbBus::Place candidate;
    const auto claimedElsewhere = [&claims](const UsbBus::Place &place) { return claims.claimedElsewhere(place); };
    for (;;) {
        const Sighting sighting = look(expected, before, UsbBus::devices(), claimedElsewhere);
        switch (sighting.kind) {
        case Sighting::atPlace:
            result.place = sighting.place;
            return result;
        case Sighting::several:
            result.several = true;
            result.refusal = QStringLiteral("The product did not come back at %1, and %2 upgrade devices appeared "
                                            "elsewhere (at %3): nothing tells which one it is, nothing is flashed.")
                                 .arg(expected.toolArgument())
                                 .arg(sighting.newcomers.size())
                                 .arg(placesText(sighting.newcomers));
            return result;
        case Sighting::elsewhere:
            // A different sole newcomer restarts the settle timer. With settleMs 500, the same
            // place must be seen alone across about six looks.
            if (sighting.place != candidate) {
                candidate = sighting.place;
                alone.start();
            }
            if (alone.elapsed() >= settleMs) {
                // Another instance may take it between the look and the claim: then it is
                // theirs, and the next look passes it over.
                if (claims.claim(candidate)) {
                    result.place = candidate;
                    return result;
                }
                // If the claim failed, the place now counts as claimed elsewhere, so later looks
                // drop it.
                candidate = UsbBus::Place();
            }
            break;
        case Sighting::notYet:
            // Losing the newcomer resets the wait, so a device that drops off and returns must
            // settle again.
            candidate = UsbBus::Place();
            break;
        }
        // The timeout is checked after the look, so a device seen on the last look is still taken.
        if (clock.elapsed() >= timeoutMs) {
            // timeoutMs / 1000 truncates, so 2500 ms reads as 2 s.
            result.refusal = QStringLiteral("The product did not come back as the upgrade device within %1 s "
                                            "(expected at %2): nothing is flashed.")
                                 .arg(timeoutMs / 1000)
                                 .arg(expected.toolArgument());
            return result;
        }
        QThread::msleep(lookIntervalMs);
    }
}

} // namespace SwitchedDevice
