// Application models through libusb: hidapi's libusb backend (claim, interrupt OUT
// transfers) and a host that sends SET_REPORT requests itself.
#include "app_model_fixture.h"

#include "raw_usb_host.h"

#include <fcntl.h>
#include <hidapi.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

using namespace appmodel;
using devsim::HidReport;
using devsim::UpdateLayout;
using devsim::UsbIdentity;

namespace {

// hidapi-libusb's path of an interface: "BUS-PORTS:CONFIG.INTERFACE".
std::string hid_path(const UsbPlace &place, int interface)
{
    // Place {1, {1, 2}} and interface 0 give "1-1.2:1.0"; the configuration is always 1.
    std::string s = std::to_string(place.bus) + "-";
    for (size_t i = 0; i < place.ports.size(); i++)
        s += (i ? "." : "") + std::to_string(place.ports[i]);
    return s + ":1." + std::to_string(interface);
}

// Opens by hidapi-libusb path and returns -3 when that fails, otherwise hid_write's result.
int write_report(const UsbPlace &place, int interface, const Bytes &report)
{
    hid_device *h = hid_open_path(hid_path(place, interface).c_str());
    if (!h)
        return -3;
    const int n = hid_write(h, report.data(), report.size());
    hid_close(h);
    return n;
}

class Libusb : public AppModelTest {
protected:
    void TearDown() override
    {
        AppModelTest::TearDown();
        hid_exit();
    }

    // A handle on the device at the place with the interface claimed (kernel driver
    // detached); null when the claim fails, its libusb error in *rc.
    libusb_device_handle *claim(const UsbPlace &place, int interface, int *rc)
    {
        // On failure *rc is either the negative count from libusb_get_device_list or
        // LIBUSB_ERROR_NOT_FOUND when nothing is at the place. The list is freed with unref set
        // once the open has returned, since the open handle holds its own reference to the device.
        libusb_device **list = nullptr;
        libusb_device_handle *h = nullptr;
        *rc = int(libusb_get_device_list(usb, &list));
        if (*rc < 0)
            return nullptr;
        libusb_device *d = rawusb::find_at(list, place.bus, place.ports);
        *rc = d ? libusb_open(d, &h) : LIBUSB_ERROR_NOT_FOUND;
        libusb_free_device_list(list, 1);
        if (*rc)
            return nullptr;
        // Auto-detach is turned on before the claim, so usbhid gives up the interface. On a failed
        // claim the handle is closed, so the caller never owns a half-set-up handle.
        libusb_set_auto_detach_kernel_driver(h, 1);
        *rc = libusb_claim_interface(h, interface);
        if (*rc) {
            libusb_close(h);
            return nullptr;
        }
        return h;
    }

