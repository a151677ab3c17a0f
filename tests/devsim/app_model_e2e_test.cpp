// devsim-usb with application models, and programs as its command: a host that sends the
// update-mode report and then the real morvast flashing the upgrade device the model
// became; a Qt widgets program; the options' checks.
#include "dump_summary.h"
#include "imgpack.h"
#include "process.h"
#include "test_image.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

using testsupport::ProcessResult;
using testsupport::read_file;
using testsupport::summary_value;
using testsupport::TempDir;

namespace {

// The tests run the built programs, whose paths come from build-time macros.
const std::string kDevsim = DEVSIM_USB_PATH;
const std::string kMorvast = MORVAST_PATH;
const std::string kSender = HID_UPDATE_SENDER_PATH;

using Bytes = std::vector<uint8_t>;

class ModelE2e : public ::testing::Test {
protected:
    // devsim-usb [devsim args] -- sh -c script, in the test's folder; dumps in dump/.
    ProcessResult run(const std::vector<std::string> &devsim_args, const std::string &script,
                      std::map<std::string, std::string> env = {})
    {
        // The script follows "--", so nothing in it can be read as one of devsim-usb's own
        // options.
        std::vector<std::string> argv = {kDevsim, "-o", dir.file("dump"), "-t", "60"};
        argv.insert(argv.end(), devsim_args.begin(), devsim_args.end());
        argv.insert(argv.end(), {"--", "sh", "-c", script});
        testsupport::ProcessOptions opts;
        opts.cwd = dir.path();
        opts.env = std::move(env);
        opts.timeout_ms = 90000;
        ProcessResult r = testsupport::run_process(argv, opts);
        // EXPECT rather than ASSERT, so the caller still gets the output to print alongside its
        // own checks.
        EXPECT_FALSE(r.timed_out);
        return r;
    }

    // Models are numbered in the order of their --model options; the test with three models reads
    // each by that number.
    testsupport::Summary model_summary(int n = 0) const
    {
        return testsupport::read_summary(dir.file("dump/model" + std::to_string(n) + "/summary.txt"));
    }

    // A fresh folder per test; it is the command's working folder and holds dump/.
    TempDir dir;
};

// sender_args follow the vid and pid on the sender's command line. upgrade_id is the vid:pid
// morvast reports. report_file and report_start name the dumped report and the bytes it must begin
// with.
struct FlashCase {
    const char *name;
    std::vector<std::string> devsim_args;
    std::string sender_args;
    std::string upgrade_id;
    std::string report_file;
    Bytes report_start;
};

// gtest uses this to print a parameter as its name rather than a byte dump.
void PrintTo(const FlashCase &c, std::ostream *os)
{
    *os << c.name;
}

class Flash : public ModelE2e, public ::testing::WithParamInterface<FlashCase> {};

TEST_P(Flash, TheReportTurnsTheModelIntoTheUpgradeDeviceAndMorvastFlashesIt)
{
    const FlashCase &c = GetParam();
    // The last argument is a seed: the two components get different contents, so a mixed-up flash
    // shows.
    const std::vector<imgpack::Component> components = {
        testsupport::image_component("image.target.spl", "run", 3000, 1),
        testsupport::image_component("image.target.os", "", 70000, 2)};
    std::string error;
    ASSERT_TRUE(imgpack::write_file(dir.file("fw.img"), imgpack::Header(), components, &error)) << error;

    // The model's place, 1:1-4, is also where the output must name the upgrade device.
    std::vector<std::string> args = {"--model", "5548:1021@1:1-4", "--back-ms", "100"};
    args.insert(args.end(), c.devsim_args.begin(), c.devsim_args.end());
    // "&&" runs morvast only after the sender succeeds, so a failed report shows up in
    // exit_status.
    const ProcessResult r = run(args, kSender + " 5548 1021 " + c.sender_args + " && " + kMorvast + " image fw.img");
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    // 513 is the size of the report buffer, checked again below on the dumped copy.
    EXPECT_NE(std::string::npos, r.out.find("write res: 513"));
    EXPECT_NE(std::string::npos, r.out.find("upgrade device " + c.upgrade_id + " at 1:1-4")) << r.out;

    const auto s = model_summary();
    // One report caused exactly one restart.
    EXPECT_EQ("1", summary_value(s, "restarts"));
    EXPECT_EQ("1", summary_value(s, "reports"));
    const std::string report = read_file(dir.file("dump/model0/reports/" + c.report_file));
    ASSERT_EQ(513u, report.size());
    // BulkPlain expects the command at byte 0. The numbered case expects report ID 4 first and the
    // same command shifted one byte, the two layouts update_report builds.
    EXPECT_EQ(std::string(c.report_start.begin(), c.report_start.end()), report.substr(0, c.report_start.size()));

    const auto upgrade = testsupport::read_summary(dir.file("dump/model0/upgrade1/summary.txt"));
    EXPECT_EQ("0", summary_value(upgrade, "errors")) << summary_value(upgrade, "error");
    EXPECT_EQ("0,1", summary_value(upgrade, "stages"));
    const std::string os = read_file(dir.file("dump/model0/upgrade1/flash/image.target.os"));
    // The flashed OS component, read back from the dump, must match the one packed into fw.img
    // byte for byte.
    EXPECT_TRUE(os == std::string(components[1].data.begin(), components[1].data.end())) << os.size() << " bytes";
}

// The plain bulk default comes back as 33c3:6677 and gets its report on interface 0. The HID
// identity with interfaces 0 and 1 comes back as 33c3:8899 and gets it on interface 1. The lambda
// names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Identities, Flash,
    ::testing::Values(FlashCase{"BulkPlain", {}, "plain", "33c3:6677", "1-if0-hidraw.bin", {'C', 'R', 'T', 0, 0, 'A'}},
                      FlashCase{"HidNumberedOnInterface1",
                                {"--back-as", "hid", "--model-ifaces", "0,1"},
                                "numbered 1",
                                "33c3:8899",
                                "1-if1-hidraw.bin",
                                {4, 'C', 'R', 'T', 0, 0, 'A'}}),
    [](const ::testing::TestParamInfo<FlashCase> &i) { return std::string(i.param.name); });

