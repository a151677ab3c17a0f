/*
 * Puts an UpgradeDevice on a UsbBus as a USB gadget, either vendor-class with bulk endpoints or
 * HID with 1024-byte interrupt endpoints, and parses and prints bus places such as "1:2-3". Host
 * OUT data reaches the device through from_host, and the device's answers are queued on the IN
 * endpoint by deliver and put_in, at once or through the actions_ worker when delayed. A link drop
 * from the device schedules leave_bus, which drains queued answers, unplugs, and may schedule
 * come_back to enumerate a fresh Gadget. generation_ is bumped on every plug and unplug, so
 * scheduled steps from an earlier appearance do nothing. transition_mu_ serializes plug, unplug,
 * leave_bus and come_back, and device_mu_ guards the front end's state and the device.
 */
#include "usb_front_end.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace devsim {

namespace {

// Vendor page, one 1024-byte input and one 1024-byte output report, no report ids.
const Bytes kHidReportDescriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x02, 0x15,
                                    0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x96, 0x00, 0x04, 0x81,
                                    0x02, 0x09, 0x03, 0x96, 0x00, 0x04, 0x91, 0x02, 0xC0};

// The HID class descriptor takes its report descriptor length from kHidReportDescriptor.size(), so
// editing that table keeps the two consistent.
Bytes config_descriptor(UsbIdentity identity)
{
    if (identity == UsbIdentity::bulk)
        return {9, 2, 32, 0, 1, 1, 0, 0x80, 50,                   // configuration
                9, 4, 0, 0, 2, 0xFF, 0, 0, 0,                     // interface 0, vendor class
                7, 5, kUsbEpIn, 2, 0x00, 0x02, 0,                 // bulk IN, 512
                7, 5, kUsbEpOut, 2, 0x00, 0x02, 0};               // bulk OUT, 512
    return {9, 2, 41, 0, 1, 1, 0, 0x80, 50,                       // configuration
            9, 4, 0, 0, 2, 3, 0, 0, 0,                            // interface 0, HID class
            9, 0x21, 0x11, 0x01, 0, 1, 0x22, uint8_t(kHidReportDescriptor.size()), 0,
            7, 5, kUsbEpIn, 3, 0x00, 0x04, 1,                     // interrupt IN, 1024
            7, 5, kUsbEpOut, 3, 0x00, 0x04, 1};                   // interrupt OUT, 1024
}

// Only used in the "on the bus" log line.
const char *identity_text(UsbIdentity identity)
{
    return identity == UsbIdentity::bulk ? "33c3:6677 bulk" : "33c3:8899 hid";
}

} // namespace

// Accepts "bus:port-port-...", e.g. "1:1-2-3" gives bus 1, ports {1, 2, 3}; the bus must be 1-127,
// each port 1-255, with 1 to 7 ports. On failure *out is left untouched.
bool parse_usb_place(const std::string &text, UsbPlace *out)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    UsbPlace place;
    place.ports.clear();
    char *end = nullptr;
    const std::string bus = text.substr(0, colon);
    place.bus = int(strtol(bus.c_str(), &end, 10));
    if (bus.empty() || *end || place.bus < 1 || place.bus > 127)
        return false;
    size_t at = colon + 1;
    // Using <= makes a trailing dash ("1:2-") yield an empty port, which is rejected rather than
    // ignored.
    while (at <= text.size()) {
        size_t dash = text.find('-', at);
        if (dash == std::string::npos)
            dash = text.size();
        const std::string port = text.substr(at, dash - at);
        const long n = strtol(port.c_str(), &end, 10);
        if (port.empty() || *end || n < 1 || n > 255)
            return false;
        place.ports.push_back(int(n));
        at = dash + 1;
    }
    if (place.ports.empty() || place.ports.size() > 7)
        return false;
    *out = place;
    return true;
}

