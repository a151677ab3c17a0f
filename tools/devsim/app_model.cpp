/*
 * Simulates a USB HID product in application mode which, on a well-formed update-mode command,
 * leaves the bus and comes back as an upgrade device. Each appearance is a new Gadget with one
 * hidraw Node per HID interface; hidraw writes, interrupt OUT transfers and SET_REPORT requests
 * all reach received, which records the report, checks its layout and may start a restart.
 * Departures and returns run as ActionQueue actions tagged with generation_, so plug and unplug
 * void pending ones by raising it. transition_mu_ keeps appearing and leaving apart, mu_ guards
 * state and the event log but is released around bus calls, and waiters watch changed_. Models
 * joined by restart_together_with restart when any one of them restarts on the command.
 */
#include "app_model.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <thread>

namespace devsim {

namespace {

// Vendor page, one 512-byte input and one 512-byte output report, no report numbers.
const Bytes kReportDescriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x02, 0x15,
                                 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x96, 0x00, 0x02, 0x81,
                                 0x02, 0x09, 0x03, 0x96, 0x00, 0x02, 0x91, 0x02, 0xC0};
// Maximum packet size written into each interrupt endpoint descriptor.
constexpr uint8_t kMaxPacket = 64;
// The output report length; update_layout accepts only reports of this size, or one byte longer.
constexpr size_t kOutputReport = 512;
constexpr uint8_t kSetReport = 0x09;
// Compared byte for byte at the start of the report's payload; every byte after it must be zero.
const uint8_t kUpdateCommand[] = {'C', 'R', 'T', 0, 0, 'A', 'P', 'P', 'N', 'E', 'W'};
constexpr uint8_t kUpdateReportNumber = 4;

// Interface 0 gets IN endpoint 0x81 and interface 2 gets 0x83.
uint8_t in_endpoint(int interface)
{
    return uint8_t(0x81 + interface);
}

// Interface 0 gets OUT endpoint 0x01; on_out maps an endpoint back to its interface by subtracting
// 1.
uint8_t out_endpoint(int interface)
{
    return uint8_t(0x01 + interface);
}

// Interfaces 0 to the highest HID one; the HID ones with an interrupt IN and OUT endpoint.
Bytes config_descriptor(const std::vector<int> &hid_interfaces)
{
    const std::set<int> hid(hid_interfaces.begin(), hid_interfaces.end());
    // Duplicates show as a set smaller than the list: {1, 1} leaves a set of one and is rejected,
    // as is an empty list or a number outside 0 to 7.
    if (hid.empty() || *hid.begin() < 0 || *hid.rbegin() > 7 || hid.size() != hid_interfaces.size())
        throw std::invalid_argument("devsim: HID interfaces must be distinct numbers from 0 to 7");
    // For {1, 3} the count is 4; interfaces 0 and 2 become vendor-class fillers with no endpoints.
    const int count = *hid.rbegin() + 1;
    Bytes d = {9, 2, 0, 0, uint8_t(count), 1, 0, 0x80, 50};
    for (int i = 0; i < count; i++) {
        if (!hid.count(i)) {
            d.insert(d.end(), {9, 4, uint8_t(i), 0, 0, 0xFF, 0, 0, 0});
            continue;
        }
        d.insert(d.end(), {9, 4, uint8_t(i), 0, 2, 3, 0, 0, 0,
                           9, 0x21, 0x11, 0x01, 0, 1, 0x22, uint8_t(kReportDescriptor.size()), 0,
                           7, 5, in_endpoint(i), 3, kMaxPacket, 0, 1,
                           7, 5, out_endpoint(i), 3, kMaxPacket, 0, 1});
    }
    // Bytes 2 and 3 receive the total length, low byte first: 9 for the header, 9 per filler and
    // 32 per HID interface, so {1} gives 50 and 0.
    d[2] = uint8_t(d.size());
    d[3] = uint8_t(d.size() >> 8);
    return d;
}

// Four lowercase hex digits, zero-padded: 0x1a gives "001a".
std::string hex4(uint16_t v)
{
    char s[8];
    snprintf(s, sizeof s, "%04x", v);
    return s;
}

std::string identity_text(UsbIdentity identity)
{
    return identity == UsbIdentity::bulk ? "33c3:6677 (bulk)" : "33c3:8899 (hid)";
}

} // namespace