// The product's upgrade device comes back on the companion bus behind other hubs; the tool
// names that place, and the dumps say where it was.
TEST_F(ModelE2e, AnUpgradeDeviceBackElsewhereIsFlashedThereAndRecorded)
{
    const std::vector<imgpack::Component> components = {
        testsupport::image_component("image.target.spl", "run", 3000, 1),
        testsupport::image_component("image.target.os", "", 70000, 2)};
    std::string error;
    ASSERT_TRUE(imgpack::write_file(dir.file("fw.img"), imgpack::Header(), components, &error)) << error;

    // The sender fails (its device is not back at the product's place) but says where it is.
    const ProcessResult r = run({"--model", "5548:1021@2:4", "--back-at", "1:3-1-2", "--back-ms", "100"},
                                kSender + " 5548 1021 plain; " + kMorvast + " -d 1:3-1-2 image fw.img");
    // The sender is joined with ";" here and fails, so the script's status is morvast's alone.
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("upgrade device 33c3:6677 at 1:3-1-2\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Bus:Port 1:3-1-2 connected\n")) << r.out;
    // devsim-usb's closing line on stderr gives each model's place, its counts and where it came
    // back.
    EXPECT_NE(std::string::npos, r.err.find("model 0 at 2:4: 1 reports, 1 restarts, back at 1:3-1-2\n")) << r.err;

    const auto s = model_summary();
    EXPECT_EQ("2:4", summary_value(s, "place"));
    EXPECT_EQ("1:3-1-2", summary_value(s, "back_at"));
    EXPECT_EQ("1", summary_value(s, "restarts"));
    EXPECT_NE(std::string::npos, read_file(dir.file("dump/model0/events.txt")).find("back at 1:3-1-2 as the upgrade device"));
    const auto upgrade = testsupport::read_summary(dir.file("dump/model0/upgrade1/summary.txt"));
    EXPECT_EQ("1:3-1-2", summary_value(upgrade, "place"));
    EXPECT_EQ("0,1", summary_value(upgrade, "stages"));
    EXPECT_EQ("0", summary_value(upgrade, "errors")) << summary_value(upgrade, "error");
    const std::string os = read_file(dir.file("dump/model0/upgrade1/flash/image.target.os"));
    EXPECT_TRUE(os == std::string(components[1].data.begin(), components[1].data.end())) << os.size() << " bytes";
}