    // What a flashing tool ends with: the shell command reset, to the upgrade device there.
    void reset_upgrade_device(const UsbPlace &place)
    {
        // Finds the upgrade device by product id 0x6677 at the place. The header announces 9
        // bytes: the 4-byte length le32(5) plus the five bytes of "reset". A reply of kHeaderSize
        // bytes must follow with byte 7 zero.
        rawusb::Host host(usb);
        ASSERT_TRUE(host.open(0x6677, place.bus, place.ports));
        const Bytes reset = {'r', 'e', 's', 'e', 't'};
        for (const Bytes &packet : {rawusb::header(devsim::kCmdShell, 9), rawusb::le32(5), reset})
            ASSERT_EQ(0, host.out(packet).rc);
        const rawusb::Reply response = host.in(devsim::kHeaderSize);
        ASSERT_EQ(0, response.rc);
        EXPECT_EQ(0, response.data[7]);
    }
};

TEST_F(Libusb, EnumerationShowsEveryHidInterfaceAtItsPortPath)
{
    // Three models, one of them on bus 2, plus an upgrade device that must add no HID entry.
    const UsbPlace one{1, {1, 2}}, duo{1, {3}}, third{2, {1, 7}};
    add_model(model(0x5548, 0x6670), one);
    add_model(model(0x6603, 0x1016, {0, 1}), duo);
    add_model(model(0x6603, 0x1015, {1}), third);
    add_upgrade_device(UsbPlace{1, {4}});

    struct Entry {
        uint16_t vid, pid;
        int interface;
        std::string path;
        bool operator==(const Entry &o) const
        {
            return vid == o.vid && pid == o.pid && interface == o.interface && path == o.path;
        }
    };
    // Kept in hidapi's order; each expected entry is looked up with std::find instead of being
    // compared by position.
    std::vector<Entry> seen;
    hid_device_info *list = hid_enumerate(0, 0);
    for (hid_device_info *d = list; d; d = d->next)
        seen.push_back(Entry{d->vendor_id, d->product_id, d->interface_number, d->path});
    hid_free_enumeration(list);
    const std::vector<Entry> expected = {
        {0x5548, 0x6670, 0, hid_path(one, 0)},
        {0x6603, 0x1016, 0, hid_path(duo, 0)},
        {0x6603, 0x1016, 1, hid_path(duo, 1)},
        {0x6603, 0x1015, 1, hid_path(third, 1)},
    };
    EXPECT_EQ(expected.size(), seen.size());
    for (const Entry &e : expected)
        EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), e)) << e.path;

    // libusb must find a device at each place with the port numbers used to plug it.
    for (const UsbPlace &p : {one, duo, third}) {
        libusb_device **devices = nullptr;
        ASSERT_GT(libusb_get_device_list(usb, &devices), 0);
        EXPECT_NE(nullptr, rawusb::find_at(devices, p.bus, p.ports)) << "port numbers as plugged";
        libusb_free_device_list(devices, 1);
    }
}

TEST_F(Libusb, InterruptOutReportsArriveAsSentAndTheUpdateReportIsObeyed)
{
    for (UpdateLayout layout : {UpdateLayout::plain, UpdateLayout::numbered}) {
        SCOPED_TRACE(layout == UpdateLayout::plain ? "plain" : "numbered");
        models.clear();
        const UsbPlace place{1, {2}};
        AppModel &m = add_model(model(0x6603, 0x1016, {0, 1}), place);
        // 513 bytes: report number 0, then 512 bytes of 0x5A.
        Bytes numbered_zero(513, 0x5A);
        numbered_zero[0] = 0;
        ASSERT_EQ(513, write_report(place, 1, numbered_zero));
        const Bytes update = update_report(layout);
        ASSERT_EQ(513, write_report(place, 1, update));

        ASSERT_TRUE(m.wait_reports(2, 2000));
        const std::vector<HidReport> r = m.reports();
        ASSERT_EQ(2u, r.size());
        // The backend strips a leading report number 0, so the model records 512 bytes. The update
        // report is expected to arrive whole, all 513 bytes.
        EXPECT_EQ(Bytes(numbered_zero.begin() + 1, numbered_zero.end()), r[0].data) << "report number 0 stays home";
        EXPECT_EQ(update, r[1].data) << "any other number goes out with the report";
        for (const HidReport &report : r) {
            EXPECT_EQ(1, report.interface);
            EXPECT_EQ(HidReport::interrupt_out, report.path);
        }
        ASSERT_TRUE(m.wait_upgrade_present(3000));
        // With comes_back_as left unset, the model returns at the same place as 0x33C3:0x6677.
        EXPECT_TRUE(wait_usb_at(usb, place, 0x33C3, 0x6677, 3000));
    }
}

