// Application models through hidapi's hidraw backend (the one Velmar uses on Linux):
// /dev/hidrawN nodes found through sysfs, reports written with write(2).
#include "app_model_fixture.h"

#include <fcntl.h>
#include <hidapi.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

using namespace appmodel;
using devsim::HidReport;
using devsim::UpdateLayout;
using devsim::UsbIdentity;

namespace {

// One interface as hidapi lists it. Ordering compares the path alone, so a sorted list of expected
// entries and a sorted enumeration line up index by index whatever order hidapi reports them in.
struct HidEntry {
    uint16_t vid, pid;
    int interface;
    std::string path;
    uint16_t usage_page;
    bool operator<(const HidEntry &o) const { return path < o.path; }
};

// With the default 0, 0 every HID interface is listed. Entries are copied out before the list is
// freed, then sorted by path so that callers can compare positions.
std::vector<HidEntry> enumerate(uint16_t vid = 0, uint16_t pid = 0)
{
    std::vector<HidEntry> all;
    hid_device_info *list = hid_enumerate(vid, pid);
    for (hid_device_info *d = list; d; d = d->next)
        all.push_back(HidEntry{d->vendor_id, d->product_id, d->interface_number, d->path, d->usage_page});
    hid_free_enumeration(list);
    std::sort(all.begin(), all.end());
    return all;
}

// hid_write of the whole buffer through the node of an interface.
int write_report(AppModel &m, int interface_index, const Bytes &report)
{
    // The index counts positions in the model's node list, not interface numbers: a model with
    // interfaces {1} has its only node at index 0. It returns -2 for an index past the end, -3
    // when the node cannot be opened, and otherwise hid_write's result, which the tests expect to
    // be the whole buffer's length.
    const std::vector<std::string> nodes = m.hidraw_devnodes();
    if (size_t(interface_index) >= nodes.size())
        return -2;
    hid_device *h = hid_open_path(nodes[size_t(interface_index)].c_str());
    if (!h)
        return -3;
    const int n = hid_write(h, report.data(), report.size());
    hid_close(h);
    return n;
}

// Each byte is i * 7 + seed cut to 8 bits. Seed 3 gives 3, 10, 17, … and at i = 37 the value 262
// wraps to 6, so long buffers do not repeat every 256 bytes in step with the index.
Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(i * 7 + seed);
    return b;
}

class Hidraw : public AppModelTest {
protected:
    // The fixture's teardown runs before hid_exit, so the models are gone before hidapi drops its
    // state and the next test starts it afresh.
    void TearDown() override
    {
        AppModelTest::TearDown();
        hid_exit();
    }
};

// ------------------------------------------------------------------ enumeration

TEST_F(Hidraw, EnumerationShowsEveryHidInterfaceOfEveryModel)
{
    // A model to plug: its identifiers, the interface numbers it exposes, and the place it sits
    // at.
    struct Model {
        uint16_t vid, pid;
        std::vector<int> interfaces;
        UsbPlace place;
    };
    struct Case {
        const char *what;
        std::vector<Model> models;
        bool with_upgrade_device;
    };
    // The last case puts three models on two buses and adds an upgrade device. That device is
    // absent from the expected list, so it must add no HID interface to the enumeration.
    const Case cases[] = {
        {"one interface", {{0x5548, 0x6670, {0}, {1, {1, 2}}}}, false},
        {"duo", {{0x6603, 0x1016, {0, 1}, {1, {3}}}}, false},
        {"HID on interface 1 only", {{0x6603, 0x1015, {1}, {1, {1, 4, 2}}}}, false},
        {"several, beside an upgrade device",
         {{0x5548, 0x6670, {0}, {1, {1, 1}}}, {0x6603, 0x1016, {0, 1}, {1, {1, 2}}}, {0x0300, 0x1010, {0}, {2, {5}}}},
         true},
    };
    // Kept across all cases: every path seen must be new, so the nodes of models cleared by an
    // earlier case are never handed out again.
    std::set<std::string> paths_ever;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both lists are emptied so that each case enumerates only its own devices.
        models.clear();
        upgrade_front_ends.clear();
        std::vector<HidEntry> expected;
        for (const Model &m : c.models) {
            AppModel &added = add_model(model(m.vid, m.pid, m.interfaces), m.place);
            const std::vector<std::string> nodes = added.hidraw_devnodes();
            ASSERT_EQ(m.interfaces.size(), nodes.size());
            for (size_t i = 0; i < nodes.size(); i++)
                expected.push_back(HidEntry{m.vid, m.pid, m.interfaces[i], nodes[i], 0xFF00});
        }
        if (c.with_upgrade_device)
            add_upgrade_device(UsbPlace{1, {4}});
        // Sorted by path like the output of enumerate, so entry i on both sides describes the same
        // interface.
        std::sort(expected.begin(), expected.end());

        const std::vector<HidEntry> seen = enumerate();
        ASSERT_EQ(expected.size(), seen.size());
        for (size_t i = 0; i < seen.size(); i++) {
            EXPECT_EQ(expected[i].vid, seen[i].vid);
            EXPECT_EQ(expected[i].pid, seen[i].pid);
            EXPECT_EQ(expected[i].interface, seen[i].interface);
            EXPECT_EQ(expected[i].path, seen[i].path);
            EXPECT_EQ(0xFF00, seen[i].usage_page);
            EXPECT_TRUE(paths_ever.insert(seen[i].path).second) << seen[i].path << " was used before";
        }
        // Each model must also be visible to libusb at its place with its own identifiers.
        for (const Model &m : c.models) {
            const UsbSeen at = usb_at(usb, m.place);
            EXPECT_EQ(m.vid, at.vid);
            EXPECT_EQ(m.pid, at.pid);
        }
    }
}