// One report, two upgrade devices at once: the other model restarts with the one told.
TEST_F(ModelE2e, ModelsThatRestartTogetherBothComeBackOnOneReport)
{
    // "--restart-with 0" belongs to the model before it, so the model at 1:3 takes the report and
    // model 0 restarts with it. The one at 1:4 stays out of it. The loop lists up to 50 times, 0.1
    // s apart, until both upgrade devices are there, then lists once more for the checks.
    const ProcessResult r =
        run({"--model", "5548:1021@1:2", "--model", "6603:1008@1:3", "--back-at", "2:3", "--restart-with", "0",
             "--model", "0300:1010@1:4"},
            kSender + " 6603 1008 plain; for i in $(seq 50); do " + kMorvast +
                " -l | grep -q 'There are 2' && break; sleep 0.1; done; " + kMorvast + " -l");
    EXPECT_NE(std::string::npos, r.out.find("write res: 513")) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("There are 2 USB device in list:")) << r.out;
    // Model 0 comes back at its own place, 1:2; the reported model comes back at its --back-at
    // place, 2:3.
    for (const char *place : {"Bus:Port 1:2\n", "Bus:Port 2:3\n"})
        EXPECT_NE(std::string::npos, r.out.find(place)) << place << r.out;
    // Only model 1 received the report, yet models 0 and 1 each restarted once; model 2 did
    // neither.
    const struct {
        int model;
        const char *reports, *restarts, *back_at;
    } expected[] = {{0, "0", "1", "1:2"}, {1, "1", "1", "2:3"}, {2, "0", "0", "1:4"}};
    for (const auto &e : expected) {
        SCOPED_TRACE("model " + std::to_string(e.model));
        const auto s = model_summary(e.model);
        EXPECT_EQ(e.reports, summary_value(s, "reports"));
        EXPECT_EQ(e.restarts, summary_value(s, "restarts"));
        EXPECT_EQ(e.back_at, summary_value(s, "back_at"));
    }
    EXPECT_NE(std::string::npos, read_file(dir.file("dump/model0/events.txt")).find("restarting with the product at 1:3"));
}

// A line of one model: the host reaches each product by its place; each product records
// only what was sent to it, and each upgrade device only its own image.
TEST_F(ModelE2e, ProductsOfOneModelKeepTheirReportsAndFlashesApart)
{
    // Three products of one vid:pid on neighbouring ports: only the place tells them apart.
    const std::string places[] = {"1:1-2-3", "1:1-2-4", "1:1-2-5"};
    std::vector<std::vector<imgpack::Component>> images;
    // Seeds 10 and 30, with seed+1 for the OS, give four distinct components across the two
    // images.
    for (uint8_t seed : {10, 30}) {
        images.push_back({testsupport::image_component("image.target.spl", "run", 3000, seed),
                          testsupport::image_component("image.target.os", "", 70000, uint8_t(seed + 1))});
        std::string error;
        ASSERT_TRUE(imgpack::write_file(dir.file("fw" + std::to_string(seed) + ".img"), imgpack::Header(),
                                        images.back(), &error))
            << error;
    }
    // The last product first, with the plain report; then the first one, numbered; the one
    // between gets nothing.
    const ProcessResult r = run({"--model", "6603:1008@" + places[0], "--model", "6603:1008@" + places[1], "--model",
                                 "6603:1008@" + places[2], "--back-ms", "100"},
                                kSender + " 6603 1008 plain " + places[2] + " && " + kMorvast + " -d " + places[2] +
                                    " image fw30.img && " + kSender + " 6603 1008 numbered " + places[0] + " && " +
                                    kMorvast + " -d " + places[0] + " image fw10.img");
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;

    // Product 0 got the numbered report, so its first byte is report ID 4, and was flashed with
    // fw10. Product 2 got the plain one, first byte the command's first, and was flashed with
    // fw30. Product 1 got nothing.
    const struct {
        const char *reports, *restarts, *app_mode;
        int first_byte; // of its one report, -1 none
        const std::vector<imgpack::Component> *image;
    } expected[] = {{"1", "1", "0", 4, &images[0]}, {"0", "0", "1", -1, nullptr}, {"1", "1", "0", 'C', &images[1]}};
    std::set<std::string> hidraw_nodes;
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE("model " + std::to_string(i));
        const auto &e = expected[i];
        const std::string folder = dir.file("dump/model" + std::to_string(i) + "/");
        const auto s = model_summary(i);
        EXPECT_EQ(places[i], summary_value(s, "place"));
        EXPECT_EQ("6603:1008", summary_value(s, "id"));
        EXPECT_EQ(e.reports, summary_value(s, "reports"));
        EXPECT_EQ(e.restarts, summary_value(s, "restarts"));
        EXPECT_EQ(e.app_mode, summary_value(s, "app_mode")) << "flashed ones stay upgrade devices (no reset)";
        const std::string events = read_file(folder + "events.txt");
        const size_t node = events.find("hidraw /dev/hidraw");
        ASSERT_NE(std::string::npos, node) << events;
        // The search starts 7 characters on, past "hidraw ", so it stops at the space or newline
        // ending the node's path.
        hidraw_nodes.insert(events.substr(node, events.find_first_of(" \n", node + 7) - node));
        if (e.first_byte < 0) {
            struct stat st {};
            // stat failing means the model never got an upgrade1 dump folder.
            EXPECT_NE(0, stat((folder + "upgrade1").c_str(), &st)) << "an upgrade device it never became";
            continue;
        }
        const std::string report = read_file(folder + "reports/1-if0-hidraw.bin");
        ASSERT_EQ(513u, report.size());
        EXPECT_EQ(e.first_byte, uint8_t(report[0]));
        const auto upgrade = testsupport::read_summary(folder + "upgrade1/summary.txt");
        EXPECT_EQ(places[i], summary_value(upgrade, "place"));
        EXPECT_EQ("0", summary_value(upgrade, "errors")) << summary_value(upgrade, "error");
        const auto &image = *e.image;
        // Both the loaded SPL and the flashed OS must be this product's own, so images did not
        // cross between places.
        EXPECT_TRUE(read_file(folder + "upgrade1/loaded/image.target.spl") ==
                    std::string(image[0].data.begin(), image[0].data.end()));
        EXPECT_TRUE(read_file(folder + "upgrade1/flash/image.target.os") ==
                    std::string(image[1].data.begin(), image[1].data.end()));
    }
    // Three distinct entries: no two products shared a hidraw node.
    EXPECT_EQ(3u, hidraw_nodes.size()) << "a hidraw node each";
}

