// The real morvast as a child process against simulated upgrade devices on an emulated USB
// bus (devsim-usb owns the bus and runs morvast under the umockdev preload).
#include "dump_summary.h"
#include "imgpack.h"
#include "process.h"
#include "system_user.h"
#include "test_image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

using testsupport::full_image;
using testsupport::pattern;
using testsupport::ProcessResult;
using testsupport::read_file;
using testsupport::TempDir;

namespace {

const std::string kDevsim = DEVSIM_USB_PATH;
const std::string kMorvast = MORVAST_PATH;

using Bytes = std::vector<uint8_t>;

// Forwards name, attribute, size and seed unchanged to testsupport::image_component; used here
// only to add one extra part to an image.
imgpack::Component component(const std::string &name, const std::string &attr, size_t size, uint8_t seed)
{
    return testsupport::image_component(name, attr, size, seed);
}

// Copies the bytes into a std::string so device dumps, which are read back as strings, can be
// compared with same_bytes; zero bytes are kept because the range constructor does not stop at
// them.
std::string text_of(const Bytes &b)
{
    return std::string(b.begin(), b.end());
}

// Equal contents, or where they part (binary data makes a poor failure message).
::testing::AssertionResult same_bytes(const std::string &expected, const std::string &got)
{
    if (expected == got)
        return ::testing::AssertionSuccess();
    // Counts the common prefix: for "abc" against "abd" the loop stops at 2, and when one string
    // is a prefix of the other it stops at the shorter length.
    size_t at = 0;
    while (at < expected.size() && at < got.size() && expected[at] == got[at])
        at++;
    return ::testing::AssertionFailure() << "expected " << expected.size() << " bytes, got " << got.size()
                                         << ", first difference at byte " << at;
}

// Counts overlapping matches, since each search restarts one byte after the last hit: "aa" in
// "aaa" gives 2, and an empty needle matches at every position including the end.
size_t count_of(const std::string &haystack, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        n++;
    return n;
}

class MorvastUsb : public ::testing::Test {
protected:
    // Writes the components with a default header into the test's temporary folder. A failed write
    // is only an EXPECT, so the path is still returned and the test goes on to fail later with the
    // real error logged.
    std::string write_image(const std::vector<imgpack::Component> &components, const std::string &name = "fw.img")
    {
        const std::string path = dir.file(name);
        std::string error;
        EXPECT_TRUE(imgpack::write_file(path, imgpack::Header(), components, &error)) << error;
        return path;
    }

    // devsim-usb [devsim args] -- command...; the device dumps land in dir/dump.
    ProcessResult run(const std::vector<std::string> &devsim_args, const std::vector<std::string> &command,
                      int timeout_s = 50)
    {
        // The dump folder and devsim's own time limit come first, the caller's devsim options
        // after them, and "--" separates devsim's options from the command it launches under the
        // emulation.
        std::vector<std::string> argv = {kDevsim, "-o", dir.file("dump"), "-t", std::to_string(timeout_s)};
        argv.insert(argv.end(), devsim_args.begin(), devsim_args.end());
        argv.push_back("--");
        argv.insert(argv.end(), command.begin(), command.end());
        testsupport::ProcessOptions opts;
        opts.cwd = dir.path();
        // The harness waits 20 s longer than devsim's own limit, so devsim can stop the run itself
        // first: 50 s becomes 70000 ms. timed_out therefore means the harness had to kill the
        // process.
        opts.timeout_ms = (timeout_s + 20) * 1000;
        ProcessResult r = testsupport::run_process(argv, opts);
        EXPECT_FALSE(r.timed_out);
        return r;
    }

    ProcessResult morvast(const std::vector<std::string> &devsim_args, const std::vector<std::string> &args,
                          int timeout_s = 50)
    {
        // Prepends the morvast binary, so args are morvast's own arguments.
        std::vector<std::string> command = {kMorvast};
        command.insert(command.end(), args.begin(), args.end());
        return run(devsim_args, command, timeout_s);
    }

    // Devices are numbered from 0 in the order their -a options were given: with "-a 1:1-2-3 -a
    // 1:1-2-4", dev1 is the one at 1:1-2-4.
    std::string device_dir(int dev) const { return dir.file("dump/dev" + std::to_string(dev)); }

    testsupport::Summary summary(int dev = 0) const
    {
        return testsupport::read_summary(device_dir(dev) + "/summary.txt");
    }

    static std::string value(const testsupport::Summary &m, const std::string &key)
    {
        return testsupport::summary_value(m, key);
    }

    // The device found nothing wrong in what it received.
    void expect_clean_device(int dev = 0) const
    {
        // Both counters must be "0". The device's last error text is printed only to explain a
        // failure.
        const auto s = summary(dev);
        EXPECT_EQ("0", value(s, "errors")) << value(s, "error");
        EXPECT_EQ("0", value(s, "tag_gaps"));
    }