// "?" for any value outside the three named paths.
const char *report_path_name(HidReport::Path path)
{
    switch (path) {
    case HidReport::hidraw: return "hidraw";
    case HidReport::interrupt_out: return "interrupt-out";
    case HidReport::set_report: return "set-report";
    }
    return "?";
}

// A first byte of 4 selects the numbered layout, which must be exactly 513 bytes with the command
// at offset 1; anything else is plain, 512 or 513 bytes with the command at offset 0. Example: 513
// bytes starting with 4 check the command at bytes 1 to 11 and require zeros from 12 to 512. An
// empty report is plain and fails the length test. why must not be null, and is set only on
// failure.
UpdateLayout update_layout(const uint8_t *wire, size_t len, std::string *why)
{
    char text[96];
    const UpdateLayout layout = len > 0 && wire[0] == kUpdateReportNumber ? UpdateLayout::numbered : UpdateLayout::plain;
    const size_t at = layout == UpdateLayout::numbered ? 1 : 0;
    const bool whole = layout == UpdateLayout::numbered ? len == kOutputReport + 1
                                                        : len == kOutputReport || len == kOutputReport + 1;
    if (!whole) {
        snprintf(text, sizeof text, "%zu bytes, not one %zu-byte output report", len, kOutputReport);
        *why = text;
        return UpdateLayout::none;
    }
    // The byte number in the message is the offset into wire, not into the command.
    for (size_t i = 0; i < sizeof kUpdateCommand; i++) {
        if (wire[at + i] != kUpdateCommand[i]) {
            snprintf(text, sizeof text, "byte %zu is 0x%02x where the command has 0x%02x", at + i, wire[at + i],
                     kUpdateCommand[i]);
            *why = text;
            return UpdateLayout::none;
        }
    }
    for (size_t i = at + sizeof kUpdateCommand; i < len; i++) {
        if (wire[i] != 0) {
            snprintf(text, sizeof text, "filler byte %zu is 0x%02x", i, wire[i]);
            *why = text;
            return UpdateLayout::none;
        }
    }
    return layout;
}

// ------------------------------------------------------------------ one appearance

class AppModel::Node : public HidrawNode {
public:
    // Gives HidrawNode its interface number and the shared report descriptor; on_write hands each
    // write to the owning model.
    Node(Gadget &gadget, int interface) : HidrawNode(interface, kReportDescriptor), gadget(gadget) {}
    int on_write(const uint8_t *data, size_t len) override;
    Gadget &gadget;
};

class AppModel::Gadget : public UsbGadget {
public:
    // Sets up the string descriptors, then for each HID interface the usbhid binding, its report
    // descriptor and a hidraw Node; nodes owns each Node and hidraw_nodes holds a plain pointer to
    // the same one.
    Gadget(AppModel &owner, const Bytes &config)
        : UsbGadget(usb_device_descriptor(owner.config_.vid, owner.config_.pid), config), owner(owner)
    {
        strings = {{1, "Devsim"},
                   {2, "Application model " + hex4(owner.config_.vid) + ":" + hex4(owner.config_.pid)},
                   {3, "APP" + usb_place_text(owner.place_)}};
        for (int i : owner.config_.hid_interfaces) {
            kernel_driver[i] = "usbhid";
            report_descriptors[i] = kReportDescriptor;
            nodes.push_back(std::make_unique<Node>(*this, i));
            // Under the refuse_open fault every node refuses to be opened.
            nodes.back()->refuse_open = owner.config_.fault == AppModelConfig::Fault::refuse_open;
            hidraw_nodes.push_back(nodes.back().get());
        }
    }

    int on_out(uint8_t ep, const uint8_t *data, size_t len) override
    {
        // Errors from received pass through unchanged; any byte count is reduced to 0.
        const int rc = owner.received(*this, ep - 1, HidReport::interrupt_out, data, len);
        return rc < 0 ? rc : 0;
    }

