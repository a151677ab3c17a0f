// morvast run by an ordinary user through the real /usr/bin/sudo, under a rule that names the
// tool alone: as root it reads and writes only what that user could. The user, the rule and a
// root-owned copy of the tool are made for the test, which therefore needs root.
#include "imgpack.h"
#include "process.h"
#include "system_user.h"
#include "test_image.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

const std::string kDevsim = DEVSIM_USB_PATH;
const std::string kMorvast = MORVAST_PATH;

// The component the tool extracts first, and the one after it.
const std::string kFirst = "image.target.os";
const std::string kSecond = "image.target.spl";

std::vector<imgpack::Component> two_components()
{
    return {testsupport::image_component(kFirst, "", 3000, 7), testsupport::image_component(kSecond, "", 1000, 9)};
}

std::string text_of(const std::vector<uint8_t> &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

std::set<std::string> names_in(const std::string &folder)
{
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

struct stat stat_of(const std::string &path)
{
    struct stat st = {};
    lstat(path.c_str(), &st);
    return st;
}

size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// Whose a folder is: root's, also writable by the root group, or the test user's.
enum class Owner { root, root_group, user };

class MorvastUnderSudo : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (geteuid() != 0)
            return;
        // Everything the user meets lies below /tmp: the build tree may be closed to others.
        programs = std::make_unique<TempDir>("velmar-test", "/tmp");
        chmod(programs->path().c_str(), 0755);
        tool = programs->file("morvast");
        std::filesystem::copy_file(kMorvast, tool);
        chmod(tool.c_str(), 0755);
        environment = programs->file("sudo-environment");
        write_file(environment, "");
        user = std::make_unique<testsupport::TestUser>();
        // sudo starts the tool with a clean environment; the emulation's variables come from a
        // file the rule names, as the dynamic loader drops them on the way through setuid sudo.
        rules = std::make_unique<testsupport::SudoersDropIn>("Defaults:" + user->name + " env_file=\"" + environment +
                                                             "\"\n" + user->name + " ALL=(root) NOPASSWD: " + tool +
                                                             "\n");
    }

    static void TearDownTestSuite()
    {
        rules.reset();
        user.reset();
        programs.reset();
    }

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << VELMAR_NEEDS_ROOT "makes a user and a sudo rule";
        ASSERT_TRUE(user->created());
        ASSERT_TRUE(rules->installed());
        write_file(environment, "");
    }

    // A folder below a root-owned one every user may pass through, owned by owner.
    std::string folder(Owner owner)
    {
        const std::string path = outer.file(owner == Owner::user ? "user" : "root");
        std::filesystem::create_directory(path);
        chmod(path.c_str(), owner == Owner::root_group ? 0775 : 0755);
        if (owner == Owner::user)
            chown(path.c_str(), uid_t(user->uid), gid_t(user->gid));
        return path;
    }

    // sudo -n tool args..., started by the test user in folder.
    static std::vector<std::string> as_user(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {"/usr/bin/setpriv",
                                         "--reuid=" + std::to_string(user->uid),
                                         "--regid=" + std::to_string(user->gid),
                                         "--init-groups",
                                         "/usr/bin/sudo",
                                         "-n",
                                         tool};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    static ProcessResult run_in(const std::string &cwd, const std::vector<std::string> &args)
    {
        ProcessOptions opts;
        opts.cwd = cwd;
        return testsupport::run_process(as_user(args), opts);
    }

    void expect_users(const std::string &path)
    {
        const struct stat st = stat_of(path);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
        EXPECT_EQ(st.st_uid, uid_t(user->uid)) << path;
        EXPECT_EQ(st.st_gid, gid_t(user->gid)) << path;
    }

    static std::unique_ptr<TempDir> programs;
    static std::string tool;
    static std::string environment;
    static std::unique_ptr<testsupport::TestUser> user;
    static std::unique_ptr<testsupport::SudoersDropIn> rules;

    TempDir outer{"/tmp"};
};

std::unique_ptr<TempDir> MorvastUnderSudo::programs;
std::string MorvastUnderSudo::tool;
std::string MorvastUnderSudo::environment;
std::unique_ptr<testsupport::TestUser> MorvastUnderSudo::user;
std::unique_ptr<testsupport::SudoersDropIn> MorvastUnderSudo::rules;

struct ExtractCase {
    const char *name;
    Owner folder;
    bool existing;         // a file of the first component's name is already there...
    Owner existing_owner;  // ...and belongs to
    const char *cause;     // of the refusal, none when the user may write everything
};

void PrintTo(const ExtractCase &c, std::ostream *os)
{
    *os << c.name;
}

class ExtractUnderSudo : public MorvastUnderSudo, public ::testing::WithParamInterface<ExtractCase> {};