TEST_F(Libusb, SetReportRequestsAreRecordedAndObeyed)
{
    const UsbPlace place{1, {2, 2}};
    AppModelConfig config = model(0x5548, 0x1008, {0, 1});
    config.comes_back_as = UsbIdentity::hid;
    AppModel &m = add_model(config, place);
    int rc;
    libusb_device_handle *h = claim(place, 0, &rc);
    ASSERT_NE(nullptr, h) << libusb_error_name(rc);
    Bytes update = update_report(UpdateLayout::numbered);
    // A feature report is not the device's: it stalls.
    EXPECT_EQ(LIBUSB_ERROR_PIPE, libusb_control_transfer(h, 0x21, 0x09, 0x0304, 0, update.data(), 513, 1000));
    // Output report (type 2) number 4 to interface 0.
    EXPECT_EQ(513, libusb_control_transfer(h, 0x21, 0x09, 0x0204, 0, update.data(), 513, 1000));
    // Released and closed before waiting, so the model's restart does not meet an open handle.
    libusb_release_interface(h, 0);
    libusb_close(h);

    ASSERT_TRUE(m.wait_reports(1, 2000));
    const std::vector<HidReport> r = m.reports();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(HidReport::set_report, r[0].path);
    EXPECT_EQ(0, r[0].interface);
    EXPECT_EQ(update, r[0].data);
    ASSERT_TRUE(m.wait_upgrade_present(3000));
    // comes_back_as hid makes it return as 0x33C3:0x8899.
    EXPECT_TRUE(wait_usb_at(usb, place, 0x33C3, 0x8899, 3000));
}

TEST_F(Libusb, AModelThatRefusesTheOpenCannotBeClaimed)
{
    AppModelConfig config = model(0x6603, 0x1016, {0, 1});
    config.fault = AppModelConfig::Fault::refuse_open;
    const UsbPlace place{1, {2}};
    AppModel &m = add_model(config, place);
    for (int interface : {0, 1}) {
        EXPECT_EQ(nullptr, hid_open_path(hid_path(place, interface).c_str()));
        int rc;
        // The open refusal reaches a raw libusb claim too, which fails with LIBUSB_ERROR_BUSY.
        EXPECT_EQ(nullptr, claim(place, interface, &rc));
        EXPECT_EQ(LIBUSB_ERROR_BUSY, rc);
    }
    EXPECT_TRUE(m.reports().empty());
}

TEST_F(Libusb, AStaleHandleFailsWithoutReachingTheUpgradeDevice)
{
    const UsbPlace place{1, {2}};
    AppModel &m = add_model(model(0x5548, 0x6670), place);
    // Read before the restart, so the new appearance can be shown to have another address.
    const int old_address = usb_at(usb, place).address;
    hid_device *h = hid_open_path(hid_path(place, 0).c_str());
    ASSERT_NE(nullptr, h);
    const Bytes update = update_report(UpdateLayout::plain);
    ASSERT_EQ(513, hid_write(h, update.data(), update.size()));
    ASSERT_TRUE(m.wait_upgrade_present(3000));
    ASSERT_TRUE(wait_usb_at(usb, place, 0x33C3, 0x6677, 3000));
    EXPECT_NE(old_address, usb_at(usb, place).address);

    // The handle from before the restart fails its write and sends nothing to the upgrade device.
    EXPECT_EQ(-1, hid_write(h, update.data(), update.size()));
    hid_close(h);
    EXPECT_EQ(1u, m.reports().size());
    EXPECT_EQ(0u, m.upgrade_front_end()->traffic().urbs);
}