TEST_F(ModelE2e, FaultsReachTheHost)
{
    struct Case {
        const char *fault;
        const char *message;
        const char *reports;
    };
    // refuse-open fails before anything is written, so 0 reports. never-back accepts the report,
    // 1, but no upgrade device follows. Neither case restarts.
    for (const Case &c : {Case{"refuse-open", "cannot open the HID interface", "0"},
                          Case{"never-back", "no upgrade device came", "1"}}) {
        SCOPED_TRACE(c.fault);
        const ProcessResult r = run({"--model", "5548:1021", "--model-fault", c.fault}, kSender + " 5548 1021 plain");
        // Exit 1 is the sender's failure, passed on as the script's status.
        EXPECT_EQ(1, r.exit_status);
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
        const auto s = model_summary();
        EXPECT_EQ(c.reports, summary_value(s, "reports"));
        EXPECT_EQ("0", summary_value(s, "restarts"));
    }
}

#ifdef QT_HID_WINDOW_PATH
TEST_F(ModelE2e, AQtWidgetsProgramIsTheCommand)
{
    // The model with interfaces 0 and 1 must show two lines; the other model, with one interface,
    // shows one.
    const ProcessResult r = run({"--model", "6603:1016@1:2", "--model-ifaces", "0,1", "--model", "5548:6670@1:3"},
                                QT_HID_WINDOW_PATH, {{"QT_QPA_PLATFORM", "offscreen"}});
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    for (const char *line : {"6603:1016 interface 0 /dev/hidraw", "6603:1016 interface 1 /dev/hidraw",
                             "5548:6670 interface 0 /dev/hidraw"})
        EXPECT_NE(std::string::npos, r.out.find(line)) << line << " in\n" << r.out;
}
#endif