    // Reads dump/devN/<kind>/<name>. The failure tests treat an empty result as the component
    // never having been stored.
    std::string stored(const std::string &kind, const std::string &name, int dev = 0) const
    {
        return read_file(device_dir(dev) + "/" + kind + "/" + name);
    }

    // A fresh folder for each test: the working directory of every run, and the home of its images
    // and dumps.
    TempDir dir;
};

// ------------------------------------------------------------------ whole image

struct FlashCase {
    const char *name;
    // Extra devsim options for this case, appended after the common ones.
    std::vector<std::string> devsim;
    // morvast options placed before "image <path>".
    std::vector<std::string> options;
    int device;        // the one that gets flashed
    std::string place; // as morvast prints it after re-enumeration
};

// Gives gtest the case name to print instead of a byte dump of the struct.
void PrintTo(const FlashCase &c, std::ostream *os)
{
    *os << c.name;
}

class FullFlash : public MorvastUsb, public ::testing::WithParamInterface<FlashCase> {};

TEST_P(FullFlash, EveryComponentArrivesAcrossTheStageSwitch)
{
    const FlashCase &c = GetParam();
    const auto components = full_image();
    const std::string image = write_image(components);
    // Case options go first, then the image command and its path.
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"image", image});
    const ProcessResult r = morvast(c.devsim, args);

    EXPECT_EQ(0, r.exit_status) << r.out << r.err;
    // Each component must be announced exactly once per attempt in this line format, with its name
    // and byte size, between newlines.
    for (const auto &comp : components)
        EXPECT_NE(std::string::npos, r.out.find("\nUpgrade fwc: " + comp.name + ", size " +
                                                std::to_string(comp.data.size()) + " ...\n"))
            << comp.name << "\n" << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Switching to new stage, please ignore the log message."));
    EXPECT_NE(std::string::npos, r.out.find("Bus:Port " + c.place + " connected\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\nBurn " + image + " successfully!\n")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("failed!"));

    expect_clean_device(c.device);
    const auto s = summary(c.device);
    // The device must report that it went through stage 0 and then stage 1.
    EXPECT_EQ("0,1", value(s, "stages"));
    EXPECT_EQ(1u, s.count("cfg")) << "one configuration block, in the bootloader";
    EXPECT_EQ(std::string(64, '0'), value(s, "cfg"));
    EXPECT_EQ("01" + std::string(62, '0'), value(s, "end")) << "end flag 1 after a clean run";
    // The first component is checked under loaded/image.target.spl and every later one under
    // flash, so the first is the one the device receives into its loaded area rather than its
    // flash.
    EXPECT_TRUE(same_bytes(text_of(components[0].data), stored("loaded", "image.target.spl", c.device)));
    for (size_t i = 1; i < components.size(); i++)
        EXPECT_TRUE(same_bytes(text_of(components[i].data), stored("flash", components[i].name, c.device))) << components[i].name;
    // Only when the second of two devices was chosen: the first must report no components at all.
    if (c.device == 1) {
        EXPECT_EQ("0", value(summary(0), "components")) << "the other device is left alone";
    }
}

// Bulk and Hid select the link type. BulkThenHid changes the identity on restart. ChosenPortPath
// puts two devices on the bus and names the second with -d, so dump dev1 is the one flashed, and
// its place is printed as given rather than as "255:".
INSTANTIATE_TEST_SUITE_P(
    Links, FullFlash,
    ::testing::Values(FlashCase{"Bulk", {}, {}, 0, "255:"},
                      FlashCase{"Hid", {"-i", "hid"}, {}, 0, "255:"},
                      FlashCase{"BulkThenHid", {"--restart-identity", "hid"}, {}, 0, "255:"},
                      FlashCase{"ChosenPortPath", {"-a", "1:1-2-3", "-a", "1:1-2-4"}, {"-d", "1:1-2-4"}, 1, "1:1-2-4"}),
    [](const ::testing::TestParamInfo<FlashCase> &i) { return std::string(i.param.name); });

TEST_F(MorvastUsb, DeviceThatAnswersBeforeStartingItsComponentIsFoundAgain)
{
    const auto components = full_image();
    const std::string image = write_image(components);
    // --answer-first makes the device answer before starting its component. The tool must still
    // find it after it re-enumerates.
    const ProcessResult r = morvast({"--answer-first"}, {"image", image});

    EXPECT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("Switching to new stage")) << "the finish step was answered";
    EXPECT_NE(std::string::npos, r.out.find("Bus:Port 255: connected\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\nBurn " + image + " successfully!\n")) << r.out;
    expect_clean_device();
    EXPECT_EQ("0,1", value(summary(), "stages"));
    EXPECT_TRUE(same_bytes(text_of(components[0].data), stored("loaded", "image.target.spl")));
    for (size_t i = 1; i < components.size(); i++)
        EXPECT_TRUE(same_bytes(text_of(components[i].data), stored("flash", components[i].name))) << components[i].name;
}

