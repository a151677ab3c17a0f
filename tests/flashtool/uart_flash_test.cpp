// The real morvast binary, as a child process, flashing the simulated device over a pty.
#include "imgpack.h"
#include "process.h"
#include "serial_frontend.h"
#include "serial_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using devsim::DeviceConfig;
using devsim::DeviceRecord;
using devsim::SerialFaults;
using devsim::SerialTrace;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::run_process;
using testsupport::TempDir;

namespace {

// The binary's path comes from the MORVAST_PATH macro.
const std::string kMorvast = MORVAST_PATH;
// Passed as each child's timeout; the no-device tests check timed_out to show the tool does not
// hang.
constexpr int kRunLimitMs = 90000;

// The device, its line and its serial front end; the line stays up between runs.
struct SerialDevice {
    SerialDevice(DeviceConfig config, int rate, SerialFaults faults) : device(config)
    {
        // Rate and faults are set before start(), so the front end runs with them from its first
        // byte.
        frontend.set_device_rate(rate);
        frontend.inject(faults);
        frontend.start();
    }
    ~SerialDevice() { frontend.stop(); }

    DeviceRecord record()
    {
        // The record is taken through the link's inspect callback rather than from device
        // directly.
        return link.inspect([](devsim::UpgradeDevice &d) { return d.record(); });
    }