    int refuse_claim(int iface) override
    {
        // EBUSY only for HID interfaces and only under the refuse_open fault; every other claim is
        // allowed.
        return owner.config_.fault == AppModelConfig::Fault::refuse_open && report_descriptors.count(iface) ? EBUSY
                                                                                                           : 0;
    }

    int on_control(const UsbSetup &s, uint8_t *data) override
    {
        const int type = s.wValue >> 8;
        // Accepts only a host-to-device class request to an interface (0x21) that is SET_REPORT
        // for an output report (type 2 in wValue's high byte) on a HID interface named by wIndex;
        // anything else stalls with -EPIPE.
        if (s.bmRequestType == 0x21 && s.bRequest == kSetReport && report_descriptors.count(s.wIndex) && type == 2)
            return owner.received(*this, s.wIndex, HidReport::set_report, data, s.wLength);
        return -EPIPE; // no feature or input reports to get or set
    }

    AppModel &owner;
    std::vector<std::unique_ptr<Node>> nodes;
};

int AppModel::Node::on_write(const uint8_t *data, size_t len)
{
    // Forwards with this node's interface number and marks the report as a hidraw write.
    return gadget.owner.received(gadget, interface, HidReport::hidraw, data, len);
}

// ------------------------------------------------------------------ AppModel

// Models that restart together. Its lock comes before a member's mu_.
struct AppModel::RestartGroup {
    std::mutex mu;
    std::vector<AppModel *> members;
};

AppModel::AppModel(UsbBus &bus, UsbPlace place, AppModelConfig config)
    : bus_(bus), place_(std::move(place)), config_(std::move(config)),
      config_descriptor_(config_descriptor(config_.hid_interfaces))
{
    // back_at is the place it returns to as the upgrade device; a place that differs from place_
    // but collides with it is rejected.
    if (config_.back_at && !(*config_.back_at == place_) && usb_places_collide(*config_.back_at, place_))
        throw std::invalid_argument("devsim: a model at " + usb_place_text(place_) + " cannot come back at " +
                                    usb_place_text(*config_.back_at));
    // The first upgrade device exists before any return but has no front end yet; upgrades_ is
    // never emptied, so back() is always valid.
    upgrades_.push_back(Upgrade{std::make_unique<UpgradeDevice>(config_.upgrade), nullptr});
}

AppModel::~AppModel()
{
    // group_ is copied under mu_ and released before group->mu is taken, which keeps the
    // group-before-member lock order.
    std::shared_ptr<RestartGroup> group;
    {
        std::lock_guard<std::mutex> lock(mu_);
        group = group_;
    }
    if (group) { // no restart reaches this one any more
        std::lock_guard<std::mutex> lock(group->mu);
        group->members.erase(std::remove(group->members.begin(), group->members.end(), this), group->members.end());
    }
    // Actions stop before the front ends go, so no leave or come_back runs on a model being
    // destroyed.
    actions_.stop();
    for (Upgrade &u : upgrades_)
        u.front_end.reset(); // their threads end, they leave the bus
    if (app_present_)
        bus_.unplug(*current_);
}

void AppModel::halt()
{
    actions_.stop();
    std::vector<UsbFrontEnd *> front_ends;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (Upgrade &u : upgrades_)
            if (u.front_end)
                front_ends.push_back(u.front_end.get());
    }
    // The front ends are gathered under mu_ but halted after it is released.
    for (UsbFrontEnd *f : front_ends) // not under mu_: a departure may be telling us about itself
        f->halt();
}

void AppModel::plug()
{
    // Holding transition_mu_ keeps plug from interleaving with leave, come_back or a reset-driven
    // appearance.
    std::lock_guard<std::mutex> transition(transition_mu_);
    UsbFrontEnd *front_end;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (app_present_)
            return;
        front_end = upgrades_.back().front_end.get();
    }
    if (front_end) {
        if (front_end->present()) // on the bus as the upgrade device
            return;
        front_end->unplug(); // between two of its appearances: the product boots instead
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Queued leave, come_back and reset-driven appearances compare the generation they
        // captured, so raising it voids every one still pending.
        generation_++; // a departure or return still pending is void
    }
    appear();
}