TEST_F(MorvastUsb, ProgressFollowsEveryPieceSent)
{
    auto components = full_image();
    // With a 1 MiB chunk, os gives one full chunk and a last piece of 5000 bytes.
    components[2].data = pattern((1u << 20) + 5000, 9); // os: one whole chunk and a last piece
    const std::string image = write_image(components);
    // A 512-byte ROM block and a 4096-byte loader block, both used again below to predict the
    // lines; -p asks for progress output.
    const ProcessResult r = morvast({"--rom-block", "512", "--loader-block", "4096"}, {"image", image, "-p"});
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;

    // What the lines must say, from the image and the device's block sizes.
    uint64_t total = 0, done = 0;
    for (const auto &comp : components)
        total += comp.data.size();
    std::string expected;
    char line[128];
    for (size_t i = 0; i < components.size(); i++) {
        const uint64_t size = components[i].data.size();
        // The first component goes to the ROM stage and uses its 512-byte block; every later one
        // uses the loader's 4096.
        const uint64_t block = i == 0 ? 512 : 4096;
        // A chunk is 1 MiB rounded down to a whole number of blocks. Both 512 and 4096 divide 1
        // MiB, so here the chunk is 1048576 and the size in MB prints as 1.
        const uint64_t chunk = (1u << 20) - (1u << 20) % block;
        for (uint64_t k = 0; k < size / chunk; k++) {
            done += chunk;
            snprintf(line, sizeof line, "Send the %d block, size %dMB\nProgress: %%%.2f\n", int(k), int(chunk >> 20),
                     double(done) / double(total) * 100.0);
            expected += line;
        }
        // The remainder is reported padded up to a whole block, while progress counts only the
        // real bytes: 5000 with 4096-byte blocks prints "Send the last 8192".
        if (size % chunk) {
            done += size % chunk;
            snprintf(line, sizeof line, "Send the last %d\nProgress: %%%.2f\n", int((size % chunk + block - 1) / block * block),
                     double(done) / double(total) * 100.0);
            expected += line;
        }
    }
    std::string got;
    std::istringstream out(r.out);
    // Only the send and progress lines are compared, so any other output may appear between them.
    for (std::string l; std::getline(out, l);)
        if (l.rfind("Send the ", 0) == 0 || l.rfind("Progress: ", 0) == 0)
            got += l + "\n";
    EXPECT_EQ(expected, got);
    EXPECT_NE(std::string::npos, got.find("Progress: %100.00\n"));
    expect_clean_device();
}

TEST_F(MorvastUsb, ComponentListSelectsWhatIsWritten)
{
    auto components = full_image();
    // This extra part sits at index 5 after the full image's components. Its name has no
    // image.target prefix, so a component list must not filter it out.
    components.push_back(component("bootcfg", "", 600, 7)); // not an image.target part: always written
    const std::string image = write_image(components);
    // The list has an empty item and names os twice. Spl, env and rodata are left out of it.
    const ProcessResult r = morvast({}, {"image", image, "os,,data,os"});
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;

    for (const char *skipped : {"spl", "env", "rodata"})
        EXPECT_EQ(std::string::npos, r.out.find(std::string("image.target.") + skipped));
    EXPECT_EQ(1u, count_of(r.out, "Upgrade fwc: image.target.os,")) << "named twice, written once";
    const auto s = summary();
    // Spl was not in the list, so the device never leaves stage 0.
    EXPECT_EQ("0", value(s, "stage")) << "nothing executable was sent";
    // Three components: os once despite being named twice, data, and bootcfg.
    EXPECT_EQ("3", value(s, "components"));
    EXPECT_TRUE(same_bytes(text_of(components[2].data), stored("flash", "image.target.os")));
    EXPECT_TRUE(same_bytes(text_of(components[4].data), stored("flash", "image.target.data")));
    EXPECT_TRUE(same_bytes(text_of(components[5].data), stored("flash", "bootcfg")));
    expect_clean_device();
}

// ------------------------------------------------------------------ a production line

std::string shell_quoted(const std::string &s)
{
    // Each single quote becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s' and
    // the shell sees the text unchanged.
    std::string q = "'";
    for (char ch : s)
        q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return q + "'";
}

struct LineCase {
    const char *name;
    // Number of morvast processes started together, one per device.
    int tools;
    bool through_sudo; // as Velmar runs the tool: /usr/bin/sudo -A, which closes inherited descriptors
};

void PrintTo(const LineCase &c, std::ostream *os)
{
    *os << c.name;
}