// What a flashing tool ends with: the shell command reset to the upgrade device.
TEST_F(Libusb, AResetOfTheUpgradeDeviceBootsTheProductAgain)
{
    // With app_after_reset false, the reset takes the product off the bus for good.
    for (bool app_after_reset : {true, false}) {
        SCOPED_TRACE(app_after_reset ? "boots" : "stays off");
        models.clear();
        const UsbPlace place{1, {2}};
        AppModelConfig config = model(0x5548, 0x6670);
        config.app_after_reset = app_after_reset;
        AppModel &m = add_model(config, place);
        ASSERT_EQ(513, write_report(place, 0, update_report(UpdateLayout::plain)));
        ASSERT_TRUE(m.wait_upgrade_present(3000));
        reset_upgrade_device(place);

        if (!app_after_reset) {
            // For 500 ms nothing returns, and the place stays empty.
            EXPECT_FALSE(m.wait_app_mode(true, 500));
            EXPECT_EQ(0, usb_at(usb, place).vid);
            continue;
        }
        ASSERT_TRUE(m.wait_app_mode(true, 3000));
        EXPECT_TRUE(wait_usb_at(usb, place, 0x5548, 0x6670, 3000));
        // A second upgrade starts from a freshly booted upgrade device.
        ASSERT_EQ(513, write_report(place, 0, update_report(UpdateLayout::numbered)));
        ASSERT_TRUE(m.wait_upgrade_present(3000));
        EXPECT_EQ(2, m.restarts());
        // Each restart makes a new upgrade device. The first holds the one shell command, the
        // reset; the current one has received none.
        ASSERT_EQ(2u, m.upgrade_devices().size());
        EXPECT_EQ(1u, m.upgrade_devices()[0]->record().shell_commands.size());
        EXPECT_TRUE(m.upgrade_device().record().shell_commands.empty());
    }
}

// ------------------------------------------------------------------ coming back elsewhere

struct BackAtCase {
    const char *name;
    UsbPlace product, back_at;
};

void PrintTo(const BackAtCase &c, std::ostream *os)
{
    *os << c.name;
}

class BackAt : public Libusb, public ::testing::WithParamInterface<BackAtCase> {};

// A product on a USB 3 port whose SoC's upgrade device is USB 2 shows it on the companion
// bus, and behind some hubs at another port path.
TEST_P(BackAt, TheUpgradeDeviceAppearsWhereToldAndTheProductBootsAtItsOwnPlace)
{
    const BackAtCase &c = GetParam();
    AppModelConfig config = model(0x5548, 0x6670);
    config.back_at = c.back_at;
    AppModel &m = add_model(config, c.product);
    // The place it will return at is known before any restart.
    EXPECT_EQ(c.back_at.bus, m.upgrade_place().bus);
    EXPECT_EQ(c.back_at.ports, m.upgrade_place().ports);
    // The hubs on the way are on the bus before it restarts.
    if (c.back_at.ports.size() > 1) {
        const UsbPlace hub{c.back_at.bus, std::vector<int>(c.back_at.ports.begin(), c.back_at.ports.end() - 1)};
        EXPECT_EQ(0x0610, usb_at(usb, hub).pid) << "no hub at " << devsim::usb_place_text(hub);
    }

    ASSERT_EQ(513, write_report(c.product, 0, update_report(UpdateLayout::plain)));
    ASSERT_TRUE(m.wait_upgrade_present(3000));
    ASSERT_TRUE(wait_usb_at(usb, c.back_at, 0x33C3, 0x6677, 3000)) << "not at " << devsim::usb_place_text(c.back_at);
    // While the upgrade device is elsewhere, the product's own place is empty.
    EXPECT_EQ(0, usb_at(usb, c.product).vid) << "something at the product's place";
    EXPECT_TRUE(has_event(m.events(), "back at " + devsim::usb_place_text(c.back_at) + " as the upgrade device"));
    // inspect runs the lambda on the upgrade device and returns a copy of its event log.
    const std::vector<std::string> upgrade_events =
        m.upgrade_front_end()->inspect([](devsim::UpgradeDevice &d) { return d.record().events; });
    EXPECT_TRUE(has_event(upgrade_events, "usb: on the bus at " + devsim::usb_place_text(c.back_at)));

    // The reset is sent where the upgrade device is. The product boots at its own place, and
    // back_at becomes empty.
    reset_upgrade_device(c.back_at);
    ASSERT_TRUE(m.wait_app_mode(true, 3000));
    EXPECT_TRUE(wait_usb_at(usb, c.product, 0x5548, 0x6670, 3000));
    EXPECT_EQ(0, usb_at(usb, c.back_at).vid) << "the upgrade device stayed";
}