TEST_F(ModelE2e, BadModelOptionsAreRefusedByName)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    // Each refusal must name the option at fault, or the clash for duplicate places. Examples: a
    // lone "5548" has no product id, and "1:" names no port.
    const Case cases[] = {
        {{"--model", "5548"}, "--model"},
        {{"--model", "5548:10000"}, "--model"},
        {{"--model", "5548:1021@1:"}, "--model"},
        {{"--model-ifaces", "0,0"}, "--model-ifaces"},
        {{"--model-ifaces", "8"}, "--model-ifaces"},
        {{"--back-as", "usb"}, "--back-as"},
        {{"--model-fault", "crash"}, "--model-fault"},
        {{"--model", "1:2@1:3", "--model", "1:3@1:3"}, "two devices at 1:3 and 1:3"},
        {{"--model", "1:2@1:3", "--at", "1:3-1"}, "two devices at"},
        {{"--back-at", "2:1"}, "--back-at applies to the --model before it"},
        {{"--restart-with", "0"}, "--restart-with applies to the --model before it"},
        {{"--model", "1:2@1:3", "--back-at", "2"}, "--back-at"},
        {{"--model", "1:2@1:3", "--back-at", "1:3-1"}, "two devices at 1:3 and 1:3-1"},
        {{"--model", "1:2@1:3", "--model", "1:3@1:4", "--back-at", "1:3"}, "two devices at 1:3 and 1:3"},
        {{"--model", "1:2@1:3", "--restart-with", "0"}, "model 0 cannot restart with model 0"},
        {{"--model", "1:2@1:3", "--restart-with", "1"}, "model 0 cannot restart with model 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        // "true" would exit 0, so a 125 can only come from devsim-usb refusing the options.
        const ProcessResult r = run(c.args, "true");
        EXPECT_EQ(125, r.exit_status);
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    }
}

// Device sockets are named after the testbed folder; one too deep for them once left every
// node silent and its host waiting.
TEST_F(ModelE2e, ATestbedFolderTooDeepForTheDeviceSocketsIsRefused)
{
    // 100 extra characters push the socket paths past their limit.
    const std::string deep = dir.file(std::string(100, 'd'));
    ASSERT_EQ(0, mkdir(deep.c_str(), 0700));
    // The testbed folder is made under TMPDIR, so the refusal must point at TMPDIR.
    const ProcessResult r = run({"--model", "0300:1010"}, "true", {{"TMPDIR", deep}});
    EXPECT_EQ(125, r.exit_status);
    EXPECT_NE(std::string::npos, r.err.find("too deep for its device sockets")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("TMPDIR")) << r.err;
}

// The programs name a device's socket "ioctl//dev/bus/usb/BBB/DDD" inside the testbed
// folder, one character longer than the bus names it: the deepest folder accepted still
// answers, one deeper is refused.
TEST_F(ModelE2e, TheDeepestTestbedFolderAcceptedStillAnswers)
{
    // A Unix socket's path holds 108 bytes on Linux, including the terminating zero.
    const size_t socket_name_max = 107; // a Unix socket's path, without its terminating zero
    // Comes to 43: the testbed folder plus the socket name, with three-digit bus and device
    // numbers.
    const size_t below_tmpdir = std::string("/umockdev.XXXXXX/ioctl//dev/bus/usb/001/001").size();
    // A build tree in a home folder may be deep already: the folders tried sit below /tmp.
    const TempDir shallow("velmar-deep", "/tmp");
    const std::string base = shallow.path() + "/";
    // Keeps the folder length computed below positive.
    ASSERT_LT(base.size() + below_tmpdir, socket_name_max) << base;
    for (const size_t too_deep : {1, 0}) {
        SCOPED_TRACE(too_deep ? "one too deep" : "the deepest");
        // With a 24-character base: 107 - 43 - 24 = 40 characters for the deepest, so 24 + 40 + 43
        // = 107. One more is refused.
        const std::string folder = base + std::string(socket_name_max - below_tmpdir - base.size() + too_deep, 'd');
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        // Without --model only the default device is there, and morvast's shell command reaches it
        // through its socket.
        const ProcessResult r = run({}, kMorvast + " shcmd printenv", {{"TMPDIR", folder}});
        if (too_deep) {
            EXPECT_EQ(125, r.exit_status);
            EXPECT_NE(std::string::npos, r.err.find("too deep for its device sockets")) << r.err;
            continue;
        }
        EXPECT_EQ(0, r.exit_status) << r.out << r.err;
        // The device recorded the command, so its socket answered end to end.
        EXPECT_EQ("printenv ", read_file(dir.file("dump/dev0/shell/0")));
    }
}

} // namespace
