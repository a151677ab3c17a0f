#pragma once

#include "device/usbbus.h"
#include "device/vpid.h"

// What one poll recognised, as one value that every poll replaces whole: the product's
// table row (an empty name means none), where it is plugged in, and whether its update-mode
// report goes through a duo model's control interface. Nothing of an earlier product (an IAP
// flag, a place) can outlive it. An upgrade works on a copy taken at Start.
struct RecognisedDevice : VPID {
    UsbBus::Place place;
    bool duo = false;
};