TEST_P(ExtractUnderSudo, WritesOnlyWhatTheUserCould)
{
    const ExtractCase &c = GetParam();
    const std::string work = folder(c.folder);
    const auto components = two_components();
    const std::string image = text_of(imgpack::build(imgpack::Header(), components));
    write_file(work + "/fw.img", image);
    const std::string existing = work + "/" + kFirst;
    if (c.existing) {
        write_file(existing, "precious");
        chmod(existing.c_str(), 0644);
        if (c.existing_owner == Owner::user)
            chown(existing.c_str(), uid_t(user->uid), gid_t(user->gid));
    }
    const std::set<std::string> before = names_in(work);

    const ProcessResult r = run_in(work, {"-e", "fw.img"});

    if (!c.cause) {
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        for (const imgpack::Component &component : components) {
            EXPECT_EQ(read_file(work + "/" + component.name), text_of(component.data)) << component.name;
            expect_users(work + "/" + component.name);
        }
        return;
    }
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    // One line names the file and the cause; nothing else was tried.
    const std::string refusal = "Error, failed to create file " + kFirst + ": " + c.cause + "\n";
    EXPECT_EQ(count_of(r.out, "[ERROR ]"), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, refusal), 1u) << r.out;
    EXPECT_EQ(names_in(work), before);
    if (c.existing) {
        EXPECT_EQ(read_file(existing), "precious");
        const struct stat st = stat_of(existing);
        EXPECT_EQ(st.st_uid, c.existing_owner == Owner::user ? uid_t(user->uid) : 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sudo, ExtractUnderSudo,
    ::testing::Values(ExtractCase{"RootFolder", Owner::root, false, Owner::root, "Permission denied"},
                      // root's groups are not the user's
                      ExtractCase{"RootGroupFolder", Owner::root_group, false, Owner::root, "Permission denied"},
                      ExtractCase{"RootFileInRootFolder", Owner::root, true, Owner::root, "Permission denied"},
                      ExtractCase{"RootFileInUserFolder", Owner::user, true, Owner::root, "Permission denied"},
                      ExtractCase{"UserFolder", Owner::user, false, Owner::root, nullptr},
                      ExtractCase{"UserFileInUserFolder", Owner::user, true, Owner::user, nullptr}),
    [](const ::testing::TestParamInfo<ExtractCase> &i) { return std::string(i.param.name); });

// The log file of a verbose run is the user's, or is not made.
TEST_F(MorvastUnderSudo, LogFileOnlyWhereTheUserMayWrite)
{
    for (Owner owner : {Owner::root, Owner::user}) {
        const std::string work = folder(owner);
        const ProcessResult r = run_in(work, {"-v", "-l"});
        const std::set<std::string> made = names_in(work);
        if (owner == Owner::root) {
            EXPECT_TRUE(made.empty()) << *made.begin();
            EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(Cannot create log file log_[-_0-9]+\.txt: Permission denied)")))
                << r.out;
        } else {
            ASSERT_EQ(made.size(), 1u) << r.out;
            EXPECT_TRUE(std::regex_match(*made.begin(), std::regex(R"(log_[-_0-9]+\.txt)"))) << *made.begin();
            expect_users(work + "/" + *made.begin());
        }
    }
}

// What the user may not read, the tool does not read for them either.
TEST_F(MorvastUnderSudo, ImageTheUserMayNotReadIsNotRead)
{
    const std::string closed = folder(Owner::root);
    chmod(closed.c_str(), 0700);
    write_file(closed + "/fw.img", text_of(imgpack::build(imgpack::Header(), two_components())));

    const ProcessResult r = run_in("/", {"-i", closed + "/fw.img"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("Cannot open file " + closed + "/fw.img"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Image header:"), std::string::npos) << r.out;
}

// Device memory read to a file against the simulated device on an emulated bus: devsim-usb owns
// the bus and runs the user's sudo, after writing the emulation's variables where the rule finds them.
TEST_F(MorvastUnderSudo, MemoryReadToAFileOnlyWhereTheUserMayWrite)
{
    const std::string ram = text_of(testsupport::pattern(64, 0x21));
    write_file(outer.file("ram.bin"), ram);
    for (Owner owner : {Owner::root, Owner::user}) {
        const std::string work = folder(owner);
        const std::string dump = outer.file(owner == Owner::root ? "dump-root" : "dump-user");
        std::string command;
        for (const std::string &arg : as_user({"read", "0x1000", "64", "out.bin"}))
            command += " '" + arg + "'";
        const std::string script = "printf 'LD_PRELOAD=%s\\nUMOCKDEV_DIR=%s\\nASAN_OPTIONS=%s\\nUBSAN_OPTIONS=%s\\n'"
                                   " \"$LD_PRELOAD\" \"$UMOCKDEV_DIR\" \"$ASAN_OPTIONS\" \"$UBSAN_OPTIONS\" > '" +
                                   environment + "' && exec" + command;
        ProcessOptions opts;
        opts.cwd = work;
        opts.timeout_ms = 70000;
        const ProcessResult r = testsupport::run_process(
            {kDevsim, "-o", dump, "-t", "50", "-m", "0x1000:" + outer.file("ram.bin"), "--", "/bin/sh", "-c", script},
            opts);
        ASSERT_FALSE(r.timed_out);
        const std::string events = read_file(dump + "/dev0/events.txt");

        if (owner == Owner::root) {
            EXPECT_NE(r.exit_status, 0) << r.out;
            EXPECT_EQ(count_of(r.out, "[ERROR ]"), 1u) << r.out;
            EXPECT_NE(r.out.find("Open file out.bin failed: Permission denied\n"), std::string::npos) << r.out << r.err;
            EXPECT_TRUE(names_in(work).empty());
            EXPECT_EQ(events.find("read "), std::string::npos) << events;
        } else {
            EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
            EXPECT_EQ(read_file(work + "/out.bin"), ram);
            expect_users(work + "/out.bin");
            EXPECT_NE(events.find("read 0x00001000 64\n"), std::string::npos) << events;
        }
    }
}

} // namespace