class Line : public MorvastUsb, public ::testing::WithParamInterface<LineCase> {};

// Tools started together on one bus, each naming its own device, each through the device's
// restart into its bootloader: every tool must hear of its own device's return.
TEST_P(Line, EveryToolFlashesItsOwnDeviceAcrossItsRestart)
{
    const LineCase &c = GetParam();
    // Held by pointer so the sudoers drop-in exists only in the sudo cases and stays in place for
    // the whole run.
    std::unique_ptr<testsupport::SudoersDropIn> keep_emulation;
    if (c.through_sudo) {
        // The sudo cases run only as root; the others need no privileges.
        if (geteuid() != 0)
            GTEST_SKIP() << VELMAR_NEEDS_ROOT "sudo asks no password only of root";
        keep_emulation = std::make_unique<testsupport::SudoersDropIn>(
            testsupport::keep_emulation_rules(std::filesystem::path(kMorvast).parent_path()));
        ASSERT_TRUE(keep_emulation->installed());
    }
    std::vector<std::vector<imgpack::Component>> images;
    std::vector<std::string> devsim_args, image_paths;
    std::string script;
    for (int i = 0; i < c.tools; i++) {
        std::vector<imgpack::Component> components = full_image();
        // Seed 16*(i+1)+k differs for each tool and each component while k stays below 16, so a
        // byte that reached the wrong device shows up as a mismatch.
        for (size_t k = 0; k < components.size(); k++) // an image of its own, byte for byte
            components[k].data = pattern(components[k].data.size(), uint8_t(16 * (i + 1) + k));
        images.push_back(components);
        image_paths.push_back(write_image(components, "line" + std::to_string(i) + ".img"));
        // Tool i names place 1:1-2-(3+i), and devsim registers the -a places in the same order, so
        // tool i's device is dump dev i.
        const std::string place = "1:1-2-" + std::to_string(3 + i);
        devsim_args.insert(devsim_args.end(), {"-a", place});
        const std::string out = dir.file("tool" + std::to_string(i));
        // Each tool runs in a background subshell whose output and exit status go to files, e.g.
        // for tool 0: ('morvast' -d 1:1-2-3 image 'line0.img' >'tool0.out' 2>&1; echo $?
        // >'tool0.status') &.
        script += std::string("(") + (c.through_sudo ? "/usr/bin/sudo -A " : "") + shell_quoted(kMorvast) + " -d " +
                  place + " image " + shell_quoted(image_paths.back()) + " >" + shell_quoted(out + ".out") +
                  " 2>&1; echo $? >" + shell_quoted(out + ".status") + ") & ";
    }
    // The trailing wait holds the shell until every tool has finished. A bare wait does not return
    // the tools' statuses, so those are read from the .status files below.
    const ProcessResult r = run(devsim_args, {"/bin/sh", "-c", script + "wait"});
    ASSERT_EQ(0, r.exit_status) << r.err;

    for (int i = 0; i < c.tools; i++) {
        SCOPED_TRACE("tool " + std::to_string(i));
        const std::string out = read_file(dir.file("tool" + std::to_string(i) + ".out"));
        // echo $? writes the status followed by a newline, so success is exactly "0\n".
        EXPECT_EQ("0\n", read_file(dir.file("tool" + std::to_string(i) + ".status"))) << out;
        EXPECT_NE(std::string::npos, out.find("Bus:Port 1:1-2-" + std::to_string(3 + i) + " connected\n")) << out;
        EXPECT_NE(std::string::npos, out.find("\nBurn " + image_paths[size_t(i)] + " successfully!\n")) << out;

        expect_clean_device(i);
        const auto s = summary(i);
        EXPECT_EQ("0,1", value(s, "stages"));
        // The device must have appeared twice on the bus, and each tool must have seen its own
        // return.
        EXPECT_EQ("2", value(s, "appearances")) << "booted, then back as the bootloader";
        EXPECT_EQ(std::to_string(images[size_t(i)].size()), value(s, "components"));
        const auto &components = images[size_t(i)];
        EXPECT_TRUE(same_bytes(text_of(components[0].data), stored("loaded", components[0].name, i)));
        for (size_t k = 1; k < components.size(); k++)
            EXPECT_TRUE(same_bytes(text_of(components[k].data), stored("flash", components[k].name, i)))
                << components[k].name;
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, Line,
                         ::testing::Values(LineCase{"Two", 2, false}, LineCase{"Three", 3, false},
                                           LineCase{"TwoThroughSudo", 2, true}, LineCase{"ThreeThroughSudo", 3, true}),
                         [](const ::testing::TestParamInfo<LineCase> &i) { return std::string(i.param.name); });

// As the demo runs it: the bus belongs to a user, the tool runs as root through sudo, whose
// rules hand it the emulation's variables. The bus must be able to tell the root tool of
// its device's return (umockdev's bus aborts when a listener refuses it), whatever umask
// sudo gives the tool.
TEST_F(MorvastUsb, ToolRunAsRootHearsOfItsDeviceOnAUsersBus)
{
    if (geteuid() != 0)
        GTEST_SKIP() << VELMAR_NEEDS_ROOT "runs the bus as another user and the tool through sudo";
    // Relies on the system's nobody account and nogroup group.
    const std::string user = "nobody", group = "nogroup";
    const struct passwd *account = getpwnam(user.c_str());
    const struct group *account_group = getgrnam(group.c_str());
    ASSERT_TRUE(account && account_group) << "no user " << user;
    const auto components = full_image();
    // The user's bus, its dump and the image go into a folder of the user's, with a short
    // name: the bus's sockets need short paths. Under sudo the tool reads the image with the
    // user's rights, as it does Velmar's. The environment file stays root's.
    const TempDir users("u");
    ASSERT_EQ(0, chown(users.path().c_str(), account->pw_uid, account_group->gr_gid));
    const std::string image = users.file("fw.img");
    // The image is first built in the test's own folder and then copied into the user's folder,
    // where the tool reads it.
    testsupport::write_file(image, read_file(write_image(components)));
    ASSERT_EQ(0, chown(image.c_str(), account->pw_uid, account_group->gr_gid));
    // The environment file stays in the root-owned test folder, out of the user's reach.
    const std::string dump = users.file("dump"), environment = dir.file("sudo-environment");
    // The loader drops LD_PRELOAD on the way through setuid sudo: a root-owned file hands it over.
    testsupport::write_file(environment, std::string("LD_PRELOAD=") + DEVSIM_UEVENT_PRELOAD_PATH +
                                             ":libumockdev-preload.so.0\n");
    // Only root can read the environment file, and sudo hands its contents to the tool.
    ASSERT_EQ(0, chmod(environment.c_str(), 0600));
    // The rules load the environment file for this user, keep the emulation and sanitizer
    // variables, and let the user run only morvast as root without a password.
    testsupport::SudoersDropIn rules("Defaults:" + user + " env_file=\"" + environment +
                                     "\", env_keep += \"UMOCKDEV_DIR ASAN_OPTIONS UBSAN_OPTIONS\"\n" + user +
                                     " ALL=(root) NOPASSWD: " + kMorvast + "\n");
    ASSERT_TRUE(rules.installed());

    testsupport::ProcessOptions opts;
    // Devsim's 50 s limit plus the same 20 s of room that run gives.
    opts.timeout_ms = 70000;
    // The user's short folder also serves as the child's temporary folder.
    opts.env["TMPDIR"] = users.path();
    // setpriv runs devsim as the user with only the user's group. Devsim then starts the tool
    // through sudo, so the bus and the tool run under different identities.
    const ProcessResult r = testsupport::run_process(
        {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + group, "--clear-groups", kDevsim, "-o", dump, "-t", "50",
         "--", "/usr/bin/sudo", "-A", kMorvast, "image", image},
        opts);

    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("\nBurn " + image + " successfully!\n")) << r.out;
    // The dump is in the user's folder, not the test's own, so the summary is read by full path
    // instead of through summary().
    const auto s = testsupport::read_summary(dump + "/dev0/summary.txt");
    EXPECT_EQ("0,1", value(s, "stages"));
    EXPECT_EQ("2", value(s, "appearances"));
    EXPECT_EQ("0", value(s, "errors")) << value(s, "error");
    EXPECT_TRUE(same_bytes(text_of(components[0].data), read_file(dump + "/dev0/loaded/" + components[0].name)));
    for (size_t i = 1; i < components.size(); i++)
        EXPECT_TRUE(same_bytes(text_of(components[i].data), read_file(dump + "/dev0/flash/" + components[i].name)))
            << components[i].name;
}

