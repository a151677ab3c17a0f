// USB front end of the simulated upgrade device: shows an UpgradeDevice on the emulated bus
// with one of its two identities, carries its wrapper packets in bulk transfers or in
// 1024-byte interrupt transfers, and when the device leaves the link, drops it off the bus
// and plugs it in again at the same bus and port path.
#pragma once

#include "action_queue.h"
#include "upgrade_device.h"
#include "usb_bus.h"

#include <functional>
#include <memory>
#include <mutex>

namespace devsim {

enum class UsbIdentity {
    bulk, // 0x33C3:0x6677, vendor-class interface with bulk endpoints
    hid,  // 0x33C3:0x8899, HID-class interface with 1024-byte interrupt endpoints
};

constexpr uint16_t kUsbVendor = 0x33C3;
constexpr uint16_t kUsbProductBulk = 0x6677;
constexpr uint16_t kUsbProductHid = 0x8899;
constexpr uint8_t kUsbEpOut = 0x01;
constexpr uint8_t kUsbEpIn = 0x81;
constexpr size_t kHidTransferSize = 1024;
constexpr uint8_t kHidFiller = 0xEE; // fills interrupt transfers; means nothing

struct UsbPlace {
    int bus = 1;
    std::vector<int> ports{1, 2, 3};
};

// "BUS:P1-P2-..." (for example "1:1-2-3"); false for anything else.
bool parse_usb_place(const std::string &text, UsbPlace *out);
std::string usb_place_text(const UsbPlace &place);
bool operator==(const UsbPlace &a, const UsbPlace &b);
// Two devices cannot be at these places at once: the same place, or one on the way to the
// other (a device cannot sit on a hub's own port).
bool usb_places_collide(const UsbPlace &a, const UsbPlace &b);

struct UsbFrontEndConfig {
    UsbIdentity identity = UsbIdentity::bulk;
    UsbIdentity identity_after_restart = UsbIdentity::bulk;
    // How the host's transfers fail while the device does not answer: -EPROTO (libusb
    // I/O error), -EPIPE (stall) or -ESHUTDOWN (no device).
    int silence_status = -EPROTO;
    unsigned max_drain_ms = 1000; // how long answers already given may wait to be read
    // Called on a worker thread once the device has left the bus for good (a reset, or a
    // fault that does not come back).
    std::function<void(LinkDrop::Reason)> on_gone;
};

class UsbFrontEnd {
public:
    UsbFrontEnd(UsbBus &bus, UpgradeDevice &device, UsbPlace place, UsbFrontEndConfig config);
    ~UsbFrontEnd();
    UsbFrontEnd(const UsbFrontEnd &) = delete;
    UsbFrontEnd &operator=(const UsbFrontEnd &) = delete;

    void plug();   // appears on the bus with its configured identity
    void unplug(); // pulled out: off the bus at once, nothing pending comes back
    // Nothing timed happens any more (late answers, leaving, coming back); for reading
    // the device once the host is done.
    void halt() { actions_.stop(); }

    bool present();
    int appearances();      // how often it was plugged in
    UsbIdentity identity(); // of the current (or last) appearance
    int devnum();           // USB address of the current (or last) appearance
    UsbTraffic traffic();   // over all appearances
    // Polls (1 ms) until the device is on the bus (or off it); false after timeout_ms.
    bool wait_present(bool wanted, int timeout_ms);

    // Runs f on the device while the bus cannot touch it.
    template <typename F>
    auto inspect(F f)
    {
        std::lock_guard<std::mutex> lock(device_mu_);
        return f(device_);
    }

private:
    class Gadget;
    using Clock = ActionQueue::Clock;

    int from_host(Gadget &g, uint8_t ep, const uint8_t *data, size_t len);
    void deliver(Gadget &g);
    void put_in(Gadget &g, const InPacket &p);
    void leave_bus(Gadget &g, LinkDrop drop, unsigned generation);
    void come_back(UsbIdentity identity, unsigned generation);
    void appear(UsbIdentity identity);

    UsbBus &bus_;
    UpgradeDevice &device_;
    const UsbPlace place_;
    const UsbFrontEndConfig config_;

    // Held through a whole plug, unplug, departure or return, so that they do not cross.
    std::mutex transition_mu_;
    std::mutex device_mu_; // the device, current_, plugged_, generation_ and the gadget list
    std::vector<std::unique_ptr<Gadget>> gadgets_; // every appearance (old ones may still be open)
    Gadget *current_ = nullptr;
    bool plugged_ = false;
    unsigned generation_ = 0; // counts plugs and unplugs by hand
    Clock::time_point last_due_{};

    ActionQueue actions_;
};

} // namespace devsim
