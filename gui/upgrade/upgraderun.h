#pragma once

#include "device/recogniseddevice.h"
#include "device/usbbus.h"

// What one upgrade works on, fixed when Start is pressed, so that nothing the polling sees
// later changes it: the device the polling had recognised (on the chooser road the user names
// its model), whether it was already in its upgrade mode, and the one device on the bus that
// the run's tool runs may write to and reset.
struct UpgradeRun {
    RecognisedDevice device;
    bool fromUpgradeMode = false;
    UsbBus::Place target;
};