TEST_F(Hidraw, ModelsComeAndGoAtRunTime)
{
    AppModel &a = add_model(model(0x5548, 0x6670), UsbPlace{1, {1}});
    AppModel &b = add_model(model(0x6603, 0x1016, {0, 1}), UsbPlace{1, {2}});
    // Created before the unplug so that the removal events are captured.
    UeventListener uevents;
    const std::vector<std::string> old_nodes = b.hidraw_devnodes();
    b.unplug();
    EXPECT_FALSE(b.in_app_mode());
    std::vector<HidEntry> seen = enumerate();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(a.hidraw_devnodes()[0], seen[0].path);
    const std::vector<std::string> removed = uevents.take();
    // substr(5) drops the leading "/dev/", so /dev/hidraw3 is looked for as "remove hidraw
    // hidraw3".
    for (const std::string &node : old_nodes)
        EXPECT_TRUE(has_event(removed, "remove hidraw " + node.substr(5))) << node;
    EXPECT_TRUE(has_event(removed, "remove usb bus/usb/001/"));

    // After replugging, the duo's two nodes must not reuse either minor it had before.
    b.plug();
    seen = enumerate(0x6603, 0x1016);
    ASSERT_EQ(2u, seen.size());
    for (const HidEntry &e : seen)
        EXPECT_EQ(old_nodes.end(), std::find(old_nodes.begin(), old_nodes.end(), e.path)) << "minor used again";
}

// A place cannot take a second device at the same port path or behind a device that is not a hub.
// A place where a hub was created to reach {1, {3, 1}} cannot take a model either.
TEST_F(Hidraw, APortPathHoldsOneDevice)
{
    add_model(model(0x5548, 0x6670), UsbPlace{1, {2}});
    for (const UsbPlace &taken : {UsbPlace{1, {2}}, UsbPlace{1, {2, 1}}}) {
        // Built directly instead of through add_model: plug must throw and leave it out of
        // application mode.
        AppModel second(bus, taken, model(0x5548, 0x6671));
        EXPECT_THROW(second.plug(), std::invalid_argument);
        EXPECT_FALSE(second.in_app_mode());
    }
    add_model(model(0x5548, 0x6672), UsbPlace{1, {3, 1}});
    AppModel on_hub(bus, UsbPlace{1, {3}}, model(0x5548, 0x6673));
    EXPECT_THROW(on_hub.plug(), std::invalid_argument);
    // Only the two models that were plugged are listed.
    EXPECT_EQ(2u, enumerate().size());
}

// ------------------------------------------------------------------ reports

struct WriteCase {
    const char *name;
    std::vector<int> interfaces;
    int index; // of the interface written to
    UpdateLayout layout;
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const WriteCase &c, std::ostream *os)
{
    *os << c.name;
}

class Reports : public Hidraw, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(Reports, ArriveByteForByteAndTheUpdateReportIsObeyed)
{
    const WriteCase &c = GetParam();
    AppModel &m = add_model(model(0x6603, 0x1016, c.interfaces), UsbPlace{1, {1, 2}});
    // 513 bytes of pattern with byte 0 set to 0.
    Bytes other = pattern(513, 3);
    other[0] = 0; // report number 0: no update command
    ASSERT_EQ(513, write_report(m, c.index, other));
    // A report that is not the update command leaves the model in application mode.
    ASSERT_TRUE(m.in_app_mode());
    const Bytes update = update_report(c.layout);
    ASSERT_EQ(513, write_report(m, c.index, update));

