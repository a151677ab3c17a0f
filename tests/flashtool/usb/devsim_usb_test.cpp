// The simulated upgrade device on the emulated bus, driven by raw libusb transfers in this
// process (the umockdev preload is linked in).
#include "raw_usb_host.h"
#include "usb_front_end.h"

#include "imgpack.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

using namespace devsim;
using rawusb::Reply;

namespace devsim {
// Lives in namespace devsim so GoogleTest finds it by argument lookup when it prints a UsbIdentity
// parameter.
void PrintTo(UsbIdentity id, std::ostream *os)
{
    *os << (id == UsbIdentity::bulk ? "bulk" : "hid");
}
} // namespace devsim

namespace {

// The preload sleeps after every forwarded ioctl: keep the timer slack small.
const int kTimerSlack = prctl(PR_SET_TIMERSLACK, 1UL);

uint16_t product_of(UsbIdentity id)
{
    // The identity picks which product ID the emulated device shows on the bus.
    return id == UsbIdentity::bulk ? kUsbProductBulk : kUsbProductHid;
}

Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    // i*7 alone repeats every 256 bytes, so any two 512-byte blocks would be equal. The i>>9 term
    // adds 1 for each 512 bytes, so a block stored at the wrong offset no longer matches.
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(i * 7 + seed + (i >> 9));
    return b;
}

// Records as the packer writes them, one per component.
std::vector<Bytes> records_for(const std::vector<imgpack::Component> &components)
{
    // The records are cut out of a real packed image, starting at offset 2048 with 512 bytes per
    // component in component order, so the device sees what the packer writes.
    const Bytes image = imgpack::build(imgpack::Header(), components);
    std::vector<Bytes> records;
    for (size_t i = 0; i < components.size(); i++) {
        const auto at = image.begin() + 2048 + ptrdiff_t(512 * i);
        records.emplace_back(at, at + 512);
    }
    return records;
}

// Every component shares the same partition name and load address; only name, attribute and data
// vary.
imgpack::Component component(const std::string &name, const std::string &attr, Bytes data)
{
    imgpack::Component c;
    c.name = name;
    c.partition = "part";
    c.attr = attr;
    c.ram = 0x80000000;
    c.data = std::move(data);
    return c;
}

bool contains_error(const DeviceRecord &r, const std::string &text)
{
    for (const std::string &e : r.errors)
        if (e.find(text) != std::string::npos)
            return true;
    return false;
}

class DevsimUsb : public ::testing::Test {
protected:
    // The emulated bus needs the testbed directory from the environment, and without it each test
    // stops here.
    void SetUp() override { ASSERT_NE(nullptr, getenv("UMOCKDEV_DIR")) << "no testbed"; }

    void TearDown() override
    {
        // The host handle is released before its libusb context, and the front end before the
        // device it refers to.
        host.reset();
        if (ctx)
            libusb_exit(ctx); // before the device goes away
        ctx = nullptr;
        front.reset();
        device.reset();
    }

    // Order matters: the device, then its front end on bus and place, then plugging in, and only
    // then libusb and the host, which opens by product, bus and port path.
    void start(DeviceConfig dc = DeviceConfig(), UsbFrontEndConfig uc = UsbFrontEndConfig())
    {
        device = std::make_unique<UpgradeDevice>(dc);
        front = std::make_unique<UsbFrontEnd>(bus, *device, place, uc);
        front->plug();
        ASSERT_EQ(0, libusb_init(&ctx));
        host = std::make_unique<rawusb::Host>(ctx);
        ASSERT_TRUE(host->open(product_of(uc.identity), place.bus, place.ports));
    }

    // The record is read through the front end, which runs the lambda against the device for it.
    DeviceRecord record()
    {
        return front->inspect([](UpgradeDevice &d) { return d.record(); });
    }

    // The status wrapper answers the wrapper it belongs to.
    static void expect_status(const Reply &r, uint8_t status)
    {
        ASSERT_EQ(0, r.rc) << libusb_error_name(r.rc);
        ASSERT_EQ(kCswSize, r.csw.size());
        EXPECT_EQ(kCswSignature, get_le32(r.csw.data()));
        // The status must carry the tag of the command wrapper it answers; byte 12 is the status.
        EXPECT_EQ(r.tag, get_le32(r.csw.data() + 4));
        EXPECT_EQ(status, r.csw[12]);
    }

    // Sends the packets (the first is the header) and reads the 16-byte response.
    Bytes command(const std::vector<Bytes> &packets)
    {
        for (const Bytes &p : packets) {
            const Reply r = host->out(p);
            // Any failed transfer returns an empty buffer, which callers check as a wrong size.
            if (r.rc)
                return Bytes();
        }
        const Reply resp = host->in(kHeaderSize);
        return resp.rc ? Bytes() : resp.data;
    }

    // A response with status 0 and `length` data bytes, then those bytes.
    Bytes query(uint8_t code, const std::vector<Bytes> &args, uint32_t length)
    {
        // The header announces the total size of the arguments, e.g. 4 for the single 4-byte
        // length passed to kCmdGetLogData.
        uint32_t dl = 0;
        for (const Bytes &a : args)
            dl += uint32_t(a.size());
        std::vector<Bytes> packets{rawusb::header(code, dl)};
        packets.insert(packets.end(), args.begin(), args.end());
        const Bytes resp = command(packets);
        EXPECT_EQ(kHeaderSize, resp.size());
        // Byte 7 of the response is its status and bytes 8 to 11 hold the data length; a bad
        // status or an unexpected length returns empty before any data is read.
        if (resp.size() != kHeaderSize || resp[7] != 0 || get_le32(resp.data() + 8) != length)
            return Bytes();
        // The data phase has its own status wrapper, which must pass.
        const Reply data = host->in(length);
        expect_status(data, kCswPassed);
        return data.data;
    }