// ------------------------------------------------------------------ other commands

TEST_F(MorvastUsb, ListShowsEveryDevice)
{
    // Two devices at different places; -s 1 starts both in stage 1, which the listing reports as
    // the bootloader.
    const ProcessResult r = morvast({"-a", "1:1-2-3", "-a", "2:4", "-s", "1"}, {"-l"});
    EXPECT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("There are 2 USB device in list:")) << r.out;
    for (const char *place : {"Bus:Port 1:1-2-3\n", "Bus:Port 2:4\n"})
        EXPECT_NE(std::string::npos, r.out.find(place)) << place << r.out;
    EXPECT_EQ(2u, count_of(r.out, "\t- Boot stage: Bootloader\n"));
    EXPECT_EQ(2u, count_of(r.out, "\t- Stage: 1\n"));
}

TEST_F(MorvastUsb, ShellResetSendsExactlyItsText)
{
    // shcmd sends one shell command; here it is reset, after which the device leaves the link.
    const ProcessResult r = morvast({}, {"shcmd", "reset"});
    EXPECT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_EQ("1", value(summary(), "shell_commands"));
    // The stored text carries a trailing space after the command word.
    EXPECT_EQ("reset ", stored("shell", "0"));
    EXPECT_NE(std::string::npos, read_file(device_dir(0) + "/events.txt").find("leaving the link (reset)"));
    expect_clean_device();
}

