// What the application-model tests over both hidapi backends share: a bus with models in
// this process (the umockdev preload is linked in), the update-mode report as a host
// builds it, and a listener for the bus's uevents.
#pragma once

#include "app_model.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <memory>
#include <string>
#include <vector>

namespace appmodel {

using devsim::AppModel;
using devsim::AppModelConfig;
using devsim::Bytes;
using devsim::UsbPlace;

// The 513-byte buffer a host hands to hid_write.
Bytes update_report(devsim::UpdateLayout layout);

// What libusb lists at a bus and port path (all zero: nothing).
struct UsbSeen {
    uint16_t vid = 0, pid = 0;
    int address = 0;
};
UsbSeen usb_at(libusb_context *ctx, const UsbPlace &place);
// Polls (bounded) until libusb lists vid:pid at the place.
bool wait_usb_at(libusb_context *ctx, const UsbPlace &place, uint16_t vid, uint16_t pid, int timeout_ms);

// Whether some event line contains the text.
bool has_event(const std::vector<std::string> &events, const std::string &text);

// The "ACTION SUBSYSTEM DEVNAME-or-DEVPATH" of each uevent the bus sends, as a udev
// monitor in this process receives it.
class UeventListener {
public:
    UeventListener();
    ~UeventListener();
    // Everything that arrived within timeout_ms after the last one.
    std::vector<std::string> take(int timeout_ms = 200);

private:
    int fd_;
};

class AppModelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A model at the place, plugged in.
    AppModel &add_model(AppModelConfig config, UsbPlace place);
    static AppModelConfig model(uint16_t vid, uint16_t pid, std::vector<int> interfaces = {0});
    // An upgrade device (bulk identity) at the place, plugged in.
    devsim::UsbFrontEnd &add_upgrade_device(UsbPlace place);

    devsim::UsbBus bus; // first: outlives everything on it
    std::vector<std::unique_ptr<AppModel>> models;
    std::vector<std::unique_ptr<devsim::UpgradeDevice>> upgrade_devices;
    std::vector<std::unique_ptr<devsim::UsbFrontEnd>> upgrade_front_ends;
    libusb_context *usb = nullptr;
};

} // namespace appmodel
