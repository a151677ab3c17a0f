// The command line as a user (or Velmar) meets it: the real morvast binary, no device.
#include "cli/user_files.h"
#include "process.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::run_process;
using testsupport::TempDir;

namespace {

// Path of the binary under test, fixed at build time. Every run passes it as argv[0], and CliTest
// also puts it in place of "%p" in the expected stderr, because the tool's option errors start
// with the name it was called by.
const std::string kMorvast = MORVAST_PATH;

// The help text is split around its version-and-build line, which changes with every build. kHelp
// joins the two halves with the "<build>" marker that normalise_help writes.
const char kHelpBeforeBuildLine[] = "\nQuenlor Upgrade Command Line Tool\n\n";
const char kHelpAfterBuildLine[] =
    "Usage: morvast options command arguments...\n"
    "  -h, --help                             Show this help.\n"
    "  -i, --imagefile <image file>           Parse a image file\n"
    "  -e, --extract <image file>             Extract firmware components from image file\n"
    "  -l, --list                             List all connected devices.\n"
    "  -d, --dev bus:portnum                  Use specific usb upgrade device\n"
    "  -p, --progress                         Print burn progress\n"
    "  -u, --uart COM<ID>                     Use specific uart upgrade com port\n"
    "  -b, --baudrate <baud rate>             Set the maximum transmission baud rate\n"
    "  -v, --verbose                          Show the verbose log\n"
    "  -g, --log                              Show the device log\n"
    "                                         Default use the first device in the list.\n"
    "  write <address> <file> [skip] [len]    Download file's content to device memory.\n"
    "  read <address> <length> <file>         Read device memory to file in byte.\n"
    "  writel <address> <value>               Write long(32-bit) value to address.\n"
    "  readl <address>                        Read long(32-bit) value at address.\n"
    "  exec <address>                         Execute firmware at address.\n"
    "  hexdump <address> <length>             Hex dump memory area.\n"
    "  shcmd \"u-boot shell string\"          Run U-Boot shell command.\n"
    "  image <file> [fwc list]                Upgrade QZV image file to device.\n"
    "                                         e.g.: morvast image xx.img\n"
    "                                         e.g.: morvast image xx.img kernel,rootfs\n"
    "  log                                    Show the device log.\n"
    "                                         Component name get by command: morvast -i <img file>\n"
    "\n"
    "Example:\n"
    "  morvast -l\n"
    "  morvast write 0x12345678 fw.bin\n"
    "  morvast -d 1:1-2-3 write 0x12345678 fw.bin\n\n";

// The help text with its build date and time replaced by a fixed marker.
std::string normalise_help(const std::string &out)
{
    // Matches the fixed version, then a build date (month abbreviation, space-padded day,
    // four-digit year), an hh:mm:ss time and the two newlines after them. Swallowing the newlines
    // is why kHelp has nothing between "<build>" and "Usage:". The pattern is static, so it is
    // compiled once for all cases. Output without such a line passes through unchanged and then
    // cannot equal kHelp.
    static const std::regex build_line(
        R"(V1\.4\.8, built on [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\n\n)");
    return std::regex_replace(out, build_line, "<build>");
}

// Expected stdout of every run that prints the help once, after normalise_help. A case that prints
// something before the help prepends it, as DevWithBaudRate does.
const std::string kHelp =
    std::string(kHelpBeforeBuildLine) + "<build>" + std::string(kHelpAfterBuildLine);

// A logged line: level name, the "function()line: " prefix, the text. The prefix is
// written here as "function()<line>: <40>" when the tool padded it to 40 columns.
std::string logged(const std::string &level, const std::string &function, const std::string &text)
{
    // For example, logged("[ERROR ]", "morvast", "Open upg device failed.\n") gives "[ERROR ]:
    // morvast()<line>: <40>Open upg device failed.\n". normalise_lines turns the real line into
    // this only when its padding is right.
    return level + ": " + function + "()<line>: <40>" + text;
}

// Replaces each "function()123:    " prefix by the form logged() writes, so that the
// tests do not depend on line numbers but do check the padding.
std::string normalise_lines(const std::string &out)
{
    // Group 1 is the function name, group 2 the line number and group 3 every space after the
    // colon, so a match spans the whole padded prefix up to the message text.
    static const std::regex prefix(R"(([A-Za-z_][A-Za-z_0-9]*)\(\)([0-9]+): ( *))");
    std::string result;
    auto begin = std::sregex_iterator(out.begin(), out.end(), prefix);
    size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        const std::smatch &m = *it;
        // The prefix without padding is the name, "()", the digits and ": ". For "morvast()293: "
        // that is 7+2+3+2 = 14 columns, so a correct line has 26 spaces and a match exactly 40
        // wide. A prefix already 40 or wider must have no spaces at all. Anything else becomes
        // "<bad padding>", so the comparison fails and shows where.
        size_t width = m.length(0);
        size_t unpadded = m.length(1) + 2 + m.length(2) + 2;
        bool padded_to_40 = unpadded >= 40 ? m.length(3) == 0 : width == 40;
        // Text between matches is copied unchanged, including the level name in front of each
        // prefix; last marks the end of the previous match.
        result += out.substr(last, m.position(0) - last);
        result += m.str(1) + "()<line>: " + (padded_to_40 ? "<40>" : "<bad padding>");
        last = m.position(0) + width;
    }
    // Appends the tail after the last match, or the whole output when nothing matched.
    return result + out.substr(last);
}

