#pragma once

#include "device/devicetable.h"

#include <QList>
#include <QString>

// The polling's decisions, apart from the bus and the widgets: which table row a device on
// the bus is, and what a poll shows and does about it.
namespace Recognition {

enum class RunMode { normal, kv031, korvane };

struct Match {
    int row = -1;    // index into the table; -1: no device on the bus is recognised
    int device = -1; // index into the bus list of the device recognised
    bool found() const { return row >= 0; }
};

// The first device in bus order that has a row under the mode's rule: any row (normal), only
// "Kv031" (Kv031 mode), only the model named on the command line (Korvane mode); within a
// device the first such row.
Match match(const QList<VPID> &table, const QList<DeviceTable::UsbId> &bus, RunMode mode,
            const QString &runDeviceName);

// The product a match names. The run modes flash whatever model they were named with the
// flashing tool, so only the normal mode takes the row's IAP flag; nothing is taken over from
// the product recognised before.
VPID recognisedDevice(const VPID &row, RunMode mode);

enum class Action { none, clickStart, iapProfile, clearDevice };

struct Outcome {
    const char *key;      // connection label text, a translation key
    const char *fallback; // and its built-in default
    const char *style;
    bool showModel;       // the model label names the device
    Action action;
};

// What one poll shows once no HID-mode upgrade device is present. listed: the control list
// accepts the model; the run modes do not ask it.
Outcome outcome(RunMode mode, const QString &name, bool listed, bool iap);

} // namespace Recognition