void AppModel::unplug()
{
    {
        std::lock_guard<std::mutex> transition(transition_mu_);
        Gadget *g = nullptr;
        UsbFrontEnd *front_end;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Raised first, so an action that runs before clear below finds its generation stale
            // and does nothing.
            generation_++;
            if (app_present_)
                g = current_;
            front_end = upgrades_.back().front_end.get();
        }
        if (g) {
            bus_.unplug(*g);
            std::lock_guard<std::mutex> lock(mu_);
            app_present_ = false;
            events_.push_back("pulled out");
        }
        if (front_end)
            front_end->unplug();
        changed_.notify_all();
    }
    // Outside transition_mu_: clear waits for a running action, and that action may itself be
    // waiting for transition_mu_.
    actions_.clear();
}

// Merges other's group into this one's. Example: with A and B grouped and C alone,
// C.restart_together_with(A) gives C a group [C], moves [A, B] out of their old group and points
// both at C's, giving [C, A, B]. The two group locks are never held at once.
void AppModel::restart_together_with(AppModel &other)
{
    if (&other == this)
        return;
    std::shared_ptr<RestartGroup> mine, theirs;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!group_) {
            group_ = std::make_shared<RestartGroup>();
            group_->members.push_back(this);
        }
        mine = group_;
    }
    {
        std::lock_guard<std::mutex> lock(other.mu_);
        theirs = other.group_;
    }
    if (theirs == mine)
        return;
    std::vector<AppModel *> joining{&other};
    if (theirs) {
        std::lock_guard<std::mutex> lock(theirs->mu);
        // The swap leaves the old group empty, so anyone still holding it reaches no members.
        joining.swap(theirs->members);
    }
    std::lock_guard<std::mutex> lock(mine->mu);
    for (AppModel *m : joining) {
        std::lock_guard<std::mutex> member_lock(m->mu_);
        m->group_ = mine;
        mine->members.push_back(m);
    }
}

// Restarts this model alone, with no report and without its group; false when it is not in
// application mode or is already leaving.
bool AppModel::restart()
{
    const Clock::time_point now = Clock::now();
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!begin_restart_locked(now))
            return false;
        events_.push_back("restarting without a report");
    }
    changed_.notify_all();
    return true;
}

// With mu_ held: leaves the bus at once and comes back back_after_ms after `reported`;
// false when it is not in application mode or already leaving.
bool AppModel::begin_restart_locked(Clock::time_point reported)
{
    // leaving_ stops a second restart until appear clears it.
    if (!app_present_ || leaving_)
        return false;
    leaving_ = true;
    const unsigned generation = generation_;
    // The return is timed from the report, not from the departure: with back_after_ms 500, a
    // report at t and leave running at t + 3 ms, the device comes back at t + 500 ms.
    const Clock::time_point back_due = reported + std::chrono::milliseconds(config_.back_after_ms);
    // Zero delay puts the departure on the queue's thread instead of the bus handler that
    // delivered the report.
    actions_.after_ms(0, [this, generation, back_due] { leave(generation, back_due); });
    return true;
}

// The others of its group restart with it (not under mu_: they take their own).
void AppModel::restart_group(Clock::time_point reported)
{
    std::shared_ptr<RestartGroup> group;
    {
        std::lock_guard<std::mutex> lock(mu_);
        group = group_;
    }
    if (!group)
        return;
    std::lock_guard<std::mutex> group_lock(group->mu);
    // The group lock is held while each member's mu_ is taken, in the documented order; a member
    // that is absent or already leaving logs nothing.
    for (AppModel *m : group->members) {
        if (m == this)
            continue;
        std::lock_guard<std::mutex> lock(m->mu_);
        if (m->begin_restart_locked(reported))
            m->events_.push_back("restarting with the product at " + usb_place_text(place_));
        m->changed_.notify_all();
    }
}

