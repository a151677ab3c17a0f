#pragma once

#include "device/vpid.h"

#include <QList>
#include <QPair>
#include <QString>

// The fixed knowledge of device detection: every supported model with the identifiers its
// application firmware reports, the models other steps treat specially, and the two
// identities of the SoC's upgrade device.
namespace DeviceTable {

using UsbId = QPair<int, int>; // vendor, product

// The SoC's upgrade device in HID mode (also the table's last row) and in USB mode.
inline UsbId hidUpgradeId() { return {0x33C3, 0x8899}; }
inline UsbId usbUpgradeId() { return {0x33C3, 0x6677}; }

// The 103 rows in their order: recognition takes the first row that matches.
QList<VPID> rows();

// Model groups; names are compared whole and case-sensitively.
bool isIapModel(const QString &name);
bool isDuoModelFirstGroup(const QString &name);
bool isDuoModelSecondGroup(const QString &name);
bool isDuoModel(const QString &name);
// Models whose update-mode report carries report number 4.
bool usesReportNumber(const QString &name);

} // namespace DeviceTable