class Hexdump : public MorvastUsb, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(Hexdump, SixteenBytesAtAnAddress)
{
    // Sixteen pattern bytes are placed in a file that devsim maps at address 0x1000.
    const Bytes ram = pattern(16, 0x3c);
    testsupport::write_file(dir.file("ram.bin"), text_of(ram));
    std::vector<std::string> devsim = {"-m", "0x1000:" + dir.file("ram.bin")};
    devsim.insert(devsim.end(), GetParam().begin(), GetParam().end());
    const ProcessResult r = morvast(devsim, {"hexdump", "0x1000", "16"});
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    // The expected line is the address, two spaces, then each byte as "%02x " with an extra space
    // before every fourth byte, followed by an empty line for the next address, 0x1010.
    std::string expected = "00001000:  ";
    // Two hex digits, a space and the terminator fill the four bytes exactly.
    char hex[4];
    for (size_t i = 0; i < ram.size(); i++) {
        if (i && i % 4 == 0)
            expected += " ";
        snprintf(hex, sizeof hex, "%02x ", ram[i]);
        expected += hex;
    }
    expected += "\n00001010:  \n";
    EXPECT_NE(std::string::npos, r.out.find(expected)) << r.out;
    expect_clean_device();
}

// The Slow case passes --slow 400 so the device answers late. The text dumped must be the same.
INSTANTIATE_TEST_SUITE_P(Answers, Hexdump,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--slow", "400"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>> &i) {
                             return std::string(i.param.empty() ? "Prompt" : "Slow");
                         });

class WriteRead : public MorvastUsb, public ::testing::WithParamInterface<const char *> {};

TEST_P(WriteRead, RoundTripThroughDeviceMemory)
{
    // 1 MiB plus 4097 bytes makes the write go out as one full piece and then a short one.
    const Bytes data = pattern((1u << 20) + 4097, 0x5a); // more than one 1 MiB piece
    testsupport::write_file(dir.file("in.bin"), text_of(data));
    // Two separate morvast runs on the same device: the write's data must still be in the device's
    // memory for the read.
    const std::string script = kMorvast + " write 0x200000 in.bin && " + kMorvast + " read 0x200000 " +
                               std::to_string(data.size()) + " out.bin";
    // An HID link starts with 64 KiB packets, which only a bootloader takes: the memory
    // commands do not look at the stage first.
    std::vector<std::string> devsim = {"-i", GetParam()};
    // An HID device is started in stage 1 so it takes the large packets the memory commands send
    // from the start.
    if (std::string(GetParam()) == "hid")
        devsim.insert(devsim.end(), {"-s", "1"});
    const ProcessResult r = run(devsim, {"/bin/sh", "-c", script});
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_TRUE(same_bytes(text_of(data), read_file(dir.file("out.bin"))));
    const std::string events = read_file(device_dir(0) + "/events.txt");
    EXPECT_NE(std::string::npos, events.find("write 0x00200000 1048576\n"));
    // The second piece starts 0x100000 (1 MiB) after 0x200000, at 0x300000, and holds the
    // remaining 4097 bytes.
    EXPECT_NE(std::string::npos, events.find("write 0x00300000 4097\n"));
    expect_clean_device();
}

INSTANTIATE_TEST_SUITE_P(Links, WriteRead, ::testing::Values("bulk", "hid"));

// ------------------------------------------------------------------ devices that misbehave

TEST_F(MorvastUsb, ToleratesStrayZerosBeforeEveryStatusWrapper)
{
    const auto components = full_image();
    const std::string image = write_image(components);
    // Stray zeros before status wrappers, applied to every command.
    const ProcessResult r = morvast({"--stray-zeros", "any:all"}, {"image", image});
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("successfully!"));
    EXPECT_TRUE(same_bytes(text_of(components[2].data), stored("flash", "image.target.os")));
    expect_clean_device();
}

TEST_F(MorvastUsb, ComponentCutOffByADeviceThatComesBackIsSentAgain)
{
    const auto components = full_image();
    const std::string image = write_image(components);
    // The device drops off in the middle of os's data (packets 1-2 were spl's) and returns.
    const ProcessResult r = morvast({"--vanish", "data:4@100"}, {"image", image});
    // The device's return must be reported before the run can succeed.
    EXPECT_NE(std::string::npos, r.out.find(" connected\n")) << r.out;
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    // The cut-off component is announced again, so its name shows up in two announcement lines.
    EXPECT_EQ(2u, count_of(r.out, "Upgrade fwc: image.target.os,")) << "os is sent again";
    for (size_t i = 1; i < components.size(); i++)
        EXPECT_TRUE(same_bytes(text_of(components[i].data), stored("flash", components[i].name))) << components[i].name;
}