// The inverse of parse_usb_place: bus 1, ports {1, 2, 3} gives "1:1-2-3".
std::string usb_place_text(const UsbPlace &place)
{
    std::string s = std::to_string(place.bus) + ":";
    for (size_t i = 0; i < place.ports.size(); i++)
        s += (i ? "-" : "") + std::to_string(place.ports[i]);
    return s;
}

bool operator==(const UsbPlace &a, const UsbPlace &b)
{
    return a.bus == b.bus && a.ports == b.ports;
}

// True when one port path is a prefix of the other on the same bus: "1:2" and "1:2-3" collide (one
// sits behind the other), "1:2" and "1:3" do not.
bool usb_places_collide(const UsbPlace &a, const UsbPlace &b)
{
    const size_t common = std::min(a.ports.size(), b.ports.size());
    return a.bus == b.bus && std::equal(a.ports.begin(), a.ports.begin() + ptrdiff_t(common), b.ports.begin());
}

// One appearance on the bus; it forwards the bus's hooks to its owning front end.
class UsbFrontEnd::Gadget : public UsbGadget {
public:
    Gadget(UsbFrontEnd &owner, UsbIdentity identity)
        : UsbGadget(usb_device_descriptor(kUsbVendor,
                                          identity == UsbIdentity::bulk ? kUsbProductBulk : kUsbProductHid),
                    config_descriptor(identity)),
          owner(owner), identity(identity)
    {
        // Indices 1, 2 and 3 are the string indices usb_device_descriptor puts in a non-hub device
        // descriptor.
        strings = {{1, "Simulated SoC"}, {2, "Upgrade device"}, {3, "SIM0001"}};
        if (identity == UsbIdentity::hid) {
            kernel_driver[0] = "usbhid";
            report_descriptors[0] = kHidReportDescriptor;
        }
    }

    int on_out(uint8_t ep, const uint8_t *data, size_t len) override
    {
        return owner.from_host(*this, ep, data, len);
    }

    // Every interface claim, including one after re-enumeration, starts a new host session on the
    // device.
    void on_claimed(int) override
    {
        owner.inspect([](UpgradeDevice &d) { d.new_host_session(); });
    }

    void on_in_submitted(uint8_t ep, size_t len) override
    {
        // Only the HID identity checks the IN length; a bulk host may read any size.
        if (identity == UsbIdentity::hid && ep == kUsbEpIn && len != kHidTransferSize)
            owner.inspect([&](UpgradeDevice &d) {
                d.report_link_error("interrupt IN transfer of " + std::to_string(len) + " bytes (expected 1024)");
            });
    }

    UsbFrontEnd &owner;
    const UsbIdentity identity;
};

UsbFrontEnd::UsbFrontEnd(UsbBus &bus, UpgradeDevice &device, UsbPlace place, UsbFrontEndConfig config)
    : bus_(bus), device_(device), place_(std::move(place)), config_(std::move(config))
{
}

// Scheduled actions capture this and gadget references, so the worker is stopped before the gadget
// leaves the bus.
UsbFrontEnd::~UsbFrontEnd()
{
    actions_.stop();
    if (plugged_)
        bus_.unplug(*current_);
}

// Does nothing if already plugged. A device that left the link while unplugged is reconnected
// before it enumerates.
void UsbFrontEnd::plug()
{
    std::lock_guard<std::mutex> transition(transition_mu_);
    {
        std::lock_guard<std::mutex> lock(device_mu_);
        if (plugged_)
            return;
        generation_++; // a return still pending from before is void
        if (!device_.on_link()) // pulled out while off the link: it boots afresh
            device_.reconnect();
    }
    appear(config_.identity);
}