    // Both reports must be recorded before they are inspected, since writes reach the model
    // asynchronously.
    ASSERT_TRUE(m.wait_reports(2, 2000));
    const std::vector<HidReport> r = m.reports();
    ASSERT_EQ(2u, r.size());
    for (const HidReport &report : r) {
        // For PlainDuoInterface1, index 1 of {0, 1} is interface 1.
        EXPECT_EQ(c.interfaces[size_t(c.index)], report.interface);
        EXPECT_EQ(HidReport::hidraw, report.path);
    }
    // Recorded byte for byte, the leading report number included, in write order.
    EXPECT_EQ(other, r[0].data);
    EXPECT_EQ(update, r[1].data);
    // Only the second report restarts the model, and it restarts once.
    EXPECT_TRUE(m.wait_upgrade_present(3000));
    EXPECT_EQ(1, m.restarts());
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Reports,
    ::testing::Values(WriteCase{"PlainOnlyInterface", {0}, 0, UpdateLayout::plain},
                      WriteCase{"NumberedOnlyInterface", {0}, 0, UpdateLayout::numbered},
                      WriteCase{"PlainDuoInterface1", {0, 1}, 1, UpdateLayout::plain},
                      WriteCase{"NumberedDuoInterface0", {0, 1}, 0, UpdateLayout::numbered}),
    [](const ::testing::TestParamInfo<WriteCase> &i) { return std::string(i.param.name); });