INSTANTIATE_TEST_SUITE_P(
    Places, BackAt,
    ::testing::Values(BackAtCase{"CompanionBusSamePorts", {2, {1, 3}}, {1, {1, 3}}},
                      BackAtCase{"SameBusBehindMoreHubs", {1, {2}}, {1, {5, 1, 3}}},
                      BackAtCase{"CompanionBusOtherPath", {3, {2}}, {4, {1, 4, 2}}}),
    [](const ::testing::TestParamInfo<BackAtCase> &i) { return std::string(i.param.name); });

// For the refusal a host makes when it cannot tell which upgrade device is its product's.
TEST_F(Libusb, ProductsThatRestartTogetherBringTwoUpgradeDevicesOnOneReport)
{
    // The second product comes back on bus 2; the bystander must be untouched whichever product
    // gets the report.
    const UsbPlace first_place{1, {2}}, second_place{1, {3}}, second_back{2, {3}}, bystander_place{1, {4}};
    for (const bool report_to_first : {true, false}) {
        SCOPED_TRACE(report_to_first ? "report to the first" : "report to the second");
        models.clear();
        AppModel &first = add_model(model(0x5548, 0x6670), first_place);
        AppModelConfig config = model(0x6603, 0x1008);
        config.back_at = second_back;
        AppModel &second = add_model(config, second_place);
        AppModel &bystander = add_model(model(0x0300, 0x1010), bystander_place);
        // Linked so that a report to either one restarts both.
        first.restart_together_with(second);

        AppModel &told = report_to_first ? first : second;
        AppModel &other = report_to_first ? second : first;
        // Only the model told receives the report. The other restarts without one and logs the
        // place of the product that was told.
        ASSERT_EQ(513, write_report(told.place(), 0, update_report(UpdateLayout::plain)));
        EXPECT_TRUE(wait_usb_at(usb, first_place, 0x33C3, 0x6677, 3000));
        EXPECT_TRUE(wait_usb_at(usb, second_back, 0x33C3, 0x6677, 3000));
        EXPECT_EQ(1, first.restarts());
        EXPECT_EQ(1, second.restarts());
        EXPECT_TRUE(other.reports().empty());
        EXPECT_TRUE(has_event(other.events(), "restarting with the product at " + devsim::usb_place_text(told.place())));
        EXPECT_TRUE(bystander.in_app_mode());
        EXPECT_EQ(0, bystander.restarts());
        EXPECT_EQ(0x1010, usb_at(usb, bystander_place).pid);
    }
}

TEST_F(Libusb, PluggedInWhileItsUpgradeDeviceIsOffTheBusTheProductBoots)
{
    const UsbPlace place{1, {2}};
    AppModelConfig config = model(0x5548, 0x6670);
    // A get-hwinfo command to the upgrade device makes it vanish, and it comes back 300 ms later.
    ASSERT_TRUE(devsim::parse_trigger("hwinfo", &config.upgrade.faults.vanish));
    config.upgrade.faults.vanish_return_ms = 300;
    AppModel &m = add_model(config, place);
    ASSERT_EQ(513, write_report(place, 0, update_report(UpdateLayout::plain)));
    ASSERT_TRUE(m.wait_upgrade_present(3000));
    rawusb::Host host(usb);
    ASSERT_TRUE(host.open(0x6677, place.bus, place.ports));
    EXPECT_NE(0, host.out(rawusb::header(devsim::kCmdGetHwinfo, 0)).rc) << "it vanishes, back in 300 ms";
    host.close();
    // The test waits until the upgrade device is off the bus before plugging the product.
    ASSERT_TRUE(m.upgrade_front_end()->wait_present(false, 3000));

    // Plugged in during that gap, the product boots. Its upgrade device's pending return is
    // cancelled, which waiting 600 ms, twice the 300 ms delay, shows.
    m.plug();
    EXPECT_TRUE(m.in_app_mode());
    EXPECT_FALSE(m.upgrade_front_end()->wait_present(true, 600)) << "its return is void";
    EXPECT_EQ(0x6670, usb_at(usb, place).pid);
}