// bus_.unplug runs outside device_mu_, because from_host takes device_mu_ on the bus's handler
// thread.
void UsbFrontEnd::unplug()
{
    {
        std::lock_guard<std::mutex> transition(transition_mu_);
        Gadget *g = nullptr;
        {
            std::lock_guard<std::mutex> lock(device_mu_);
            generation_++; // what was scheduled for this appearance is void
            if (plugged_)
                g = current_;
        }
        if (g) {
            bus_.unplug(*g);
            std::lock_guard<std::mutex> lock(device_mu_);
            plugged_ = false;
            device_.log_event("usb: pulled out");
        }
    }
    // Drops any queued answers, drains and returns; the generation bump above has already voided
    // them.
    actions_.clear();
}

void UsbFrontEnd::appear(UsbIdentity identity)
{
    Gadget *g;
    {
        std::lock_guard<std::mutex> lock(device_mu_);
        // Gadgets are only ever appended, so a Gadget referenced by a scheduled action stays alive
        // and traffic() can sum every appearance.
        gadgets_.push_back(std::make_unique<Gadget>(*this, identity));
        g = gadgets_.back().get();
        current_ = g;
    }
    bus_.plug(*g, place_.bus, place_.ports); // not under device_mu_: the bus may wait for its handler thread
    std::lock_guard<std::mutex> lock(device_mu_);
    plugged_ = true;
    device_.log_event("usb: on the bus at " + usb_place_text(place_) + " as " + identity_text(identity) +
                      ", address " + std::to_string(g->devnum));
}

bool UsbFrontEnd::present()
{
    std::lock_guard<std::mutex> lock(device_mu_);
    return plugged_;
}

// Counts every enumeration, including re-appearances after a drop or restart.
int UsbFrontEnd::appearances()
{
    std::lock_guard<std::mutex> lock(device_mu_);
    return int(gadgets_.size());
}

UsbIdentity UsbFrontEnd::identity()
{
    std::lock_guard<std::mutex> lock(device_mu_);
    // Before the first appearance, reports the configured identity.
    return current_ ? current_->identity : config_.identity;
}

int UsbFrontEnd::devnum()
{
    std::lock_guard<std::mutex> lock(device_mu_);
    return current_ ? current_->devnum : 0;
}

UsbTraffic UsbFrontEnd::traffic()
{
    // Pointers are copied under device_mu_ and each g->traffic() runs outside it. from_host holds
    // g.mu while taking device_mu_, so taking them in the reverse order could deadlock.
    std::vector<Gadget *> all;
    {
        std::lock_guard<std::mutex> lock(device_mu_);
        for (auto &g : gadgets_)
            all.push_back(g.get());
    }
    UsbTraffic sum;
    for (Gadget *g : all) {
        const UsbTraffic t = g->traffic();
        sum.ioctls += t.ioctls;
        sum.urbs += t.urbs;
        sum.out_bytes += t.out_bytes;
        sum.in_bytes += t.in_bytes;
    }
    return sum;
}