// One run of the tool. name becomes the test's name and args follow the program path.
// posixly_correct sets or removes POSIXLY_CORRECT. status is the expected exit status, out the
// expected stdout and err the expected stderr, which is compared as is.
struct CliCase {
    const char *name;
    std::vector<std::string> args;
    bool posixly_correct;
    int status;
    std::string out; // after normalise_help / normalise_lines
    std::string err; // "%p" stands for the program path
};

// gtest finds this for the parameter, so failure messages show the case name instead of a byte
// dump of the struct.
void PrintTo(const CliCase &c, std::ostream *os)
{
    *os << c.name;
}

class CliTest : public testing::TestWithParam<CliCase> {};

TEST_P(CliTest, PrintsAndExits)
{
    const CliCase &c = GetParam();
    // An empty working folder per case keeps any file the tool creates out of other cases and out
    // of the build tree.
    TempDir cwd;
    ProcessOptions opts;
    opts.cwd = cwd.path();
    // The variable is removed when not wanted, so a value inherited from the environment that runs
    // the tests cannot change how options are parsed and worded.
    if (c.posixly_correct)
        opts.env["POSIXLY_CORRECT"] = "1";
    else
        opts.unset_env.push_back("POSIXLY_CORRECT");

    std::vector<std::string> argv{kMorvast};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult r = run_process(argv, opts);

    // Only err has "%p" replaced. out is normalised instead, since it carries the build line and
    // the logged prefixes.
    std::string err = std::regex_replace(c.err, std::regex("%p"), kMorvast);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(normalise_lines(normalise_help(r.out)), c.out);
    EXPECT_EQ(r.err, err);
}

// The tool follows each of these logged lines with one empty line, which both constants include.
const std::string kOpenFailed =
    logged("[ERROR ]", "morvast", "Open upg device failed.\n") + "\n";
const std::string kFormatError =
    logged("[ERROR ]", "__set_usbupg_device", "busnum:portnum format error.\n") + "\n";