// A host's URB whose setup packet announces more data than its buffer holds.
TEST_F(Libusb, AControlRequestLongerThanItsBufferIsRefused)
{
    const UsbPlace place{1, {2}};
    AppModel &m = add_model(model(0x5548, 0x6670), place);
    char node[32];
    // Bus 1 and address 5 give /dev/bus/usb/001/005.
    snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", place.bus, usb_at(usb, place).address);
    const int fd = open(node, O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << node;
    // Zero-initialised: interface 0 with no flags, detaching usbhid and claiming it in one call.
    struct usbdevfs_disconnect_claim claim {}; // interface 0, away from usbhid
    ASSERT_EQ(0, ioctl(fd, USBDEVFS_DISCONNECT_CLAIM, &claim)) << strerror(errno);
    Bytes buffer = update_report(UpdateLayout::plain);
    // wValue 0x0200 is output report 0. wLength is little-endian 0x01, 0x02, which is 0x0201 = 513
    // bytes.
    const uint8_t setup[8] = {0x21, 0x09, 0x00, 0x02, 0, 0, 0x01, 0x02}; // SET_REPORT, 513 bytes
    // Setup packet then data: 8 + 513 = 521 bytes.
    buffer.insert(buffer.begin(), setup, setup + 8);
    struct usbdevfs_urb urb {};
    urb.type = USBDEVFS_URB_TYPE_CONTROL;
    urb.buffer = buffer.data();
    // 24 bytes against 8 + 513 announced: the submit must fail with EINVAL.
    urb.buffer_length = 8 + 16; // far less than announced
    EXPECT_EQ(-1, ioctl(fd, USBDEVFS_SUBMITURB, &urb));
    EXPECT_EQ(EINVAL, errno);
    // With the full 521 bytes the same request is accepted.
    urb.buffer_length = int(buffer.size());
    ASSERT_EQ(0, ioctl(fd, USBDEVFS_SUBMITURB, &urb)) << "the whole request goes";
    close(fd);
    ASSERT_TRUE(m.wait_reports(1, 2000));
    // Exactly one report: the refused submit recorded nothing.
    EXPECT_EQ(1u, m.reports().size());
}

// Every appearance takes an address; they wrap at 127 like the kernel's and libusb keeps
// finding the device.
TEST_F(Libusb, AddressesWrapAndTheDeviceStaysReachable)
{
    const UsbPlace place{1, {2}};
    AppModel &m = add_model(model(0x5548, 0x6670), place);
    // 140 appearances exceed 127, so at least one wrap must occur; a drop below the previous
    // address counts as a wrap.
    int highest = 0, wraps = 0, last = usb_at(usb, place).address;
    for (int i = 0; i < 140; i++) {
        m.unplug();
        m.plug();
        const int address = usb_at(usb, place).address;
        ASSERT_GT(address, 0) << "appearance " << i;
        highest = std::max(highest, address);
        wraps += address < last;
        last = address;
    }
    EXPECT_LE(highest, 127);
    EXPECT_GE(wraps, 1);
    // After wrapping, the device still takes an update report and restarts.
    ASSERT_EQ(513, write_report(place, 0, update_report(UpdateLayout::plain)));
    EXPECT_TRUE(m.wait_upgrade_present(3000));
}

// A wrapped address goes to a device at another port path than the one that had it before.
TEST_F(Libusb, WrappedAddressesServeOtherPortPaths)
{
    // Models are added at ports 3.1 to 3.7 in turn, each unplugged after it appears. From i = 7
    // on, each reuses a port path freed earlier, so addresses keep cycling across different paths.
    for (int i = 0; i < 140; i++) {
        const UsbPlace place{1, {3, 1 + i % 7}};
        AppModel &m = add_model(model(0x5548, 0x6670), place);
        ASSERT_GT(usb_at(usb, place).address, 0) << "appearance " << i;
        m.unplug();
    }
}

} // namespace