    // Record, block size, data in pieces of the block size (filler zero), response status.
    int send_component(const Bytes &record, const Bytes &data, size_t packet_size = 2048)
    {
        // The 512-byte record goes first; without it the data phase is refused.
        const Bytes resp = command({rawusb::header(kCmdSetFwcMeta, 512), record});
        if (resp.size() != kHeaderSize || resp[7] != 0)
            return -1;
        // The device's block size decides the padding, e.g. 1000 bytes with 512-byte blocks become
        // 1024, and 0 bytes stay 0.
        const Bytes blk = query(kCmdGetBlockSize, {}, 4);
        if (blk.size() != 4)
            return -1;
        const uint32_t block = get_le32(blk.data());
        Bytes padded = data;
        padded.resize((data.size() + block - 1) / block * block, 0);
        return send_data_phase(uint32_t(data.size()), padded, packet_size);
    }

    // The start header announces the unpadded length, e.g. 1000, while 1024 padded bytes follow in
    // pieces of packet_size, with the last piece shorter when needed.
    int send_data_phase(uint32_t announced, const Bytes &padded, size_t packet_size = 2048)
    {
        if (host->out(rawusb::header(kCmdFwcDataStart, announced)).rc)
            return -1;
        for (size_t at = 0; at < padded.size(); at += packet_size) {
            const size_t n = std::min(packet_size, padded.size() - at);
            if (host->out(Bytes(padded.begin() + ptrdiff_t(at), padded.begin() + ptrdiff_t(at + n))).rc)
                return -1;
        }
        const Reply resp = host->in(kHeaderSize);
        // last_rc keeps the transfer error, so a caller can tell a device that stopped answering
        // (-1 with an I/O error) from a refusal (a nonzero status byte).
        last_rc = resp.rc;
        return resp.rc ? -1 : resp.data[7];
    }