struct FailureCase {
    const char *name;
    std::vector<std::string> devsim;
    // Each listed message must appear somewhere in the output, in any order.
    std::vector<std::string> messages; // each must be in the output
    const char *missing;               // the component that must not be in flash
};

void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

class Failure : public MorvastUsb, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failure, IsReportedAndNeverCalledSuccess)
{
    const FailureCase &c = GetParam();
    const std::string image = write_image(full_image());
    // A longer devsim limit for failing runs: 80 s, so the harness waits 100 s.
    const ProcessResult r = morvast(c.devsim, {"image", image}, 80);
    EXPECT_NE(0, r.exit_status);
    EXPECT_EQ(std::string::npos, r.out.find("successfully!")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Burn " + image + " failed!, ret ")) << r.out;
    for (const std::string &m : c.messages)
        EXPECT_NE(std::string::npos, r.out.find(m)) << m << "\n" << r.out;
    // The component that failed must have no stored flash content.
    EXPECT_EQ("", stored("flash", c.missing));
}

// The device vanishes for good; it reports burn result 5 for os; or it answers the burn with a
// wrong status tag, so data is never stored.
INSTANTIATE_TEST_SUITE_P(
    Devices, Failure,
    ::testing::Values(FailureCase{"GoneForGood", {"--vanish", "data:4"}, {"No device is connected"}, "image.target.os"},
                      FailureCase{"BurnResult5",
                                  {"--burn-result", "5:image.target.os"},
                                  {"Error, FWC burn result 5 failed. return 0", "failed!, ret -1"},
                                  "image.target.os"},
                      FailureCase{"WrongStatusTag", {"--wrong-tag", "burn:2"}, {"CSW is not matched"}, "image.target.data"}),
    [](const ::testing::TestParamInfo<FailureCase> &i) { return std::string(i.param.name); });

// Neither a component name nor the image's path can add a line to the output: a failed burn
// never shows the tool's own line for a device it could not open, which would have Velmar run
// the tool again, nor a success line.
TEST_F(MorvastUsb, TextFromTheImageOrItsPathAddsNoLine)
{
    // Text shaped like the tool's own open-failure line, which the tool must never appear to
    // print.
    const std::string not_ready = "[ERROR ]: x()1: Open upg device failed.";
    auto components = full_image();
    // A component name that embeds newlines around that fake line.
    const std::string forged_name = "image.target.os\n" + not_ready + "\n";
    for (imgpack::Component &c : components)
        if (c.name == "image.target.os")
            c.name = forged_name;
    // A folder name carrying a newline, the fake line, a carriage return and a fake success line.
    const std::string folder = dir.file("x\n" + not_ready + "\rBurn it successfully!\n");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    std::string error;
    ASSERT_TRUE(imgpack::write_file(folder + "/fw.img", imgpack::Header(), components, &error)) << error;

    // The device refuses to burn the forged component, so the run fails.
    const ProcessResult r = morvast({"--burn-result", "5:" + forged_name}, {"image", folder + "/fw.img"}, 80);
    EXPECT_NE(0, r.exit_status);

    const std::regex not_ready_line(R"(^\[ERROR \]: \w+\(\)\d+: +Open upg device failed\.$)");
    std::istringstream lines(r.out);
    // No output line may match the fake open failure, contain a carriage return, start with the
    // fake "Burn it" or end with "successfully!".
    for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(std::regex_match(line, not_ready_line)) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        EXPECT_NE(line.compare(0, 7, "Burn it"), 0) << line;
        EXPECT_FALSE(line.size() >= 13 && line.compare(line.size() - 13, 13, "successfully!") == 0) << line;
    }
    // Newline and carriage return inside names are printed as the two-character escapes \n and \r,
    // which keeps each name on one line.
    const std::string shown_folder = dir.path() + "/x\\n" + not_ready + "\\rBurn it successfully!\\n";
    EXPECT_NE(std::string::npos,
              r.out.find("\nUpgrade fwc: image.target.os\\n" + not_ready + "\\n, size 300000 ...\n"))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\nThe Image file: " + shown_folder + "/fw.img, size ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Burn " + shown_folder + "/fw.img failed!, ret -1\n")) << r.out;
    // The component did reach the device, which refused to burn it.
    EXPECT_EQ("", stored("flash", forged_name));
    // The forged name shows up in the device's event log.
    EXPECT_NE(std::string::npos, read_file(device_dir(0) + "/events.txt").find("image.target.os")) ;
}