// Option errors go to stderr, yet the help follows and the status stays 0. POSIXLY_CORRECT turns
// "invalid" into "illegal" and stops permuting, so in OptionsAfterCommandPosix "-d 1" stays behind
// the command and the open fails before any format check. Unknown commands exit 255. A command's
// own arguments are looked at only after the device opens, as ArgumentsCheckedAfterOpen shows.
// Options alone without a command print nothing and exit 0.
INSTANTIATE_TEST_SUITE_P(
    Morvast, CliTest,
    testing::Values(
        CliCase{"NoArguments", {}, false, 0, kHelp, ""},
        CliCase{"ShortHelp", {"-h"}, false, 0, kHelp, ""},
        CliCase{"LongHelpPrefix", {"--he"}, false, 0, kHelp, ""},
        CliCase{"QuestionMark", {"?"}, false, 0, kHelp, ""},
        CliCase{"UnknownOption", {"-z"}, false, 0, kHelp, "%p: invalid option -- z\n"},
        CliCase{"UnknownOptionPosix", {"-z"}, true, 0, kHelp, "%p: illegal option -- z\n"},
        CliCase{"UnknownLongOption", {"--zz=1"}, false, 0, kHelp,
                "%p: unrecognized option `--zz=1'\n"},
        CliCase{"AmbiguousPrefix", {"--l"}, false, 0, kHelp, "%p: option `--l' is ambiguous\n"},
        CliCase{"MissingShortValue", {"-b"}, false, 0, kHelp,
                "%p: option requires an argument -- b\n"},
        CliCase{"MissingLongValue", {"--dev"}, false, 0, kHelp,
                "%p: option `--dev' requires an argument\n"},
        CliCase{"ValueNotAllowed", {"--help=x"}, false, 0, kHelp,
                "\t\t\t\t\t\t\t\t\t\t\t  %p: option `--help' doesn't allow an argument\n"},
        CliCase{"DevWithoutColon", {"-d", "1"}, false, 1, kFormatError, ""},
        CliCase{"DevValueAfterEquals", {"--dev=1"}, false, 1, kFormatError, ""},
        CliCase{"DevPathLongerThanUsb", {"-d", "1:1-2-3-4-5-6-7-8", "readl", "0"}, false, 1,
                kFormatError, ""},
        CliCase{"DevWithBaudRate", {"-d", "1:1-2-3", "-b", "921600", "readl", "0x0"}, false, 0,
                logged("[ERROR ]", "morvast", "Wrong options combination.\n") + "\n" + kHelp, ""},
        CliCase{"DevWithUart", {"-d", "1:1", "-u", "/dev/null", "readl", "0x0"}, false, 0,
                logged("[ERROR ]", "morvast", "Wrong options combination.\n") + "\n" + kHelp, ""},
        // Refused before any port is opened: the device must never hear of such a speed.
        CliCase{"BaudRateTheHostCannotSet", {"-u", "/dev/null", "-b", "123456", "readl", "0x0"},
                false, 1, logged("[ERROR ]", "morvast", "Baud rate 123456 is not supported.\n") + "\n",
                ""},
        CliCase{"BaudRateNotANumber", {"-b", "fast", "-u", "/dev/null", "readl", "0x0"}, false, 1,
                logged("[ERROR ]", "morvast", "Baud rate fast is not supported.\n") + "\n", ""},
        CliCase{"ImageInfoWithMoreArguments", {"-i", "a.img", "-v"}, false, 0,
                logged("[ERROR ]", "__cmd_image_info", "Invalid arguments.\n") + "\n", ""},
        CliCase{"ExtractWithMoreArguments", {"-p", "-e", "a.img"}, false, 0,
                logged("[ERROR ]", "__cmd_image_extract", "Invalid arguments.\n") + "\n", ""},
        CliCase{"LogWordIsNoCommand", {"log"}, false, 255, "\nCommand 'log' not found!\n\n", ""},
        CliCase{"UnknownCommandBeforeDevice", {"flash", "x"}, false, 255,
                "\nCommand 'flash' not found!\n\n", ""},
        CliCase{"DoubleDashEndsOptions", {"--", "-h"}, false, 255, "\nCommand '-h' not found!\n\n",
                ""},
        CliCase{"NoDevice", {"readl", "0x0"}, false, 1, kOpenFailed, ""},
        CliCase{"ArgumentsCheckedAfterOpen", {"write"}, false, 1, kOpenFailed, ""},
        CliCase{"OptionsAfterCommand", {"readl", "0x0", "-d", "1"}, false, 1, kFormatError, ""},
        CliCase{"OptionsAfterCommandPosix", {"readl", "0x0", "-d", "1"}, true, 1, kOpenFailed, ""},
        CliCase{"HelpAfterCommand", {"image", "a.img", "-h"}, false, 0, kHelp, ""},
        CliCase{"OptionsWithoutCommand", {"-p", "-g"}, false, 0, "", ""},
        CliCase{"ListWithoutDevices", {"-l"}, false, 0,
                logged("[ERROR ]", "__get_usbupg_device_list", "No usbupg device is found.\n") +
                    "\n",
                ""}),
    [](const testing::TestParamInfo<CliCase> &info) { return std::string(info.param.name); });

TEST(CliLogFile, VerboseRunWritesTimestampedLogFile)
{
    TempDir cwd;
    ProcessOptions opts;
    opts.cwd = cwd.path();
    // Times taken just before and after the run, so the second the log name carries lies between
    // them.
    time_t before = time(nullptr);
    ProcessResult r = run_process({kMorvast, "-v", "readl", "0x0"}, opts);
    time_t after = time(nullptr);
    ASSERT_EQ(r.exit_status, 1);

    // The name carries the start time to the second.
    std::string found;
    // Each whole second from before to after is tried, since the run can cross a second boundary;
    // the name uses local time, as localtime gives it. A name counts only when a file by that name
    // with some content is found.
    for (time_t t = before; t <= after && found.empty(); t++) {
        char name[64];
        strftime(name, sizeof(name), "log_%Y-%m-%d_%H-%M-%S.txt", localtime(&t));
        if (!testsupport::read_file(cwd.file(name)).empty())
            found = cwd.file(name);
    }
    ASSERT_FALSE(found.empty()) << "no log file named after the start time";

    std::string content = testsupport::read_file(found);
    // Lines in the log file carry a bracketed date and time after the level, which the stdout
    // lines lack. The padding spaces are matched loosely here.
    std::regex line(R"(\[ERROR \]: \[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\]: )"
                    R"(morvast\(\)[0-9]+: +Open upg device failed\.\n\n)");
    EXPECT_TRUE(std::regex_search(content, line)) << content;
}