// With transition_mu_ held.
void AppModel::appear()
{
    // Adds the hub chain at back_at before the model's first appearance, so that chain exists
    // before the upgrade device ever appears on it.
    if (config_.back_at) // its hubs are there before its upgrade device is
        bus_.add_hubs(config_.back_at->bus, config_.back_at->ports);
    Gadget *g;
    {
        std::lock_guard<std::mutex> lock(mu_);
        gadgets_.push_back(std::make_unique<Gadget>(*this, config_descriptor_));
        g = current_ = gadgets_.back().get();
        leaving_ = false;
    }
    bus_.plug(*g, place_.bus, place_.ports); // not under mu_: reports arrive with the bus's locks held
    std::string nodes;
    for (HidrawNode *n : g->hidraw_nodes)
        nodes += " " + n->devnode();
    // app_present_ becomes true only after plug returns, so a report that arrives during plug gets
    // -ENODEV.
    std::lock_guard<std::mutex> lock(mu_);
    app_present_ = true;
    events_.push_back("on the bus at " + usb_place_text(place_) + " as " + hex4(config_.vid) + ":" +
                      hex4(config_.pid) + ", address " + std::to_string(g->devnum) + ", hidraw" + nodes);
    changed_.notify_all();
}

// On the bus's handler thread, with the gadget's or the node's lock held.
int AppModel::received(Gadget &g, int interface, HidReport::Path path, const uint8_t *data, size_t len)
{
    const Clock::time_point now = Clock::now();
    std::unique_lock<std::mutex> lock(mu_);
    if (&g != current_ || !app_present_)
        return -ENODEV;
    // Every report is recorded, command or not, before its layout is checked.
    reports_.push_back(HidReport{interface, path, Bytes(data, data + len)});
    // A hidraw write carries the report number first; the wire drops a number 0.
    const bool skip = path == HidReport::hidraw && len > 0 && data[0] == 0;
    std::string why;
    const UpdateLayout layout = update_layout(data + skip, len - skip, &why);
    std::string line = "report " + std::to_string(reports_.size()) + " on interface " + std::to_string(interface) +
                       " by " + report_path_name(path) + ", " + std::to_string(len) + " bytes: ";
    if (layout == UpdateLayout::none) {
        events_.push_back(line + "not the update-mode command (" + why + ")");
    } else {
        line += std::string("update-mode command, ") +
                (layout == UpdateLayout::plain ? "plain layout" : "layout with report number 4");
        if (config_.fault == AppModelConfig::Fault::ignore_report) {
            events_.push_back(line + "; ignored (fault)");
        } else if (leaving_) {
            events_.push_back(line + "; already restarting");
        } else {
            events_.push_back(line + "; restarting");
            // Its result is not needed: app_present_ was checked at the top and leaving_ just
            // above.
            begin_restart_locked(now);
            // mu_ is released before restart_group, which takes the group lock that must come
            // before any member's mu_.
            lock.unlock();
            changed_.notify_all();
            restart_group(now);
            // The whole length is reported as taken in every case, restart or not.
            return int(len);
        }
    }
    changed_.notify_all();
    return int(len);
}

void AppModel::leave(unsigned generation, Clock::time_point back_due)
{
    {
        std::lock_guard<std::mutex> transition(transition_mu_);
        Gadget *g;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Stale when plug or unplug raised the generation, or when the model is already off
            // the bus.
            if (generation != generation_ || !app_present_)
                return;
            g = current_;
        }
        bus_.unplug(*g);
        std::lock_guard<std::mutex> lock(mu_);
        app_present_ = false;
        events_.push_back("off the bus");
        changed_.notify_all();
    }
    // Under never_back it stays off the bus until plug is called.
    if (config_.fault == AppModelConfig::Fault::never_back) {
        event("does not come back (fault)");
        return;
    }
    // An action due in the past runs at once; the same generation is passed on, so plug or unplug
    // can still void the return.
    actions_.at(back_due, [this, generation] { come_back(generation); });
}