// Polls once a millisecond; with a timeout of 0 the state is still checked once.
bool UsbFrontEnd::wait_present(bool wanted, int timeout_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (present() != wanted) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// On the bus's handler thread, with g.mu held.
int UsbFrontEnd::from_host(Gadget &g, uint8_t ep, const uint8_t *data, size_t len)
{
    std::lock_guard<std::mutex> lock(device_mu_);
    // A stale gadget, or a device that has left the link, answers OUT with the configured silence
    // status as the URB's status.
    if (&g != current_ || !device_.on_link())
        return config_.silence_status;
    if (ep != kUsbEpOut)
        return -EPIPE;
    if (g.identity == UsbIdentity::hid) {
        if (len != kHidTransferSize)
            device_.report_link_error("interrupt OUT transfer of " + std::to_string(len) + " bytes (expected 1024)");
        // Only the device knows how much of the transfer is packet and how much filler.
        device_.receive(data, std::min(len, device_.out_expected()));
    } else {
        device_.receive(data, len);
    }
    // Answers the device produced for this OUT are queued or scheduled before the URB completes.
    deliver(g);
    return 0;
}

void UsbFrontEnd::deliver(Gadget &g)
{
    InPacket p;
    while (device_.take_in(&p)) {
        const auto now = Clock::now();
        // Sent at once only if it is undelayed and nothing scheduled is still ahead. E.g. A with
        // delay 50 at t sets last_due_ to t+50, so an undelayed B at t is scheduled at t+50 too.
        if (p.delay_ms == 0 && last_due_ <= now) {
            put_in(g, p);
            continue;
        }
        // Later answers wait behind a delayed one.
        last_due_ = std::max(last_due_, now + std::chrono::milliseconds(p.delay_ms));
        actions_.at(last_due_, [this, &g, p] { put_in(g, p); });
    }
    LinkDrop drop;
    if (device_.take_drop(&drop)) {
        // The drop is tied to this generation so that a plug or unplug in between voids it, and it
        // runs after the last scheduled answer.
        const unsigned generation = generation_;
        actions_.at(std::max(last_due_, Clock::now()),
                    [this, &g, drop, generation] { leave_bus(g, drop, generation); });
    }
}

void UsbFrontEnd::put_in(Gadget &g, const InPacket &p)
{
    // A failing packet makes the next IN URB fail with the silence status instead of returning
    // data.
    if (p.fails) {
        g.queue_in_failure(kUsbEpIn, config_.silence_status);
        return;
    }
    if (g.identity == UsbIdentity::bulk) {
        g.queue_in(kUsbEpIn, p.data);
        return;
    }
    size_t at = 0;
    // E.g. 1500 bytes give two transfers: 1024 bytes, then 476 bytes padded with 548 filler bytes.
    // Empty data still gives one transfer of filler only.
    do { // a packet goes out in as many whole 1024-byte transfers as it needs
        const size_t n = std::min(kHidTransferSize, p.data.size() - at);
        Bytes transfer(kHidTransferSize, kHidFiller);
        std::copy(p.data.begin() + ptrdiff_t(at), p.data.begin() + ptrdiff_t(at + n), transfer.begin());
        g.queue_in(kUsbEpIn, std::move(transfer));
        at += n;
    } while (at < p.data.size());
}

// On the worker thread: the answers already given are read, then the device is off the bus.
void UsbFrontEnd::leave_bus(Gadget &g, LinkDrop drop, unsigned generation)
{
    // After poisoning, queued answers can still be read, but nothing new is accepted. The drain
    // waits at most max_drain_ms.
    g.poison(config_.silence_status);
    const auto deadline = Clock::now() + std::chrono::milliseconds(config_.max_drain_ms);
    while (!g.in_queue_empty(kUsbEpIn) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        std::lock_guard<std::mutex> transition(transition_mu_);
        {
            std::lock_guard<std::mutex> lock(device_mu_);
            if (generation != generation_ || &g != current_ || !plugged_) // pulled out meanwhile
                return;
        }
        bus_.unplug(g);
        std::lock_guard<std::mutex> lock(device_mu_);
        plugged_ = false;
        device_.log_event("usb: off the bus");
    }
    // A negative return_after_ms means the device does not come back; on_gone learns why.
    if (drop.return_after_ms < 0) {
        if (config_.on_gone)
            config_.on_gone(drop.reason);
        return;
    }
    const UsbIdentity next =
        drop.reason == LinkDrop::Reason::restart ? config_.identity_after_restart : g.identity;
    // The same generation is passed on, so an unplug or plug before the delay ends makes come_back
    // do nothing.
    actions_.after_ms(unsigned(drop.return_after_ms), [this, next, generation] { come_back(next, generation); });
}

void UsbFrontEnd::come_back(UsbIdentity identity, unsigned generation)
{
    std::lock_guard<std::mutex> transition(transition_mu_);
    {
        std::lock_guard<std::mutex> lock(device_mu_);
        // Skips if a manual plug or unplug happened since the drop, or the device is already on
        // the bus.
        if (generation != generation_ || plugged_)
            return;
        device_.reconnect();
    }
    appear(identity);
}

} // namespace devsim