// The tool runs as root under sudo: a link planted under the log file's name (which
// anyone can predict) must not make it write anywhere else.
TEST(CliLogFile, LinkPlantedUnderTheLogNameIsNotFollowed)
{
    // The victim sits outside the working folder, so a write through any link would show in its
    // content.
    TempDir outer;
    const std::string work = outer.file("work");
    std::filesystem::create_directory(work);
    const std::string victim = outer.file("victim");
    testsupport::write_file(victim, "precious");
    std::vector<std::string> planted;
    const time_t now = time(nullptr);
    // The links cover every name from one second before now to five after, so the run meets a link
    // under its log name if it starts within that span.
    for (time_t t = now - 1; t <= now + 5; t++) {
        char name[64];
        strftime(name, sizeof(name), "log_%Y-%m-%d_%H-%M-%S.txt", localtime(&t));
        planted.push_back(work + "/" + name);
        std::filesystem::create_symlink(victim, planted.back());
    }

    ProcessOptions opts;
    opts.cwd = work;
    ProcessResult r = run_process({kMorvast, "-v", "readl", "0x0"}, opts);
    EXPECT_EQ(r.exit_status, 1);
    // The run still ends as it does without a device, and stdout names the log file that could not
    // be created.
    EXPECT_NE(r.out.find("Cannot create log file log_"), std::string::npos) << r.out;
    // A write through the link would change this content.
    EXPECT_EQ(testsupport::read_file(victim), "precious");
    // Each planted name must still be a link: the tool neither removed nor replaced it.
    for (const std::string &link : planted)
        EXPECT_TRUE(std::filesystem::is_symlink(link)) << link;
}

TEST(CliLogFile, QuietRunWritesNoLogFile)
{
    TempDir cwd;
    ProcessOptions opts;
    opts.cwd = cwd.path();
    ProcessResult r = run_process({kMorvast, "readl", "0x0"}, opts);
    ASSERT_EQ(r.exit_status, 1);
    ProcessResult ls = run_process({"/bin/ls", "-A", cwd.path()});
    // Without -v no log is written. ls -A lists hidden files too, so empty output means the folder
    // stayed empty.
    EXPECT_EQ(ls.out, "");
}

// Expected outcome of qzvupg_invoker_parse for one pair of variables and one effective uid. result
// is its return value and take_rights whether the user's rights are taken. uid and gid are checked
// only when take_rights is 1.
struct InvokerCase {
    const char *sudo_uid; // nullptr: unset
    const char *sudo_gid;
    uid_t euid;
    int result;
    int take_rights;
    uid_t uid;
    gid_t gid;
};