void AppModel::come_back(unsigned generation)
{
    std::lock_guard<std::mutex> transition(transition_mu_);
    UsbFrontEnd *front_end;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (generation != generation_)
            return;
        // The first return reuses the device made in the constructor; each later one adds a new
        // device, and the older ones stay in upgrades_.
        if (upgrades_.back().front_end) // every restart boots a fresh upgrade device
            upgrades_.push_back(Upgrade{std::make_unique<UpgradeDevice>(config_.upgrade), nullptr});
        UsbFrontEndConfig usb = config_.upgrade_usb;
        usb.identity = config_.comes_back_as;
        // The callback captures the generation, so plug or unplug also voids an application boot
        // that follows a reset.
        usb.on_gone = [this, generation](LinkDrop::Reason reason) { upgrade_gone(reason, generation); };
        Upgrade &u = upgrades_.back();
        u.front_end = std::make_unique<UsbFrontEnd>(bus_, *u.device, upgrade_place(), std::move(usb));
        front_end = u.front_end.get();
        // Counted and told before it shows: whoever sees the upgrade device sees the restart.
        restarts_++;
        events_.push_back("back at " + usb_place_text(upgrade_place()) + " as the upgrade device " +
                          identity_text(config_.comes_back_as));
    }
    // Plugged outside mu_, as in appear.
    front_end->plug();
    changed_.notify_all();
}

// On the upgrade device's front end's thread, once it left the bus for good.
void AppModel::upgrade_gone(LinkDrop::Reason reason, unsigned generation)
{
    // Only a reset under app_after_reset boots the application again; after any other departure
    // the model stays off the bus.
    if (reason != LinkDrop::Reason::reset || !config_.app_after_reset)
        return;
    event("upgrade device reset: the application boots");
    // After back_after_ms it appears again, unless the generation changed or the application is
    // already present.
    actions_.after_ms(config_.back_after_ms, [this, generation] {
        std::lock_guard<std::mutex> transition(transition_mu_);
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (generation != generation_ || app_present_)
                return;
        }
        appear();
    });
}

void AppModel::event(const std::string &text)
{
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(text);
}

// The predicate runs with mu_ held; the result is the predicate's value when the wait ends, false
// on a time-out.
template <typename Pred>
bool AppModel::wait_until(int timeout_ms, Pred pred)
{
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
}

std::vector<HidReport> AppModel::reports()
{
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
}

bool AppModel::wait_reports(size_t n, int timeout_ms)
{
    return wait_until(timeout_ms, [&] { return reports_.size() >= n; });
}

bool AppModel::in_app_mode()
{
    std::lock_guard<std::mutex> lock(mu_);
    return app_present_;
}

bool AppModel::wait_app_mode(bool wanted, int timeout_ms)
{
    return wait_until(timeout_ms, [&] { return app_present_ == wanted; });
}

// Polls every millisecond instead of waiting on changed_, fetching the front end again on each
// pass because a return replaces it.
bool AppModel::wait_upgrade_present(int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        UsbFrontEnd *front_end = upgrade_front_end();
        if (front_end && front_end->present())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int AppModel::restarts()
{
    std::lock_guard<std::mutex> lock(mu_);
    return restarts_;
}

std::vector<std::string> AppModel::events()
{
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
}

// Empty when not in application mode; the node paths are read after mu_ is released.
std::vector<std::string> AppModel::hidraw_devnodes()
{
    Gadget *g;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!app_present_)
            return {};
        g = current_;
    }
    std::vector<std::string> nodes;
    for (HidrawNode *n : g->hidraw_nodes)
        nodes.push_back(n->devnode());
    return nodes;
}

// The newest device; the reference stays valid after later returns, because each device lives in
// its own unique_ptr.
UpgradeDevice &AppModel::upgrade_device()
{
    std::lock_guard<std::mutex> lock(mu_);
    return *upgrades_.back().device;
}

// Null until the first return creates a front end.
UsbFrontEnd *AppModel::upgrade_front_end()
{
    std::lock_guard<std::mutex> lock(mu_);
    return upgrades_.back().front_end.get();
}

// In creation order, the constructor's device first.
std::vector<const UpgradeDevice *> AppModel::upgrade_devices()
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<const UpgradeDevice *> all;
    for (const Upgrade &u : upgrades_)
        all.push_back(u.device.get());
    return all;
}

} // namespace devsim