    // Members are built in declaration order: line and device exist before link, which takes
    // device, and frontend, which takes line and link; destruction runs in reverse.
    devsim::PtyLine line;
    devsim::UpgradeDevice device;
    devsim::UpgradeDeviceLink link{device};
    devsim::SerialFrontEnd frontend{line, link};
};

DeviceConfig serial_device_config(devsim::RunOrder order = devsim::RunOrder::answer_first)
{
    DeviceConfig c;
    c.run_order = order;
    // Boot devices 3 and 7 reappear in the expected -l output of ListShowsTheHardwareInformation.
    c.boot_flags = 0x05;
    c.boot_dev1 = 3;
    c.boot_dev2 = 7;
    return c;
}

std::vector<imgpack::Component> flash_components()
{
    // spl is the executable component, given "run" and an address and later found in loaded rather
    // than flash. The os component, 200 KiB + 77 bytes, is larger than one 64 KiB packet, and
    // distinct seeds give each component different bytes.
    std::vector<imgpack::Component> c(4);
    c[0] = {"image.target.spl", "spl", "run", 0x80000000, serialtest::pattern(9000, 1)};
    c[1] = {"image.target.env", "env", "", 0, serialtest::pattern(4000, 2)};
    c[2] = {"image.target.os", "os", "", 0, serialtest::pattern(200 * 1024 + 77, 3)};
    c[3] = {"image.target.data", "data", "", 0, serialtest::pattern(70000, 4)};
    return c;
}

std::string write_image(const TempDir &dir, const std::vector<imgpack::Component> &components)
{
    imgpack::Header header{"quenlor", "Kv031", "1.0.0", "emmc", "0"};
    std::string path = dir.file("fw.img");
    std::string error;
    // A write failure is reported with its error text, but the path is still returned and the test
    // goes on.
    EXPECT_TRUE(imgpack::write_file(path, header, components, &error)) << error;
    return path;
}

ProcessResult run_morvast(const std::vector<std::string> &args, const TempDir &dir)
{
    std::vector<std::string> argv{kMorvast};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions opts;
    // The temporary directory is the child's working directory, so relative names such as in.bin
    // and out.bin resolve there.
    opts.cwd = dir.path();
    opts.timeout_ms = kRunLimitMs;
    return run_process(argv, opts);
}

int count_of(const std::string &text, const std::string &needle)
{
    int n = 0;
    // Searching again from at + 1 also counts overlapping matches: "aa" occurs 3 times in "aaaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

std::string describe(const ProcessResult &r, SerialDevice &dev)
{
    // Failure text: the child's stdout and stderr, then the device's events and the line's errors,
    // each on its own line.
    std::string s = "--- stdout ---\n" + r.out + "--- stderr ---\n" + r.err + "--- device ---\n";
    for (const auto &e : dev.record().events)
        s += e + "\n";
    for (const auto &e : dev.frontend.trace().errors)
        s += "line: " + e + "\n";
    return s;
}

struct FlashCase {
    const char *name;
    int device_rate; // the device answers only at this speed
    std::vector<std::string> speed_args;
    uint32_t rate_after_boot; // what the tool tells the bootloader
    devsim::RunOrder order = devsim::RunOrder::answer_first;
};

void PrintTo(const FlashCase &c, std::ostream *os)
{
    *os << c.name;
}

class UartFlash : public ::testing::TestWithParam<FlashCase> {
};

// Boot ROM first: the executable component goes in 2048-byte packets, its status never
// comes because the device starts it, and the tool waits for the link. Then the
// bootloader gets its configuration, the new line speed, and the rest in large packets.
TEST_P(UartFlash, WholeImageLandsInTheDevice)
{
    const FlashCase &c = GetParam();
    TempDir dir;
    auto components = flash_components();
    std::string image = write_image(dir, components);
    SerialDevice dev(serial_device_config(c.order), c.device_rate, SerialFaults());

    std::vector<std::string> args{"-u", dev.line.slave_path()};
    args.insert(args.end(), c.speed_args.begin(), c.speed_args.end());
    args.insert(args.end(), {"-p", "image", image});
    ProcessResult r = run_morvast(args, dir);
    // Stopping the front end after the child has ended keeps the trace and record fixed while they
    // are checked.
    dev.frontend.stop();

    ASSERT_EQ(r.exit_status, 0) << describe(r, dev);
    EXPECT_NE(r.out.find("\nBurn " + image + " successfully!\n"), std::string::npos);
    for (const auto &comp : components)
        EXPECT_NE(r.out.find("\nUpgrade fwc: " + comp.name + ", size " +
                             std::to_string(comp.data.size()) + " ...\n"),
                  std::string::npos)
            << comp.name;
    EXPECT_NE(r.out.find("Switching to new stage, please ignore the log message."), std::string::npos);
    // Exactly one " connected" line: the tool waited for the link once, after the Boot ROM started
    // spl.
    EXPECT_EQ(count_of(r.out, "\n connected\n"), 1) << r.out;
    EXPECT_NE(r.out.find("Progress: %100.00\n"), std::string::npos);

    DeviceRecord rec = dev.record();
    EXPECT_TRUE(rec.errors.empty()) << rec.errors.front();
    // Stage 0 is the Boot ROM, stage 1 the bootloader; spl is the only component sent in stage 0.
    EXPECT_EQ(rec.stages, (std::vector<uint8_t>{0, 1}));
    ASSERT_EQ(rec.loaded.count("image.target.spl"), 1u);
    EXPECT_EQ(rec.loaded["image.target.spl"], components[0].data);
    for (size_t i = 1; i < components.size(); i++)
        EXPECT_EQ(rec.flash[components[i].name], components[i].data) << components[i].name;
    ASSERT_EQ(rec.components.size(), components.size());
    EXPECT_EQ(rec.components[0].stage, 0);
    for (size_t i = 1; i < rec.components.size(); i++)
        EXPECT_EQ(rec.components[i].stage, 1) << rec.components[i].name;
    // One configuration block, and the first byte of the last end block is 1 here, while it is 0
    // after the failed burn below.
    EXPECT_EQ(rec.cfg_blocks.size(), 1u);
    ASSERT_FALSE(rec.end_blocks.empty());
    EXPECT_EQ(rec.end_blocks.back()[0], 1);
    // The device was told exactly one line speed, the case's rate_after_boot.
    EXPECT_EQ(rec.uart_baudrates, std::vector<uint32_t>{c.rate_after_boot});

    // Both ends of the line moved to the new speed.
    EXPECT_EQ(dev.frontend.device_rate(), (int)c.rate_after_boot);
    EXPECT_EQ(dev.line.host_rate(), (int)c.rate_after_boot);
    SerialTrace t = dev.frontend.trace();
    EXPECT_TRUE(t.errors.empty()) << t.errors.front();
    size_t largest = 0;
    for (const auto &p : t.host_packets)
        largest = std::max(largest, p.size());
    EXPECT_EQ(largest, 65536u); // past the Boot ROM the os component goes in 64 KiB packets
}

INSTANTIATE_TEST_SUITE_P(
    Speeds, UartFlash,
    ::testing::Values(FlashCase{"speed_up_past_boot_rom", 115200, {"-b", "921600"}, 921600},
                      FlashCase{"device_found_at_921600", 921600, {}, 115200},
                      // the response to the data phase never comes at all
                      FlashCase{"device_starts_before_answering", 115200, {"-b", "921600"},
                                921600, devsim::RunOrder::jump_first}),
    [](const auto &info) { return std::string(info.param.name); });

// A speed this host cannot program would be told to the device, which would then wait at
// a speed nobody uses: the tool refuses it before anything is sent.
TEST(UartFlashFailure, SpeedTheHostCannotSetNeverReachesTheDevice)
{
    TempDir dir;
    std::string image = write_image(dir, flash_components());
    SerialDevice dev(serial_device_config(), 115200, SerialFaults());

    // 123456 is the speed the host cannot set; the test expects exit status 1 and the refusal
    // message.
    ProcessResult r = run_morvast({"-u", dev.line.slave_path(), "-b", "123456", "image", image}, dir);
    dev.frontend.stop();

    EXPECT_EQ(r.exit_status, 1) << describe(r, dev);
    EXPECT_NE(r.out.find("Baud rate 123456 is not supported."), std::string::npos) << r.out;
    DeviceRecord rec = dev.record();
    // No command and no speed reached the device, and its rate stays 115200.
    EXPECT_TRUE(rec.commands.empty()) << describe(r, dev);
    EXPECT_TRUE(rec.uart_baudrates.empty());
    EXPECT_EQ(dev.frontend.device_rate(), 115200);
}

TEST(UartFlashFailure, BurnFailureIsResentOnceThenTheRunFails)
{
    TempDir dir;
    std::vector<imgpack::Component> components{
        {"image.target.env", "env", "", 0, serialtest::pattern(3000, 5)}};
    std::string image = write_image(dir, components);
    DeviceConfig config = serial_device_config();
    // Every burn reports result 5, so the component fails, is resent once and fails again.
    config.faults.burn_result = 5;
    SerialDevice dev(config, 115200, SerialFaults());

    ProcessResult r = run_morvast({"-u", dev.line.slave_path(), "image", image}, dir);
    dev.frontend.stop();

    // Two burn-result errors, one recovery and one resend end in status 255; the component was
    // received twice and nothing reached flash.
    EXPECT_EQ(r.exit_status, 255) << describe(r, dev);
    EXPECT_EQ(count_of(r.out, "Error, FWC burn result 5 failed. return 0"), 2) << r.out;
    EXPECT_EQ(count_of(r.out, "Try to recovery the connection ..."), 1);
    EXPECT_EQ(count_of(r.out, "Resend firmware component."), 1);
    EXPECT_NE(r.out.find("Error, fwc upgrade failed., last error 0"), std::string::npos);
    EXPECT_NE(r.out.find("Burn " + image + " failed!, ret -1"), std::string::npos);
    DeviceRecord rec = dev.record();
    EXPECT_EQ(rec.components.size(), 2u);
    EXPECT_TRUE(rec.flash.empty());
    ASSERT_FALSE(rec.end_blocks.empty());
    EXPECT_EQ(rec.end_blocks.back()[0], 0);
}

// Memory written in one run and read back in the next: both directions of the wrapper
// layer with several frames per packet, and a device that meets a fresh host connection.
TEST(UartMemory, WrittenBytesReadBackInALaterRun)
{
    TempDir dir;
    auto data = serialtest::pattern(7000, 6);
    testsupport::write_file(dir.file("in.bin"), std::string(data.begin(), data.end()));
    SerialDevice dev(serial_device_config(), 115200, SerialFaults());

    // Two separate runs use the same line and the same device, which keeps the written memory
    // between them.
    ProcessResult w = run_morvast({"-u", dev.line.slave_path(), "write", "0x20000", "in.bin"}, dir);
    ASSERT_EQ(w.exit_status, 0) << describe(w, dev);
    ProcessResult r =
        run_morvast({"-u", dev.line.slave_path(), "read", "0x20000", "7000", "out.bin"}, dir);
    ASSERT_EQ(r.exit_status, 0) << describe(r, dev);

    EXPECT_EQ(testsupport::read_file(dir.file("out.bin")), std::string(data.begin(), data.end()));
    dev.frontend.stop();
    EXPECT_TRUE(dev.record().errors.empty());
    EXPECT_EQ(dev.record().tag_gaps, 0u); // the device saw the second run as a new host
    SerialTrace t = dev.frontend.trace();
    EXPECT_TRUE(t.errors.empty()) << t.errors.front();
    EXPECT_EQ(t.sequence_restarts, 1); // the second run numbers its frames from 1 again
    bool long_frames_to_host = std::any_of(t.device_frames.begin(), t.device_frames.end(),
                                           [](const devsim::FrameRecord &f) { return f.head == 0x02; });
    EXPECT_TRUE(long_frames_to_host);
}

struct NoDeviceCase {
    const char *name;
    bool use_pty; // else a port that does not exist
    std::vector<std::string> command;
    std::string message;
};

void PrintTo(const NoDeviceCase &c, std::ostream *os)
{
    *os << c.name;
}

class UartNoDevice : public ::testing::TestWithParam<NoDeviceCase> {
};

// Nothing answers: the tool says so and ends (status 0), it does not hang.
TEST_P(UartNoDevice, ToolEndsWithItsMessage)
{
    const NoDeviceCase &c = GetParam();
    TempDir dir;
    SerialFaults silent;
    // A silent device never answers, and its rate is 0.
    silent.silent = true;
    SerialDevice dev(serial_device_config(), 0, silent);
    std::vector<std::string> args{"-u", c.use_pty ? dev.line.slave_path() : "/nonexistent/ttyQ0"};
    args.insert(args.end(), c.command.begin(), c.command.end());

    ProcessResult r = run_morvast(args, dir);

    // With no device the tool still ends on its own with status 0 and never starts a burn.
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Burn"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, UartNoDevice,
    ::testing::Values(NoDeviceCase{"silent_device_list", true, {"-l"},
                                   "No uart device connected: g_uart_conn_state = 0.\n"},
                      NoDeviceCase{"missing_port", false, {"readl", "0x0"},
                                   "Open upg device failed, h = 0x0\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(UartNoDeviceImage, CommandWaitEndsAfterDetectionTriedEveryRate)
{
    TempDir dir;
    SerialFaults silent;
    silent.silent = true;
    SerialDevice dev(serial_device_config(), 0, silent);

    // fw.img is never created in dir; the run still ends with the no-device message.
    ProcessResult r = run_morvast({"-u", dev.line.slave_path(), "image", "fw.img"}, dir);

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.out.find("No uart device connected: g_uart_conn_state = 0.\n"), std::string::npos)
        << r.out;
    std::vector<int> rates;
    // Consecutive repeats are merged, so each rate tried appears once: 115200, 3000000, 1000000,
    // 921600, then back to 115200.
    for (int rate : dev.frontend.trace().probe_rates)
        if (rates.empty() || rates.back() != rate)
            rates.push_back(rate);
    EXPECT_EQ(rates, (std::vector<int>{115200, 3000000, 1000000, 921600, 115200}));
}

TEST(UartDeviceInfo, ListShowsTheHardwareInformation)
{
    TempDir dir;
    SerialDevice dev(serial_device_config(), 115200, SerialFaults());

    ProcessResult r = run_morvast({"-u", dev.line.slave_path(), "-l"}, dir);

    EXPECT_EQ(r.exit_status, 0);
    // The whole stdout is compared, so any extra line the tool printed would fail the test.
    EXPECT_EQ(r.out, "\nDevice with port " + dev.line.slave_path() +
                         ":\n"
                         "\t- Boot stage: Boot ROM\n"
                         "\t- Stage: 0\n"
                         "\t- Secure boot: 1\n"
                         "\t- Encrypt boot: 0\n"
                         "\t- Anti-rollback: 4\n"
                         "\t- Boot device1: 3\n"
                         "\t- Boot device2: 7\n\n")
        << describe(r, dev);
}

} // namespace