// Whose rights the tool takes for its files, from what sudo left in the environment.
TEST(Invoker, SudoVariablesAreTakenOnlyWhenTheyNameAUserStrictly)
{
    // For root, only canonical decimal numbers are accepted: no sign, spaces, leading zero ("00"
    // fails though "0" passes), hex or trailing text, and nothing above 4294967294. Both variables
    // must be set. SUDO_UID 0 takes no rights. When the effective uid is not 0, the call succeeds
    // and takes no rights whatever the variables hold.
    const InvokerCase cases[] = {
        {"1000", "1001", 0, 0, 1, 1000, 1001},
        {"4294967294", "7", 0, 0, 1, 4294967294u, 7},
        {"1000", "0", 0, 0, 1, 1000, 0}, // checked against the user's entry later
        {"0", "0", 0, 0, 0, 0, 0},       // root ran sudo
        {nullptr, nullptr, 0, 0, 0, 0, 0}, // root without sudo
        {"1000", "1000", 1000, 0, 0, 0, 0}, // not root: our own rights are the user's
        {"x", "y", 1000, 0, 0, 0, 0},
        {"1000", nullptr, 0, -1, 0, 0, 0},
        {nullptr, "1000", 0, -1, 0, 0, 0},
        {"", "1000", 0, -1, 0, 0, 0},
        {"1000", "", 0, -1, 0, 0, 0},
        {"-1", "1000", 0, -1, 0, 0, 0},
        {"+1000", "1000", 0, -1, 0, 0, 0},
        {" 1000", "1000", 0, -1, 0, 0, 0},
        {"1000 ", "1000", 0, -1, 0, 0, 0},
        {"01000", "1000", 0, -1, 0, 0, 0},
        {"00", "0", 0, -1, 0, 0, 0},
        {"0x3e8", "1000", 0, -1, 0, 0, 0},
        {"1000", "1000x", 0, -1, 0, 0, 0},
        {"4294967295", "1000", 0, -1, 0, 0, 0}, // (uid_t)-1 changes nothing
        {"4294967296", "1000", 0, -1, 0, 0, 0},
        {"99999999999999999999999", "1000", 0, -1, 0, 0, 0},
    };
    for (const InvokerCase &c : cases) {
        struct qzvupg_invoker who;
        // Filled with a non-zero byte, so a field the parser leaves unset cannot pass a check by
        // happening to be zero.
        memset(&who, 0x5a, sizeof(who));
        const std::string label = std::string(c.sudo_uid ? c.sudo_uid : "(unset)") + " " +
                                  (c.sudo_gid ? c.sudo_gid : "(unset)") + " euid " + std::to_string(c.euid);
        EXPECT_EQ(qzvupg_invoker_parse(c.sudo_uid, c.sudo_gid, c.euid, &who), c.result) << label;
        // After a failure the struct's content is not checked.
        if (c.result != 0)
            continue;
        EXPECT_EQ(who.take_rights, c.take_rights) << label;
        if (c.take_rights) {
            EXPECT_EQ(who.uid, c.uid) << label;
            EXPECT_EQ(who.gid, c.gid) << label;
        }
    }
}

// As root, SUDO_UID and SUDO_GID that name no user of this system stop the tool before it
// opens anything.
TEST(Invoker, RootWithSudoVariablesThatNameNoUserOpensNothing)
{
    // Only a root run reads these variables, so nothing can be checked under another uid.
    if (geteuid() != 0)
        GTEST_SKIP() << VELMAR_NEEDS_ROOT "the variables count only for root";
    // line is the expected message. The first and last uids fail parsing and get the shorter "name
    // no user"; the other two parse but match no user. In the last case the uid holds a newline
    // and a fake level, and the message must show it escaped as "\n" so it cannot start a forged
    // log line.
    const struct {
        const char *uid;
        const char *gid;
        const char *line;
    } cases[] = {
        {"1000x", "1000", "SUDO_UID 1000x and SUDO_GID 1000 name no user: no file is opened.\n"},
        // a user whose own group is not root's (nobody's, on Debian) given root's group
        {"65534", "0", "SUDO_UID 65534 and SUDO_GID 0 name no user of this system: no file is opened.\n"},
        {"3999999999", "3999999999",
         "SUDO_UID 3999999999 and SUDO_GID 3999999999 name no user of this system: no file is opened.\n"},
        {"12\n[ERROR ]: x", "0", "SUDO_UID 12\\n[ERROR ]: x and SUDO_GID 0 name no user: no file is opened.\n"},
    };
    for (const auto &c : cases) {
        // The second case needs user 65534 to exist with a primary group other than 0, so that gid
        // 0 does not fit it; otherwise the case is skipped.
        const struct passwd *pw = getpwuid(65534);
        if (std::string(c.uid) == "65534" && (!pw || pw->pw_gid == 0))
            continue;
        TempDir cwd;
        // An empty image gives -e something to open, and -v would create a log file, so the tool
        // has files it could write.
        testsupport::write_file(cwd.file("fw.img"), "");
        ProcessOptions opts;
        opts.cwd = cwd.path();
        opts.env["SUDO_UID"] = c.uid;
        opts.env["SUDO_GID"] = c.gid;
        ProcessResult r = run_process({kMorvast, "-v", "-e", "fw.img"}, opts);
        EXPECT_EQ(r.exit_status, 1) << c.uid;
        EXPECT_EQ(normalise_lines(r.out), logged("[ERROR ]", "qzvupg_invoker_init", c.line) + "\n") << c.uid;
        // The folder must hold only fw.img afterwards: neither a log file nor an extracted file
        // was created.
        EXPECT_EQ(run_process({"/bin/ls", "-A", cwd.path()}).out, "fw.img\n") << c.uid;
    }
}

} // namespace
