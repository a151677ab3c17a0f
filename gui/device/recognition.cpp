/*
 * Decides what a poll means, with no bus or widget access. match pairs bus devices with table rows
 * under the run mode's rule. recognisedDevice turns the chosen row into the product value. outcome
 * maps mode, name, control-list acceptance and IAP flag to a label and the poll's action.
 */
#include "device/recognition.h"

namespace Recognition {

namespace {

bool rowApplies(const VPID &row, const DeviceTable::UsbId &id, RunMode mode, const QString &runDeviceName)
{
    if (row.vid != id.first || row.pid != id.second)
        return false;
    // Once the identifiers agree, the mode narrows the row: Kv031 mode takes only the row named
    // Kv031, Korvane mode only the row named runDeviceName, and normal mode any row.
    switch (mode) {
    case RunMode::kv031:
        return row.name == QLatin1String("Kv031");
    case RunMode::korvane:
        return row.name == runDeviceName;
    case RunMode::normal:
        break;
    }
    return true;
}

} // namespace

Match match(const QList<VPID> &table, const QList<DeviceTable::UsbId> &bus, RunMode mode,
            const QString &runDeviceName)
{
    // Bus order is the outer loop, so an earlier device wins even when a later one matches an
    // earlier row: with bus [B, A], A on row 0 and B on row 3, the result is {3, 0}.
    for (int device = 0; device < bus.size(); device++)
        for (int row = 0; row < table.size(); row++)
            if (rowApplies(table[row], bus[device], mode, runDeviceName))
                return {row, device};
    return {};
}

VPID recognisedDevice(const VPID &row, RunMode mode)
{
    VPID device = row;
    if (mode != RunMode::normal)
        device.iap = false;
    return device;
}

Outcome outcome(RunMode mode, const QString &name, bool listed, bool iap)
{
    static const Outcome detected{"Device Detected", "发现设备", "color: green;", true, Action::none};
    if (!name.isEmpty()) {
        // A run mode goes straight to clickStart, before listed or iap are looked at.
        if (mode != RunMode::normal)
            return {detected.key, detected.fallback, detected.style, true, Action::clickStart};
        if (listed && !iap)
            return detected;
        if (listed && iap)
            return {"IAP Device Detected", "发现IAP设备", "color: green;", true, Action::iapProfile};
    }
    // Reached with an empty name, and in normal mode when the control list rejects the model,
    // whatever iap is.
    return {"Device not detected", "未发现设备", "color: blue;", false, Action::clearDevice};
}

} // namespace Recognition
