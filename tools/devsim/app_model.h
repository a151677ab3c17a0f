// A product in application mode, seen from the device's side: any vendor/product pair with
// one or more HID interfaces (interrupt IN and OUT endpoints, a vendor-page report
// descriptor), reachable through both of hidapi's ways in: a hidraw node per HID interface
// and usbdevfs (claim, interrupt OUT transfers, SET_REPORT requests). It records every
// output report exactly as it arrived.
//
// On the update-mode report it leaves the bus (hidraw nodes, interfaces and device, each
// with its "remove" uevent) and after back_after_ms comes back as the SoC's upgrade device:
// a fresh UpgradeDevice behind a UsbFrontEnd, which a flashing tool then talks to as
// usual. It comes back at the same bus and port path, or where back_at says (a product on
// a USB 3 port whose USB 2 upgrade device shows on the companion bus, or behind other
// hubs). When that device is reset from its shell, the product boots its application
// again, at its own place.
#pragma once

#include "action_queue.h"
#include "upgrade_device.h"
#include "usb_bus.h"
#include "usb_front_end.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devsim {

struct HidReport {
    enum Path { hidraw, interrupt_out, set_report };
    int interface = 0;
    Path path = hidraw;
    Bytes data; // as received: a hidraw write report number first, a transfer's payload
};

const char *report_path_name(HidReport::Path path);

// The update-mode report in the form the host sends it, 513 bytes: "CRT", 0x00 0x00,
// "APPNEW" from byte 0 (plain), or report number 4 and the same from byte 1 (numbered);
// the rest zero.
enum class UpdateLayout { none, plain, numbered };
// Which layout the bytes on the wire are, honestly checked; for none, *why says what is
// wrong. The device's wire drops a leading report number 0, so 512 bytes from byte 0 are
// a plain report too.
UpdateLayout update_layout(const uint8_t *wire, size_t len, std::string *why);

struct AppModelConfig {
    uint16_t vid = 0, pid = 0;
    // Its HID interfaces; an interface number below the highest that is not listed is a
    // vendor-class interface without endpoints.
    std::vector<int> hid_interfaces{0};
    UsbIdentity comes_back_as = UsbIdentity::bulk;
    unsigned back_after_ms = 200;
    // Where its upgrade device appears: another bus and/or port path (its hubs are on the
    // bus from the product's first appearance). None: the product's own place. It may not
    // be on the way to the product's place, nor the product on the way to it.
    std::optional<UsbPlace> back_at;
    enum class Fault {
        none,
        ignore_report, // records the update-mode report and stays
        refuse_open,   // its hidraw nodes cannot be opened and its HID interfaces not claimed
        never_back,    // leaves the bus on the report and does not come back
    } fault = Fault::none;
    bool app_after_reset = true; // a reset from the upgrade device's shell boots the product again
    DeviceConfig upgrade;         // the upgrade device it becomes
    UsbFrontEndConfig upgrade_usb; // its identity is comes_back_as
};

class AppModel {
public:
    AppModel(UsbBus &bus, UsbPlace place, AppModelConfig config);
    ~AppModel();
    AppModel(const AppModel &) = delete;
    AppModel &operator=(const AppModel &) = delete;

    void plug();   // appears in application mode (nothing if it is on the bus already)
    void unplug(); // pulled out, in whichever mode it is
    // Leaves the bus and comes back as its upgrade device as the update-mode report makes
    // it, without one and alone (its group stays); false when it is not in application
    // mode or already leaving.
    bool restart();
    // From now on, when either of the two obeys the update-mode report, the other restarts
    // at the same moment, and their upgrade devices appear at once (after their
    // back_after_ms, counted from the report). Groups grow: a third one joins both. Set up
    // before a host meets them; each leaves its group when it is destroyed.
    void restart_together_with(AppModel &other);
    // Nothing timed happens any more, here or in the upgrade device; for reading what it
    // recorded once the host is done.
    void halt();

    std::vector<HidReport> reports();
    // Polls until at least n reports arrived; false after timeout_ms.
    bool wait_reports(size_t n, int timeout_ms);
    bool in_app_mode();
    bool wait_app_mode(bool wanted, int timeout_ms);
    bool wait_upgrade_present(int timeout_ms);
    int restarts(); // update-mode reports it obeyed by coming back as the upgrade device
    std::vector<std::string> events(); // what it saw and did, a line each
    // The hidraw nodes of its application-mode appearance ("/dev/hidrawN"), by interface.
    std::vector<std::string> hidraw_devnodes();

    // The upgrade device of its latest restart (before the first one, the one it becomes);
    // every restart boots a fresh one. Its front end is null before the first restart.
    UpgradeDevice &upgrade_device();
    UsbFrontEnd *upgrade_front_end();
    // Every upgrade device it became, oldest first (the last one may not have appeared).
    std::vector<const UpgradeDevice *> upgrade_devices();

    const UsbPlace &place() const { return place_; }
    // Where its upgrade device appears.
    const UsbPlace &upgrade_place() const { return config_.back_at ? *config_.back_at : place_; }
    const AppModelConfig &config() const { return config_; }

private:
    class Gadget;
    class Node;
    struct RestartGroup;
    using Clock = ActionQueue::Clock;
    struct Upgrade {
        std::unique_ptr<UpgradeDevice> device;
        std::unique_ptr<UsbFrontEnd> front_end;
    };

    int received(Gadget &g, int interface, HidReport::Path path, const uint8_t *data, size_t len);
    void appear();
    bool begin_restart_locked(Clock::time_point reported);
    void restart_group(Clock::time_point reported);
    void leave(unsigned generation, Clock::time_point back_due);
    void come_back(unsigned generation);
    void upgrade_gone(LinkDrop::Reason reason, unsigned generation);
    void event(const std::string &text);
    template <typename Pred>
    bool wait_until(int timeout_ms, Pred pred);

    UsbBus &bus_;
    const UsbPlace place_;
    const AppModelConfig config_;
    const Bytes config_descriptor_;

    // Held through a whole plug, unplug, departure or return, so that they do not cross.
    std::mutex transition_mu_;
    std::mutex mu_; // everything below
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Gadget>> gadgets_; // every appearance (old ones may still be open)
    Gadget *current_ = nullptr;
    bool app_present_ = false;
    bool leaving_ = false;
    unsigned generation_ = 0; // counts plugs and unplugs by hand
    int restarts_ = 0;
    std::vector<HidReport> reports_;
    std::vector<std::string> events_;
    std::vector<Upgrade> upgrades_;
    std::shared_ptr<RestartGroup> group_;

    ActionQueue actions_; // last: stops before the rest goes
};

} // namespace devsim