    // Waits (bounded) for the device's next appearance on the bus and in libusb's list at
    // the place; its address or 0.
    int wait_back(uint16_t pid, int timeout_ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // A change in the appearance count is what marks a return, so a device that never left
        // does not count.
        const int before = front->appearances();
        while (front->appearances() == before || !front->present()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The same deadline covers libusb listing the device at the place.
        return wait_listed(pid, deadline);
    }

    // Waits (bounded) until a device with pid is listed at the place; its address or 0.
    int wait_listed(uint16_t pid, std::chrono::steady_clock::time_point deadline)
    {
        // do-while checks at least once, even if the deadline has already passed.
        do {
            libusb_device **list = nullptr;
            if (libusb_get_device_list(ctx, &list) >= 0) {
                libusb_device *d = rawusb::find_at(list, place.bus, place.ports);
                libusb_device_descriptor desc{};
                if (d)
                    libusb_get_device_descriptor(d, &desc);
                // A device at the place with another product ID counts as absent and yields 0.
                const int address = d && desc.idProduct == pid ? libusb_get_device_address(d) : 0;
                // The list and the references it holds are released before the next poll.
                libusb_free_device_list(list, 1);
                if (address)
                    return address;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        return 0;
    }

    UsbBus bus; // first: outlives everything on it
    // The bus number and port path where the device is plugged; tests set it before start.
    UsbPlace place;
    std::unique_ptr<UpgradeDevice> device;
    std::unique_ptr<UsbFrontEnd> front;
    libusb_context *ctx = nullptr;
    std::unique_ptr<rawusb::Host> host;
    // The libusb error from the last data-phase response read.
    int last_rc = 0;
};

// ------------------------------------------------------------------ identities and framing

class Identity : public DevsimUsb, public ::testing::WithParamInterface<UsbIdentity> {};

TEST_P(Identity, DescriptorsAndHardwareInformation)
{
    UsbFrontEndConfig uc;
    uc.identity = GetParam();
    // The device must report exactly this port path through libusb.
    place.ports = {2, 5};
    start(DeviceConfig(), uc);
    const bool hid = GetParam() == UsbIdentity::hid;

    libusb_device *dev = libusb_get_device(host->handle());
    libusb_device_descriptor dd;
    ASSERT_EQ(0, libusb_get_device_descriptor(dev, &dd));
    EXPECT_EQ(0x33C3, dd.idVendor);
    EXPECT_EQ(product_of(GetParam()), dd.idProduct);
    EXPECT_EQ(std::vector<int>({2, 5}), rawusb::port_path(dev));
    libusb_config_descriptor *cfg = nullptr;
    ASSERT_EQ(0, libusb_get_active_config_descriptor(dev, &cfg));
    const libusb_interface_descriptor &alt = cfg->interface[0].altsetting[0];
    // HID uses interface class 3 with interrupt endpoints of 1024 bytes; bulk uses class 0xFF with
    // 512-byte bulk endpoints.
    EXPECT_EQ(hid ? 3 : 0xFF, alt.bInterfaceClass);
    ASSERT_EQ(2, alt.bNumEndpoints);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(hid ? LIBUSB_TRANSFER_TYPE_INTERRUPT : LIBUSB_TRANSFER_TYPE_BULK, alt.endpoint[i].bmAttributes & 3);
        EXPECT_EQ(hid ? 1024 : 512, alt.endpoint[i].wMaxPacketSize);
    }
    libusb_free_config_descriptor(cfg);

    // Byte 40 of the hardware information is the boot stage.
    const Bytes info = query(kCmdGetHwinfo, {}, kHwinfoSize);
    ASSERT_EQ(kHwinfoSize, info.size());
    EXPECT_EQ(0, memcmp(info.data(), "HWINFO", 6));
    EXPECT_EQ(0, info[40]); // Boot ROM

    const Bytes log_size = query(kCmdGetLogSize, {}, 4);
    ASSERT_EQ(4u, log_size.size());
    // The log size comes first and is passed back as both the argument and the expected length of
    // the log data.
    const Bytes log = query(kCmdGetLogData, {rawusb::le32(get_le32(log_size.data()))}, get_le32(log_size.data()));
    EXPECT_NE(std::string::npos, std::string(log.begin(), log.end()).find("hwinfo stage 0"));

    // A whole session with no protocol errors and no missing command tags.
    const DeviceRecord r = record();
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    EXPECT_EQ(0u, r.tag_gaps);
}

TEST_F(DevsimUsb, HidPacketsTravelInWhole1024ByteFrames)
{
    UsbFrontEndConfig uc;
    uc.identity = UsbIdentity::hid;
    start(DeviceConfig(), uc);
    ASSERT_EQ(0, host->out(rawusb::header(kCmdGetHwinfo, 0)).rc);
    // A wrapper asking the device for the 16-byte response.
    ASSERT_EQ(0, host->send_raw(host->wrapper(kHeaderSize, false)));
    Bytes frame(2048);
    int done = 0;
    // The buffer is twice a frame, so a device that sent more than one frame's worth would show
    // it.
    ASSERT_EQ(0, libusb_interrupt_transfer(host->handle(), 0x81, frame.data(), 2048, &done, 2000));
    ASSERT_EQ(1024, done) << "one packet, one whole frame";
    EXPECT_EQ(kHeaderMagic, get_le32(frame.data()));
    // Everything after the 16-byte response up to 1024 is filler.
    EXPECT_EQ(Bytes(1024 - kHeaderSize, kHidFiller), Bytes(frame.begin() + kHeaderSize, frame.begin() + 1024));

    // A frame that is not 1024 bytes is the host's fault.
    Bytes shortframe = host->wrapper(0, true);
    // A 31-byte wrapper sent on the interrupt endpoint breaks the whole-frame rule, and the device
    // records it.
    ASSERT_EQ(0, libusb_interrupt_transfer(host->handle(), 0x01, shortframe.data(), int(shortframe.size()), &done, 2000));
    EXPECT_TRUE(contains_error(record(), "interrupt OUT transfer of 31 bytes"));
}

INSTANTIATE_TEST_SUITE_P(Both, Identity, ::testing::Values(UsbIdentity::bulk, UsbIdentity::hid),
                         [](const ::testing::TestParamInfo<UsbIdentity> &i) {
                             return std::string(i.param == UsbIdentity::bulk ? "Bulk" : "Hid");
                         });

// ------------------------------------------------------------------ wrapper checks

TEST_F(DevsimUsb, MalformedCommandWrappersAreRefusedAndTheDeviceGoesOn)
{
    start();
    struct Case {
        const char *what;
        void (*spoil)(Bytes &);
        const char *error;
    };
    // Each case spoils one part of an otherwise valid wrapper and names the text the device must
    // record for it.
    const Case cases[] = {
        {"signature", [](Bytes &w) { w[0] ^= 1; }, "signature"},
        {"flags", [](Bytes &w) { w[12] = 0x40; }, "flags"},
        {"lun", [](Bytes &w) { w[13] = 1; }, "LUN"},
        {"block length", [](Bytes &w) { w[14] = 16; }, "block length"},
        {"operation", [](Bytes &w) { w[15] = kCbwOpFromDevice; }, "operation"},
        {"block bytes", [](Bytes &w) { w[20] = 9; }, "bytes 1-15"},
        {"too long data", [](Bytes &w) { put_le32(w.data() + 8, 65537); }, "above"},
        {"short wrapper", [](Bytes &w) { w.pop_back(); }, "of 30 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes w = host->wrapper(0, true);
        // The tag is read before spoiling, and every spoiled wrapper must still be answered with
        // that tag.
        const uint32_t tag = get_le32(w.data() + 4);
        c.spoil(w);
        ASSERT_EQ(0, host->send_raw(w));
        Bytes csw;
        ASSERT_EQ(0, host->recv_raw(kCswSize, &csw));
        ASSERT_EQ(kCswSize, csw.size());
        EXPECT_EQ(tag, get_le32(csw.data() + 4));
        // Each bad wrapper is answered with a phase error rather than being ignored.
        EXPECT_EQ(kCswPhaseError, csw[12]);
        EXPECT_TRUE(contains_error(record(), c.error));
    }
    // After all the bad wrappers, a normal query still works.
    EXPECT_EQ(kHwinfoSize, query(kCmdGetHwinfo, {}, kHwinfoSize).size());
}

struct PacketLimitCase {
    uint8_t stage;
    uint32_t length;
    bool refused;
};

void PrintTo(const PacketLimitCase &c, std::ostream *os)
{
    *os << "stage " << int(c.stage) << ", " << c.length << " bytes";
}

class PacketLimit : public DevsimUsb, public ::testing::WithParamInterface<PacketLimitCase> {};

// The Boot ROM buffers 2 KiB per packet; the bootloader takes 64 KiB. A host that sends
// the Boot ROM more must be caught here, not pass unseen.
TEST_P(PacketLimit, BootRomTakesPacketsOfAtMost2KiB)
{
    const PacketLimitCase &c = GetParam();
    DeviceConfig config;
    config.stage = c.stage;
    start(config);
    // Stage 0 must refuse the length in the wrapper itself, so its data is sent only when no
    // refusal is expected.
    ASSERT_EQ(0, host->send_raw(host->wrapper(c.length, true)));
    if (!c.refused) {
        ASSERT_EQ(0, host->send_raw(Bytes(c.length, 0)));
    }
    Bytes csw;
    ASSERT_EQ(0, host->recv_raw(kCswSize, &csw));
    ASSERT_EQ(kCswSize, csw.size());
    // The phase error and the recorded message go together: both appear for stage 0, and neither
    // for stage 1.
    EXPECT_EQ(c.refused, csw[12] == kCswPhaseError);
    EXPECT_EQ(c.refused,
              contains_error(record(), "command wrapper data length " + std::to_string(c.length) + " above 2048"));
}

INSTANTIATE_TEST_SUITE_P(Stages, PacketLimit,
                         ::testing::Values(PacketLimitCase{0, 2049, true}, PacketLimitCase{0, 65536, true},
                                           PacketLimitCase{1, 2049, false}, PacketLimitCase{1, 65536, false}),
                         [](const ::testing::TestParamInfo<PacketLimitCase> &i) {
                             return std::string(i.param.stage ? "Bootloader" : "BootRom") +
                                    std::to_string(i.param.length);
                         });

TEST_F(DevsimUsb, MalformedCommandHeadersAreRejected)
{
    start();
    struct Case {
        const char *what;
        std::vector<Bytes> packets;
        const char *error;
    };
    // Copies a valid header with one byte overwritten, to hit exactly one check.
    auto spoiled = [](uint8_t code, uint32_t len, size_t at, uint8_t value) {
        Bytes h = rawusb::header(code, len);
        h[at] = value;
        return h;
    };
    // Each case, valid apart from one field, names the error the device must record; arguments
    // split must arrive as one packet, and the shell length argument must match the text.
    const std::vector<Case> cases = {
        {"magic", {spoiled(kCmdGetHwinfo, 0, 3, 0x44)}, "magic"},
        {"protocol", {spoiled(kCmdGetHwinfo, 0, 4, 2)}, "protocol"},
        {"version", {spoiled(kCmdGetHwinfo, 0, 5, 0)}, "version"},
        {"reserved", {spoiled(kCmdGetHwinfo, 0, 7, 1)}, "reserved"},
        {"checksum", {spoiled(kCmdGetHwinfo, 0, 12, 0)}, "checksum"},
        {"unknown command", {rawusb::header(0x07, 0)}, "unknown command"},
        {"length of a query", {rawusb::header(kCmdGetHwinfo, 4), rawusb::le32(0)}, "data length 4"},
        {"short record", {rawusb::header(kCmdSetFwcMeta, 511), Bytes(511)}, "data length 511"},
        {"arguments split", {rawusb::header(kCmdReadMemory, 8), rawusb::le32(0x1000), rawusb::le32(4)},
         "packets of 4 4"},
        {"shell length", {rawusb::header(kCmdShell, 9), rawusb::le32(4), Bytes{'r', 'e', 's', 'e', 't'}},
         "announced as 4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes resp = command(c.packets);
        ASSERT_EQ(kHeaderSize, resp.size());
        // Byte 7 is the status and must be nonzero; bytes 8 to 11 must promise no data.
        EXPECT_NE(0, resp[7]) << "status";
        EXPECT_EQ(0u, get_le32(resp.data() + 8));
        EXPECT_TRUE(contains_error(record(), c.error));
        EXPECT_EQ(kHwinfoSize, query(kCmdGetHwinfo, {}, kHwinfoSize).size()) << "the next command works";
    }
    // A header must be one 16-byte packet.
    Bytes longer = rawusb::header(kCmdGetHwinfo, 0);
    // One byte more than a header, in a single packet.
    longer.push_back(0);
    const Bytes resp = command({longer});
    ASSERT_EQ(kHeaderSize, resp.size());
    EXPECT_NE(0, resp[7]);
    EXPECT_TRUE(contains_error(record(), "command header of 17 bytes"));
}

// ------------------------------------------------------------------ components

struct ComponentCase {
    const char *name;
    UsbIdentity identity;
    size_t size;
    size_t packet;
};

void PrintTo(const ComponentCase &c, std::ostream *os)
{
    *os << c.name;
}

class Components : public DevsimUsb, public ::testing::WithParamInterface<ComponentCase> {};

// Sends one component, checks the device's CRC32 and its burn and run results, and checks that the
// stored bytes equal the unpadded data.
TEST_P(Components, AreBurnedExactlyAsSent)
{
    const ComponentCase &c = GetParam();
    UsbFrontEndConfig uc;
    uc.identity = c.identity;
    start(DeviceConfig(), uc);
    const Bytes data = pattern(c.size, 3);
    const auto records = records_for({component("image.target.os", "", data)});
    // packet sets the size of the data pieces; with 512, a 3000-byte component padded to 3072 goes
    // out as six packets.
    ASSERT_EQ(0, send_component(records[0], data, c.packet));

    const Bytes crc = query(kCmdGetFwcCrc, {}, 4);
    ASSERT_EQ(4u, crc.size());
    EXPECT_EQ(imgpack::crc32(data.data(), data.size()), get_le32(crc.data()));
    const Bytes burn = query(kCmdGetBurnResult, {}, 4);
    ASSERT_EQ(4u, burn.size());
    EXPECT_EQ(0u, get_le32(burn.data()));
    const Bytes run = query(kCmdGetRunResult, {}, 4);
    ASSERT_EQ(4u, run.size());
    EXPECT_EQ(0u, get_le32(run.data()));

    const DeviceRecord r = record();
    ASSERT_EQ(1u, r.flash.count("image.target.os"));
    EXPECT_EQ(data, r.flash.at("image.target.os"));
    ASSERT_EQ(1u, r.components.size());
    // The device counts padded bytes received: 1000 becomes 1024, and 0 stays 0.
    EXPECT_EQ((c.size + 511) / 512 * 512, r.components[0].received);
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
}

INSTANTIATE_TEST_SUITE_P(Sizes, Components,
                         ::testing::Values(ComponentCase{"LastPiecePadded", UsbIdentity::bulk, 1000, 2048},
                                           ComponentCase{"WholeBlocks", UsbIdentity::bulk, 4096, 2048},
                                           ComponentCase{"SmallPackets", UsbIdentity::bulk, 3000, 512},
                                           ComponentCase{"Empty", UsbIdentity::bulk, 0, 2048},
                                           ComponentCase{"HidFrames", UsbIdentity::hid, 5000, 2048}),
                         [](const ::testing::TestParamInfo<ComponentCase> &i) { return std::string(i.param.name); });

TEST_F(DevsimUsb, DataPhaseViolationsFailAndBurnNothing)
{
    start();
    const Bytes data = pattern(1000, 5);
    const auto records = records_for({component("image.target.data", "", data)});
    Bytes padded = data;
    // 1000 bytes padded to two 512-byte blocks.
    padded.resize(1024, 0);

    // Data without a record before it.
    EXPECT_NE(0, send_data_phase(1000, padded));
    EXPECT_TRUE(contains_error(record(), "without a component record"));

    struct Case {
        const char *what;
        uint32_t announced;
        Bytes sent;
        const char *error;
    };
    Bytes dirty = padded;
    // Byte 1010 lies in the filler after the 1000 data bytes.
    dirty[1010] = 1;
    Bytes longer = padded;
    // Three blocks where the record allows two.
    longer.resize(1536, 0);
    const Case cases[] = {
        {"filler not zero", 1000, dirty, "filler byte 1010"},
        {"a block short", 1000, Bytes(padded.begin(), padded.begin() + 512), "512 of 1024 bytes"},
        {"a block too many", 1000, longer, "beyond its 1024 padded bytes"},
        {"length unlike the record", 999, padded, "announces 999 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh record precedes each case, so each failure comes from its data phase alone.
        ASSERT_EQ(0, command({rawusb::header(kCmdSetFwcMeta, 512), records[0]})[7]);
        EXPECT_NE(0, send_data_phase(c.announced, c.sent));
        EXPECT_TRUE(contains_error(record(), c.error));
    }
    // No failed case may leave anything in flash.
    EXPECT_TRUE(record().flash.empty());
}

TEST_F(DevsimUsb, WrongCheckValueIsReportedAndNotBurned)
{
    start();
    const Bytes data = pattern(700, 1);
    Bytes rec = records_for({component("image.target.env", "", data)})[0];
    // One bit of the CRC in the record is flipped, so the data cannot match it.
    put_le32(rec.data() + kFwcCrcOffset, get_le32(rec.data() + kFwcCrcOffset) ^ 0x10);
    // The data phase itself still succeeds; the mismatch shows up in the queries that follow.
    ASSERT_EQ(0, send_component(rec, data));

    // The CRC query answers with a nonzero status.
    const Bytes resp = command({rawusb::header(kCmdGetFwcCrc, 0)});
    ASSERT_EQ(kHeaderSize, resp.size());
    EXPECT_NE(0, resp[7]);
    // Even with a failed status, the four bytes of the value follow and are read without the query
    // helper.
    const Bytes value = host->in(4).data;
    ASSERT_EQ(4u, value.size());
    EXPECT_EQ(imgpack::crc32(data.data(), data.size()), get_le32(value.data()));
    const Bytes burn = query(kCmdGetBurnResult, {}, 4);
    ASSERT_EQ(4u, burn.size());
    // A nonzero burn result, and flash left empty.
    EXPECT_NE(0u, get_le32(burn.data()));
    EXPECT_TRUE(record().flash.empty());
}

// ------------------------------------------------------------------ stage switch

struct RestartCase {
    const char *name;
    RunOrder order;
    UsbIdentity before, after;
};

void PrintTo(const RestartCase &c, std::ostream *os)
{
    *os << c.name;
}

class Restart : public DevsimUsb, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(Restart, ExecutableComponentReenumeratesAtTheSamePortPath)
{
    const RestartCase &c = GetParam();
    DeviceConfig dc;
    dc.run_order = c.order;
    // The bootloader reports this block size, so the test can tell which stage answers after the
    // restart.
    dc.loader_block_size = 8192;
    dc.restart_ms = 50;
    UsbFrontEndConfig uc;
    uc.identity = c.before;
    uc.identity_after_restart = c.after;
    // The device must come back at this same place.
    place = UsbPlace{1, {1, 4}};
    start(dc, uc);
    const int old_address = front->devnum();

    const Bytes spl = pattern(3000, 9);
    const auto records = records_for({component("image.target.spl", "autorun", spl)});
    const int status = send_component(records[0], spl);
    // jump_first starts the component before answering, so reading the data-phase response fails
    // with an I/O error.
    if (c.order == RunOrder::jump_first) {
        EXPECT_EQ(-1, status);
        EXPECT_EQ(LIBUSB_ERROR_IO, last_rc) << "the device starts the component instead of answering";
    } else {
        EXPECT_EQ(0, status);
        // answer_first answers, then leaves, so the next command fails either as an I/O error or
        // as a vanished device.
        const Reply next = host->out(rawusb::header(kCmdGetHwinfo, 0));
        EXPECT_TRUE(next.rc == LIBUSB_ERROR_IO || next.rc == LIBUSB_ERROR_NO_DEVICE) << libusb_error_name(next.rc);
    }
    // The old handle refers to the device that left and is closed before waiting.
    host->close();

    const int address = wait_back(product_of(c.after), 5000);
    ASSERT_NE(0, address) << "not back at 1:1-4";
    // Coming back is a new enumeration, so the address must change.
    EXPECT_NE(old_address, address);
    ASSERT_TRUE(host->open(product_of(c.after), place.bus, place.ports));
    const Bytes info = query(kCmdGetHwinfo, {}, kHwinfoSize);
    ASSERT_EQ(kHwinfoSize, info.size());
    // Stage 1 after the restart.
    EXPECT_EQ(1, info[40]);
    const Bytes blk = query(kCmdGetBlockSize, {}, 4);
    ASSERT_EQ(4u, blk.size());
    EXPECT_EQ(8192u, get_le32(blk.data()));

    const DeviceRecord r = record();
    // The device went through stage 0 and then stage 1, and loaded the component exactly as it was
    // sent.
    EXPECT_EQ(std::vector<uint8_t>({0, 1}), r.stages);
    ASSERT_EQ(1u, r.loaded.count("image.target.spl"));
    EXPECT_EQ(spl, r.loaded.at("image.target.spl"));
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
}

INSTANTIATE_TEST_SUITE_P(
    Orders, Restart,
    ::testing::Values(RestartCase{"JumpFirstSameIdentity", RunOrder::jump_first, UsbIdentity::bulk, UsbIdentity::bulk},
                      RestartCase{"JumpFirstBecomesHid", RunOrder::jump_first, UsbIdentity::bulk, UsbIdentity::hid},
                      RestartCase{"AnswerFirstFromHid", RunOrder::answer_first, UsbIdentity::hid, UsbIdentity::bulk}),
    [](const ::testing::TestParamInfo<RestartCase> &i) { return std::string(i.param.name); });

// ------------------------------------------------------------------ faults

TEST_F(DevsimUsb, VanishingForGoodAndComingBack)
{
    // -1 means the device never returns; 30 means it returns after 30 ms.
    for (int back_ms : {-1, 30}) {
        SCOPED_TRACE(back_ms);
        // The device from the last round is torn down before the next one starts.
        TearDown();
        DeviceConfig dc;
        // The trigger fires on the second hwinfo: the first query succeeds and the second
        // command's transfer fails.
        parse_trigger("hwinfo:2", &dc.faults.vanish);
        dc.faults.vanish_return_ms = back_ms;
        start(dc);
        EXPECT_EQ(kHwinfoSize, query(kCmdGetHwinfo, {}, kHwinfoSize).size());
        const Reply r = host->out(rawusb::header(kCmdGetHwinfo, 0));
        EXPECT_EQ(LIBUSB_ERROR_IO, r.rc);
        host->close();
        // When the device never returns it must stay absent from both the front end and libusb's
        // list, having appeared only once.
        if (back_ms < 0) {
            ASSERT_TRUE(front->wait_present(false, 3000));
            EXPECT_EQ(0, wait_listed(kUsbProductBulk, std::chrono::steady_clock::now() + std::chrono::milliseconds(300)))
                << "stays gone";
            EXPECT_EQ(1, front->appearances());
        } else {
            // A returning device keeps its stage and counts a second appearance.
            ASSERT_NE(0, wait_back(kUsbProductBulk, 5000));
            ASSERT_TRUE(host->open(kUsbProductBulk, place.bus, place.ports));
            const Bytes info = query(kCmdGetHwinfo, {}, kHwinfoSize);
            ASSERT_EQ(kHwinfoSize, info.size());
            EXPECT_EQ(0, info[40]) << "same stage";
            EXPECT_EQ(2, front->appearances());
        }
    }
}

TEST_F(DevsimUsb, PulledOutByHandItStaysOutUntilPluggedIn)
{
    DeviceConfig dc;
    parse_trigger("hwinfo:2", &dc.faults.vanish);
    dc.faults.vanish_return_ms = 100;
    start(dc);
    EXPECT_EQ(kHwinfoSize, query(kCmdGetHwinfo, {}, kHwinfoSize).size());
    // The vanish is set to end after 100 ms.
    EXPECT_EQ(LIBUSB_ERROR_IO, host->out(rawusb::header(kCmdGetHwinfo, 0)).rc) << "gone, back in 100 ms";
    ASSERT_TRUE(front->wait_present(false, 3000));
    // Unplugging during the wait cancels the pending return.
    front->unplug();
    host->close();
    const auto now = std::chrono::steady_clock::now;
    EXPECT_EQ(0, wait_listed(kUsbProductBulk, now() + std::chrono::milliseconds(400))) << "its return is void";
    EXPECT_FALSE(front->present());

    // Only a new plug brings it back, as its second appearance.
    front->plug();
    ASSERT_NE(0, wait_listed(kUsbProductBulk, now() + std::chrono::milliseconds(3000)));
    ASSERT_TRUE(host->open(kUsbProductBulk, place.bus, place.ports));
    EXPECT_EQ(kHwinfoSize, query(kCmdGetHwinfo, {}, kHwinfoSize).size());
    EXPECT_EQ(2, front->appearances());
}

class StatusFaults : public DevsimUsb, public ::testing::WithParamInterface<UsbIdentity> {};

TEST_P(StatusFaults, WrongTagAndStrayZerosHitOnlyTheChosenPacket)
{
    DeviceConfig dc;
    // Each fault hits only the first command of its kind.
    parse_trigger("hwinfo:1", &dc.faults.wrong_tag);
    parse_trigger("blocksize:1", &dc.faults.stray_zeros);
    UsbFrontEndConfig uc;
    uc.identity = GetParam();
    start(dc, uc);

    Reply r = host->out(rawusb::header(kCmdGetHwinfo, 0));
    ASSERT_EQ(0, r.rc);
    // The header's status wrapper carries a wrong tag.
    EXPECT_NE(r.tag, get_le32(r.csw.data() + 4));
    const Reply resp = host->in(kHeaderSize);
    // The response and data that follow still carry their right tags.
    expect_status(resp, kCswPassed); // answers keep their tags
    expect_status(host->in(kHwinfoSize), kCswPassed);

    r = host->out(rawusb::header(kCmdGetBlockSize, 0));
    ASSERT_EQ(0, r.rc);
    // With stray zeros, the 13-byte status read gets three zero bytes followed by the first ten
    // bytes of the real wrapper.
    EXPECT_EQ(Bytes({0, 0, 0, 'U', 'S', 'B', 'S'}), Bytes(r.csw.begin(), r.csw.begin() + 7));
    Bytes rest;
    // The last three bytes of the wrapper come in the next read.
    ASSERT_EQ(0, host->recv_raw(3, &rest));
    // Dropping the three zeros and adding the rest rebuilds the wrapper, which holds the right
    // tag.
    Bytes csw(r.csw.begin() + 3, r.csw.end());
    csw.insert(csw.end(), rest.begin(), rest.end());
    EXPECT_EQ(r.tag, get_le32(csw.data() + 4));

    expect_status(host->in(kHeaderSize), kCswPassed);
    expect_status(host->in(4), kCswPassed);
    r = host->out(rawusb::header(kCmdGetBlockSize, 0)); // the second one is clean
    expect_status(r, kCswPassed);
}

INSTANTIATE_TEST_SUITE_P(Both, StatusFaults, ::testing::Values(UsbIdentity::bulk, UsbIdentity::hid),
                         [](const ::testing::TestParamInfo<UsbIdentity> &i) {
                             return std::string(i.param == UsbIdentity::bulk ? "Bulk" : "Hid");
                         });

TEST_F(DevsimUsb, SlowAnswersComeLateButIntact)
{
    DeviceConfig dc;
    dc.faults.answer_delay_ms = 300;
    start(dc);
    ASSERT_EQ(0, host->out(rawusb::header(kCmdGetBlockSize, 0)).rc);
    // The wrapper is sent once, so a later read can still collect the delayed response.
    ASSERT_EQ(0, host->send_raw(host->wrapper(kHeaderSize, false)));
    Bytes resp;
    // A 20 ms read ends before the 300 ms delay is over.
    EXPECT_EQ(LIBUSB_ERROR_TIMEOUT, host->recv_raw(kHeaderSize, &resp, 20));
    // The same response arrives intact on a longer read.
    ASSERT_EQ(0, host->recv_raw(kHeaderSize, &resp, 5000));
    EXPECT_EQ(kHeaderMagic, get_le32(resp.data()));
}

// ------------------------------------------------------------------ memory, shell

TEST_F(DevsimUsb, MemoryWriteReadRoundTripAndEchoedStatus)
{
    start();
    const Bytes data = pattern(5000, 11);
    // The header announces 8 argument bytes plus 5000 data bytes; the address packet also carries
    // the length.
    std::vector<Bytes> packets{rawusb::header(kCmdWriteMemory, 8 + 5000), rawusb::le32(0x1000)};
    packets.back().insert(packets.back().end(), {0x88, 0x13, 0, 0}); // 5000
    // The data follows in pieces of at most 2048 bytes: 2048, 2048 and 904.
    for (size_t at = 0; at < data.size(); at += 2048)
        packets.emplace_back(data.begin() + ptrdiff_t(at), data.begin() + ptrdiff_t(std::min(data.size(), at + 2048)));
    const Bytes resp = command(packets);
    ASSERT_EQ(kHeaderSize, resp.size());
    EXPECT_EQ(0, resp[7]);

    Bytes args = rawusb::le32(0x1000);
    const Bytes n = rawusb::le32(5000);
    args.insert(args.end(), n.begin(), n.end());
    const Bytes head = command({rawusb::header(kCmdReadMemory, 8), args});
    ASSERT_EQ(kHeaderSize, head.size());
    ASSERT_EQ(5000u, get_le32(head.data() + 8));
    Bytes back;
    // The read data comes back in pieces of at most 2048, each with its own passing status.
    for (uint32_t left = 5000; left; ) {
        const uint32_t piece = std::min<uint32_t>(left, 2048);
        const Reply r = host->in(piece);
        expect_status(r, kCswPassed);
        back.insert(back.end(), r.data.begin(), r.data.end());
        left -= piece;
    }
    EXPECT_EQ(data, back);
    // A fresh device with the echo fault replaces this one.
    TearDown();

    DeviceConfig dc;
    dc.faults.echo_read_status = true;
    start(dc);
    // The new device needs the data written again before it can be read.
    command(packets);
    args = rawusb::le32(0x1000);
    args.insert(args.end(), {16, 0, 0, 0});
    ASSERT_EQ(0, command({rawusb::header(kCmdReadMemory, 8), args})[7]);
    const Reply r = host->in(16);
    ASSERT_EQ(0, r.rc);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 16), r.data);
    // In place of the status wrapper, the device sends the first 13 bytes of the data just read.
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 13), r.csw);
}

TEST_F(DevsimUsb, ConfigurationEndUartAndExecAreRecorded)
{
    start();
    Bytes cfg(kUpgBlockSize, 0), end(kUpgBlockSize, 0);
    cfg[5] = 0x42;
    end[0] = 1;
    // The configuration and end commands carry a 4-byte size argument, 32, plus the block; the
    // header counts both as 36.
    const std::vector<std::vector<Bytes>> commands = {
        {rawusb::header(kCmdSetUpgCfg, 36), rawusb::le32(32), cfg},
        {rawusb::header(kCmdSetUpgEnd, 36), rawusb::le32(32), end},
        {rawusb::header(kCmdSetUartArgs, 4), rawusb::le32(921600)},
        {rawusb::header(kCmdExec, 4), rawusb::le32(0x80000000)},
    };
    for (const auto &c : commands) {
        const Bytes resp = command(c);
        ASSERT_EQ(kHeaderSize, resp.size());
        EXPECT_EQ(0, resp[7]);
        // Byte 6 of the response must repeat byte 6 of the header.
        EXPECT_EQ(c[0][6], resp[6]) << "the response names its command";
    }
    const DeviceRecord r = record();
    EXPECT_EQ(std::vector<Bytes>{cfg}, r.cfg_blocks);
    EXPECT_EQ(std::vector<Bytes>{end}, r.end_blocks);
    EXPECT_EQ(std::vector<uint32_t>{921600}, r.uart_baudrates);
    EXPECT_EQ(std::vector<uint32_t>{0x80000000}, r.exec_addresses);
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();

    // A block announced with another size is refused.
    const Bytes resp = command({rawusb::header(kCmdSetUpgEnd, 36), rawusb::le32(31), Bytes(32)});
    ASSERT_EQ(kHeaderSize, resp.size());
    EXPECT_NE(0, resp[7]);
    // The refused block is not stored, so the single earlier end block remains.
    EXPECT_EQ(1u, record().end_blocks.size());
}

TEST_F(DevsimUsb, ShellTextIsRecordedAndResetLeavesTheBus)
{
    start();
    for (const char *text : {"printenv ", "reset "}) {
        const Bytes t(text, text + strlen(text));
        // The header counts the 4-byte length argument plus the text.
        const Bytes resp = command({rawusb::header(kCmdShell, uint32_t(t.size() + 4)), rawusb::le32(uint32_t(t.size())), t});
        ASSERT_EQ(kHeaderSize, resp.size());
        EXPECT_EQ(0, resp[7]);
        EXPECT_EQ(t, record().shell_commands.back());
        if (!strcmp(text, "printenv ")) {
            EXPECT_TRUE(front->present());
        }
    }
    // After reset the device leaves the bus within 3 s.
    EXPECT_TRUE(front->wait_present(false, 3000));
}

// ------------------------------------------------------------------ processes on one bus

struct PreloadCase {
    const char *current;
    // The text OURS in a case stands for our library's path.
    std::string expected; // "OURS" stands for our library's path
};

TEST(EmulationPreload, OursGoesRightInFrontOfUmockdevsAfterWhatIsThere)
{
    // The path must be absolute, so the loader finds our library from any working directory.
    const std::string ours = uevent_preload_path();
    ASSERT_EQ('/', ours[0]) << "the loader must find it from any folder";
    // Whatever was already set comes first, with our library right before umockdev's. Spaces
    // become colons, repeats are dropped, umockdev's own entry is kept as written, and a value
    // already in order is left unchanged.
    const PreloadCase cases[] = {
        {nullptr, "OURS:libumockdev-preload.so.0"},
        {"", "OURS:libumockdev-preload.so.0"},
        {"/usr/lib/libasan.so.8", "/usr/lib/libasan.so.8:OURS:libumockdev-preload.so.0"},
        {"libumockdev-preload.so.0", "OURS:libumockdev-preload.so.0"},
        {"/lib/x86_64-linux-gnu/libumockdev-preload.so.0:libextra.so",
         "libextra.so:OURS:/lib/x86_64-linux-gnu/libumockdev-preload.so.0"},
        {"libasan.so.8 libumockdev-preload.so.0  OURS", "libasan.so.8:OURS:libumockdev-preload.so.0"},
        {"libasan.so.8:OURS:libumockdev-preload.so.0", "libasan.so.8:OURS:libumockdev-preload.so.0"},
    };
    // Replaces every OURS with the real path, so the cases can be written without knowing it.
    const auto expand = [&](std::string s) {
        for (size_t at = s.find("OURS"); at != std::string::npos; at = s.find("OURS"))
            s.replace(at, 4, ours);
        return s;
    };
    for (const PreloadCase &c : cases) {
        const std::string current = c.current ? expand(c.current) : std::string("(unset)");
        // A null current value stands for an unset variable, and is printed as (unset) when the
        // check fails.
        EXPECT_EQ(expand(c.expected), emulation_preload(c.current ? current.c_str() : nullptr)) << current;
    }
}

// Our library, linked in ahead of umockdev's, names this process's uevent listener after its
// process, and anyone on the bus may send to it.
TEST(UeventListener, ThisProcessListensUnderANameOfItsOwnOpenToEveryone)
{
    UsbBus bus;
    libusb_context *ctx = nullptr;
    ASSERT_EQ(0, libusb_init(&ctx));
    // Our listener is named event, then this process's ID, then a dash.
    const std::string own = "event" + std::to_string(getpid()) + "-";
    int named = 0;
    DIR *d = opendir(bus.root().c_str());
    ASSERT_NE(nullptr, d);
    // Every listener on the bus, from any process, is checked, not only this process's.
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind("event", 0) != 0)
            continue;
        // A name without a dash would be named by its descriptor alone and could clash with
        // another process's listener.
        EXPECT_NE(std::string::npos, name.find('-')) << name << ": a listener named by its descriptor alone";
        struct stat st {};
        ASSERT_EQ(0, stat((bus.root() + "/" + name).c_str(), &st));
        EXPECT_TRUE(S_ISSOCK(st.st_mode)) << name;
        // Mode 0666 lets any process on the bus send to the socket.
        EXPECT_EQ(0666u, st.st_mode & 0777) << name;
        named += name.rfind(own, 0) == 0;
    }
    closedir(d);
    libusb_exit(ctx);
    // Exactly one listener belongs to this process.
    EXPECT_EQ(1, named);
}

} // namespace