TEST_F(MorvastUsb, ReadFailsWhenTheDeviceEchoesDataForStatus)
{
    // --echo-read makes the device return data where a status wrapper is expected.
    const ProcessResult r = morvast({"--echo-read"}, {"read", "0x1000", "64", "out.bin"});
    EXPECT_NE(0, r.exit_status);
    EXPECT_NE(std::string::npos, r.out.find("Not recv real CSW.")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Read data from usbupg device failed.")) << r.out;
}

// A short read of the input is a failure, not the end of the file: a folder opens but
// cannot be read.
TEST_F(MorvastUsb, WriteOfAnUnreadableFileFails)
{
    // A folder opens like a file but fails on read, and that error must be reported as such.
    ASSERT_EQ(0, mkdir(dir.file("folder").c_str(), 0755));
    const ProcessResult r = morvast({}, {"write", "0x200000", "folder"});
    EXPECT_NE(0, r.exit_status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Read file folder failed: Is a directory")) << r.out;
    // No memory write reached the device.
    EXPECT_EQ(std::string::npos, read_file(device_dir(0) + "/events.txt").find("write 0x"));
}

// Sizes the device announces are bounded before anything is allocated or asked for.
TEST_F(MorvastUsb, BlockSizeAboveTheBoundFailsClearly)
{
    const std::string image = write_image(full_image());
    // 0x4000000 is 67108864, four times the 16777216 bound.
    const ProcessResult r = morvast({"--loader-block", "0x4000000"}, {"image", image});
    EXPECT_NE(0, r.exit_status);
    EXPECT_NE(std::string::npos, r.out.find("Error, block size 67108864 is above 16777216.")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Burn " + image + " failed!")) << r.out;
    // The first flash component never arrived, so no flash component was written.
    EXPECT_EQ("", stored("flash", "image.target.env"));
}

// Parses the number that follows "max_rss_kb " (11 characters) in devsim's command record, and
// returns -1 when the key is missing, which the caller's ASSERT_GT rejects.
long max_rss_kb(const std::string &command_txt)
{
    const std::string text = read_file(command_txt);
    const size_t at = text.find("max_rss_kb ");
    return at == std::string::npos ? -1 : atol(text.c_str() + at + 11);
}

// A large block only costs filler on the wire, never memory: the tool holds at most one
// buffer of 1 MiB, or the padded component when that is smaller.
TEST_F(MorvastUsb, MemoryDoesNotGrowWithTheBlockSize)
{
    const std::string image = write_image(full_image());
    long rss[2];
    // 4096 bytes against the largest block the tool accepts.
    const char *blocks[2] = {"4096", "0x1000000"}; // 16 MiB, the largest the tool takes
    for (int i = 0; i < 2; i++) {
        const ProcessResult r = morvast({"--loader-block", blocks[i]}, {"image", image});
        ASSERT_EQ(0, r.exit_status) << blocks[i] << "\n" << r.out << r.err;
        expect_clean_device();
        // Read after each run, since the second run writes the same file again.
        rss[i] = max_rss_kb(dir.file("dump/command.txt"));
        ASSERT_GT(rss[i], 0);
    }
    // Half a block: room for the allocator's own ways (AddressSanitizer keeps freed memory a while).
    EXPECT_LT(rss[1] - rss[0], 8192) << "KiB more with 16 MiB blocks: " << rss[0] << " -> " << rss[1];
}

TEST_F(MorvastUsb, DeviceLogSizeAboveTheBoundIsNotFetched)
{
    const std::string image = write_image(full_image());
    // -g asks for the device log; the device claims a log of 0x7ffffff0 bytes.
    const ProcessResult r = morvast({"--log-claim", "0x7ffffff0"}, {"-g", "image", image});
    EXPECT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Device log size 2147483632 is above 1048576, not read.")) << r.out;
    // The log block is never printed; the run still succeeds.
    EXPECT_EQ(std::string::npos, r.out.find("Device log ___")) << r.out;
    expect_clean_device(); // it was never asked for that many bytes
}

TEST_F(MorvastUsb, NoDeviceMeansOpenFailed)
{
    const std::string image = write_image(full_image());
    // One setup has no device at all, the other a device at a different place. Either way, place
    // 1:1-2-5 is missing.
    for (const std::vector<std::string> &devsim :
         {std::vector<std::string>{"--none"}, std::vector<std::string>{"-a", "1:1-2-3"}}) {
        const ProcessResult r = morvast(devsim, {"-d", "1:1-2-5", "image", image});
        // The exit status must be exactly 1, and no component is announced.
        EXPECT_EQ(1, r.exit_status) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.out.find("Open upg device failed.")) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("Upgrade fwc"));
    }
}

} // namespace
