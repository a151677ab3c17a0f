#pragma once

#include <QString>

// A row of the device table: a model and the USB identifiers its application firmware
// reports. An empty name means no device.
struct VPID {
    QString name;
    int vid = 0;
    int pid = 0;
    bool iap = false; // updated through the IAP dialog
};