TEST_F(Hidraw, OnlyTheExactUpdateReportIsObeyed)
{
    struct Case {
        const char *what;
        Bytes report;
        const char *why; // in the model's log, or null when it is obeyed
    };
    // An update report of the given layout with one byte overwritten.
    auto spoiled = [](UpdateLayout layout, size_t at, uint8_t value) {
        Bytes r = update_report(layout);
        r[at] = value;
        return r;
    };
    // 1 + 512 = 513 bytes: a zero report number put before the plain layout with its last byte
    // dropped. This is the one case expected to be obeyed.
    Bytes number_zero_first(1, 0); // report number 0, then the plain layout's first 512 bytes
    const Bytes plain = update_report(UpdateLayout::plain);
    number_zero_first.insert(number_zero_first.end(), plain.begin(), plain.begin() + 512);
    // Plain layout plus one trailing zero: 514 bytes.
    Bytes longer = plain;
    longer.push_back(0);
    const std::vector<Case> cases = {
        {"filler not zero", spoiled(UpdateLayout::plain, 40, 1), "filler byte 40 is 0x01"},
        {"last filler byte", spoiled(UpdateLayout::numbered, 512, 0x20), "filler byte 512 is 0x20"},
        {"command misspelt", spoiled(UpdateLayout::plain, 7, 'Q'), "byte 7 is 0x51"},
        {"zeros not zero", spoiled(UpdateLayout::plain, 3, 1), "byte 3 is 0x01"},
        {"report number 3", spoiled(UpdateLayout::numbered, 0, 3), "byte 0 is 0x03"},
        {"numbered, command one late", [] {
             // Report number 4 at byte 0 and the plain layout's first 11 bytes from byte 2 on,
             // which leaves byte 1 zero.
             Bytes r(513, 0);
             r[0] = 4;
             const Bytes p = update_report(UpdateLayout::plain);
             std::copy(p.begin(), p.begin() + 11, r.begin() + 2);
             return r;
         }(), "byte 1 is 0x00"},
        {"short report", Bytes(plain.begin(), plain.begin() + 64), "64 bytes"},
        {"one byte too many", longer, "514 bytes"},
        {"report number 0 in front", number_zero_first, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh model per case, so an earlier case's restart cannot affect this one.
        models.clear();
        AppModel &m = add_model(model(0x5548, 0x6670), UsbPlace{1, {3}});
        // hidraw takes any length, 64 and 514 included, so the rejection happens inside the model
        // and not at the write.
        ASSERT_EQ(int(c.report.size()), write_report(m, 0, c.report));
        ASSERT_TRUE(m.wait_reports(1, 2000));
        // Rejected reports are still recorded exactly as written.
        EXPECT_EQ(c.report, m.reports()[0].data);
        if (!c.why) {
            EXPECT_TRUE(m.wait_upgrade_present(3000));
            continue;
        }
        EXPECT_TRUE(has_event(m.events(), c.why)) << m.events().back();
        EXPECT_TRUE(has_event(m.events(), "not the update-mode command"));
        // wait_app_mode(false, 300) returning false means the model stayed in application mode for
        // 300 ms.
        EXPECT_FALSE(m.wait_app_mode(false, 300)) << "it restarted";
        EXPECT_EQ(0, m.restarts());
        // After a rejected report the model still obeys a correct one.
        ASSERT_EQ(513, write_report(m, 0, plain)) << "still listens";
        EXPECT_TRUE(m.wait_upgrade_present(3000));
    }
}

// What Velmar does for a model without a duo control interface: open by identifiers.
TEST_F(Hidraw, OpenByIdentifiersReachesTheModel)
{
    // Two models share the vendor id and differ in product id. hid_open must pick the 0x6670 one,
    // and the second model must receive nothing.
    AppModel &m = add_model(model(0x5548, 0x6670), UsbPlace{1, {2}});
    add_model(model(0x5548, 0x6671), UsbPlace{1, {3}});
    hid_device *h = hid_open(0x5548, 0x6670, nullptr);
    ASSERT_NE(nullptr, h);
    const Bytes update = update_report(UpdateLayout::numbered);
    EXPECT_EQ(513, hid_write(h, update.data(), update.size()));
    hid_close(h);
    ASSERT_TRUE(m.wait_reports(1, 2000));
    EXPECT_EQ(update, m.reports()[0].data);
    EXPECT_TRUE(models[1]->reports().empty());
    EXPECT_TRUE(m.wait_upgrade_present(3000));
}

// ------------------------------------------------------------------ restart

struct RestartCase {
    const char *name;
    UsbIdentity identity;
    UpdateLayout layout;
};

void PrintTo(const RestartCase &c, std::ostream *os)
{
    *os << c.name;
}

class Restart : public Hidraw, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(Restart, TheModelLeavesAndTheUpgradeDeviceTakesItsPlace)
{
    const RestartCase &c = GetParam();
    AppModelConfig config = model(0x6603, 0x1016, {0, 1});
    // The identity it returns as decides the product id checked below: 0x6677 for bulk, 0x8899 for
    // hid, with vendor 0x33C3 in both.
    config.comes_back_as = c.identity;
    const UsbPlace place{1, {1, 4}};
    AppModel &m = add_model(config, place);
    const std::vector<std::string> nodes = m.hidraw_devnodes();
    const UsbSeen before = usb_at(usb, place);
    ASSERT_EQ(0x1016, before.pid);
    // Listening starts after the model is present, so only the events of the restart are
    // collected.
    UeventListener uevents;

    ASSERT_EQ(513, write_report(m, 0, update_report(c.layout)));
    ASSERT_TRUE(m.wait_upgrade_present(3000));
    const uint16_t pid = c.identity == UsbIdentity::bulk ? 0x6677 : 0x8899;
    ASSERT_TRUE(wait_usb_at(usb, place, 0x33C3, pid, 3000)) << "not at the same port path";
    // The restarted device takes a new address at the same port path.
    EXPECT_NE(before.address, usb_at(usb, place).address);
    EXPECT_TRUE(enumerate(0x6603, 0x1016).empty());
    EXPECT_FALSE(m.in_app_mode());
    EXPECT_EQ(1, m.restarts());

    const std::vector<std::string> seen = uevents.take();
    for (const std::string &node : nodes)
        EXPECT_TRUE(has_event(seen, "remove hidraw " + node.substr(5))) << node;
    // The interface names follow the place {1, {1, 4}}: bus 1, ports 1.4, configuration 1,
    // interfaces 0 and 1.
    EXPECT_TRUE(has_event(seen, "remove usb 1-1.4:1.0"));
    EXPECT_TRUE(has_event(seen, "remove usb 1-1.4:1.1"));
    // Addresses are padded to three digits: address 7 gives "remove usb bus/usb/001/007".
    char old_node[32], new_node[32];
    snprintf(old_node, sizeof old_node, "remove usb bus/usb/001/%03d", before.address);
    snprintf(new_node, sizeof new_node, "add usb bus/usb/001/%03d", usb_at(usb, place).address);
    EXPECT_TRUE(has_event(seen, old_node));
    EXPECT_TRUE(has_event(seen, new_node));
    // The model's log names the layout it recognised.
    EXPECT_TRUE(has_event(m.events(), c.layout == UpdateLayout::plain ? "plain layout" : "report number 4"));
}

INSTANTIATE_TEST_SUITE_P(Identities, Restart,
                         ::testing::Values(RestartCase{"BulkPlain", UsbIdentity::bulk, UpdateLayout::plain},
                                           RestartCase{"HidNumbered", UsbIdentity::hid, UpdateLayout::numbered}),
                         [](const ::testing::TestParamInfo<RestartCase> &i) { return std::string(i.param.name); });

TEST_F(Hidraw, WritesToAVanishedModelFailAndReachNothingNew)
{
    AppModel &m = add_model(model(0x5548, 0x6670), UsbPlace{1, {2}});
    // The handle is opened before the restart and kept across it.
    hid_device *h = hid_open_path(m.hidraw_devnodes()[0].c_str());
    ASSERT_NE(nullptr, h);
    const Bytes update = update_report(UpdateLayout::plain);
    ASSERT_EQ(513, hid_write(h, update.data(), update.size()));
    ASSERT_TRUE(m.wait_upgrade_present(3000));

    // The stale handle's write fails instead of reaching the upgrade device now on the bus.
    EXPECT_EQ(-1, hid_write(h, update.data(), update.size()));
    unsigned char in[64];
    // -1 is an error; a timeout would give 0. The read must not wait out the 5 s.
    EXPECT_EQ(-1, hid_read_timeout(h, in, sizeof in, 5000)) << "a read sees the device gone";
    hid_close(h);
    EXPECT_EQ(1u, m.reports().size());
    // The upgrade device that appeared received no transfers at all.
    EXPECT_EQ(0u, m.upgrade_front_end()->traffic().urbs) << "the new appearance got nothing";

    // Pulled out by hand in application mode: the same.
    AppModel &other = add_model(model(0x5548, 0x6671), UsbPlace{1, {3}});
    // The handle is opened before the unplug, and the write through it afterwards must fail and
    // record nothing.
    h = hid_open_path(other.hidraw_devnodes()[0].c_str());
    ASSERT_NE(nullptr, h);
    other.unplug();
    EXPECT_EQ(-1, hid_write(h, update.data(), update.size()));
    hid_close(h);
    EXPECT_TRUE(other.reports().empty());
}

// ------------------------------------------------------------------ faults

TEST_F(Hidraw, AModelThatIgnoresTheReportStays)
{
    AppModelConfig config = model(0x5548, 0x6670);
    // The model records the report but does not act on it.
    config.fault = AppModelConfig::Fault::ignore_report;
    AppModel &m = add_model(config, UsbPlace{1, {2}});
    ASSERT_EQ(513, write_report(m, 0, update_report(UpdateLayout::plain)));
    ASSERT_TRUE(m.wait_reports(1, 2000));
    EXPECT_FALSE(m.wait_app_mode(false, 300));
    EXPECT_EQ(1u, enumerate(0x5548, 0x6670).size());
    // No upgrade device was ever created.
    EXPECT_EQ(nullptr, m.upgrade_front_end());
    EXPECT_TRUE(has_event(m.events(), "ignored (fault)"));
}

TEST_F(Hidraw, AModelThatRefusesTheOpenIsListedButCannotBeOpened)
{
    AppModelConfig config = model(0x6603, 0x1016, {0, 1});
    config.fault = AppModelConfig::Fault::refuse_open;
    AppModel &m = add_model(config, UsbPlace{1, {2}});
    const std::vector<HidEntry> seen = enumerate(0x6603, 0x1016);
    ASSERT_EQ(2u, seen.size());
    // Listed but unopenable: hidapi's open returns null, and a direct open(2) fails with EISDIR.
    // The uid is printed when the open succeeds.
    for (const HidEntry &e : seen) {
        EXPECT_EQ(nullptr, hid_open_path(e.path.c_str())) << e.path;
        errno = 0;
        const int fd = open(e.path.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_EQ(-1, fd) << "opened " << e.path << " as uid " << getuid();
        EXPECT_EQ(EISDIR, errno);
        // Closes a descriptor the test did not expect to get.
        if (fd >= 0)
            close(fd);
    }
    EXPECT_EQ(nullptr, hid_open(0x6603, 0x1016, nullptr));
    EXPECT_TRUE(m.reports().empty());
}

TEST_F(Hidraw, AModelThatNeverComesBackLeavesTheBusEmpty)
{
    AppModelConfig config = model(0x5548, 0x6670);
    config.fault = AppModelConfig::Fault::never_back;
    const UsbPlace place{1, {2}};
    AppModel &m = add_model(config, place);
    ASSERT_EQ(513, write_report(m, 0, update_report(UpdateLayout::numbered)));
    // The model does leave application mode after the write.
    ASSERT_TRUE(m.wait_app_mode(false, 3000));
    // Waits the configured return delay plus 300 ms, and no upgrade device appears.
    EXPECT_FALSE(m.wait_upgrade_present(config.back_after_ms + 300));
    EXPECT_EQ(0, usb_at(usb, place).vid);
    EXPECT_TRUE(enumerate().empty());
    // A model that never came back counts no restart.
    EXPECT_EQ(0, m.restarts());
}

} // namespace
