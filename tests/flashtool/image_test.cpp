// Reading, showing and extracting packed images through the real morvast binary.
#include "image/image.h"
#include "imgpack.h"
#include "process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::read_file;
using testsupport::run_process;
using testsupport::TempDir;

namespace {

const std::string kMorvast = MORVAST_PATH;

// Byte i is the low byte of i*31+seed, for example 1, 32, 63 for seed 1. Different seeds give
// different contents, so a component written from the wrong place does not match.
std::vector<uint8_t> pattern(size_t len, uint8_t seed)
{
    std::vector<uint8_t> data(len);
    for (size_t i = 0; i < len; i++)
        data[i] = uint8_t(i * 31 + seed);
    return data;
}

// Platform, product, version, media type and media id, in the order the info output lists them.
imgpack::Header sample_header()
{
    return {"qzv-a1", "Kv031", "1.2.3", "emmc", "0x15"};
}

// Each component is name, partition, attributes, RAM address and data. The first holds 1000 bytes
// and the second 3000, placed back to back in the image.
std::vector<imgpack::Component> sample_components()
{
    return {
        {"image.target.spl", "spl", "autorun", 0x80000000u, pattern(1000, 1)},
        {"image.target.os", "os", "", 0, pattern(3000, 2)},
    };
}

std::string to_string(const std::vector<uint8_t> &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Overwrites four bytes at offset, least significant first; offset+4 must not pass the end of
// image.
void put_le32(std::string &image, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        image[offset + i] = char((value >> (8 * i)) & 0xFF);
}

// Strips the "function()line:" prefix of logged lines down to the function name.
std::string without_line_numbers(const std::string &out)
{
    // This also drops the padding after the colon, so only the function name and the text are
    // compared.
    return std::regex_replace(out, std::regex(R"(\(\)[0-9]+: +)"), "(): ");
}

ProcessResult morvast_in(const TempDir &dir, std::vector<std::string> args)
{
    ProcessOptions opts;
    opts.cwd = dir.path();
    args.insert(args.begin(), kMorvast);
    return run_process(args, opts);
}


// fmt must take exactly one unsigned conversion; the result is cut to 63 characters.
std::string format(const char *fmt, uint32_t value)
{
    char buf[64];
    snprintf(buf, sizeof(buf), fmt, value);
    return buf;
}

TEST(ImageInfo, ShowsHeaderAndEveryComponent)
{
    TempDir dir;
    auto components = sample_components();
    std::string image = to_string(imgpack::build(sample_header(), components));
    testsupport::write_file(dir.file("fw.img"), image);

    ProcessResult r = morvast_in(dir, {"-i", "fw.img"});
    ASSERT_EQ(r.exit_status, 0);

    // The header takes 0x800 bytes and each component record 0x200, so two records give a meta
    // size of 0x400 and data starting at 0x800+0x400 = 0xC00. The file size 0xFA0 is 1000+3000.
    std::string expected = "Image file: fw.img\n"
                           "Image header:\n"
                           "\tmagic      : QZV.FW\n"
                           "\tplatform   : qzv-a1\n"
                           "\tproduct    : Kv031\n"
                           "\tversion    : 1.2.3\n"
                           "\tmedia type : emmc\n"
                           "\tmedia id   : 0x15\n"
                           "\tmeta offset: 0x800\n"
                           "\tmeta size  : 0x400\n"
                           "\tfile offset: 0xC00\n"
                           "\tfile size  : 0xFA0\n"
                           "\tex flag    : 0x0\n"
                           "\tex offset  : 0x0\n"
                           "\tex size    : 0x0\n";
    // Each component's data follows the previous one, so the second starts at 0xC00+1000 = 0xFE8.
    uint32_t offset = 0xC00;
    for (size_t i = 0; i < components.size(); i++) {
        const imgpack::Component &c = components[i];
        expected += "FWC Info " + std::to_string(i) + ":\n";
        expected += "\tmagic      : FWC\n";
        expected += "\tname       : " + c.name + "\n";
        expected += "\tpartition  : " + c.partition + "\n";
        expected += format("\toffset     : 0x%X\n", offset);
        expected += format("\tsize       : 0x%X\n", uint32_t(c.data.size()));
        expected += format("\tCRC        : 0x%X\n", imgpack::crc32(c.data.data(), c.data.size()));
        expected += format("\tRAM        : 0x%X\n", c.ram);
        expected += "\tAttributes : " + c.attr + "\n";
        offset += uint32_t(c.data.size());
    }
    EXPECT_EQ(r.out, expected);
}

// Text from the image, and the image's own name, never add or break a line of the output:
// their control characters are shown as escapes, and the file is still named as the image says.
TEST(ImageText, ControlCharactersAreShownEscapedByInfoAndExtraction)
{
    TempDir dir;
    // The forged text imitates a whole log line. The product takes only its first 40 characters,
    // which end in "Open upg d".
    const std::string forged = "\n[ERROR ]: morvast()293:      Open upg device failed.\n";
    const imgpack::Header header = {"a\nb", "Kv031" + forged.substr(0, 40), "1\r2", "\x1b[31m", "x\ty"};
    const std::vector<imgpack::Component> components = {
        {"os" + forged, "p\nq", "run\x7f", 0, pattern(100, 1)},
    };
    const std::string image = "new\nline.img";
    testsupport::write_file(dir.file(image), to_string(imgpack::build(header, components)));

    ProcessResult info = morvast_in(dir, {"-i", image});
    EXPECT_EQ(info.exit_status, 0);
    // With one record the meta size is 0x200, so the data starts at 0xA00 and is 0x64 = 100 bytes.
    EXPECT_EQ(info.out, "Image file: new\\nline.img\n"
                        "Image header:\n"
                        "\tmagic      : QZV.FW\n"
                        "\tplatform   : a\\nb\n"
                        "\tproduct    : Kv031\\n[ERROR ]: morvast()293:      Open upg d\n"
                        "\tversion    : 1\\r2\n"
                        "\tmedia type : \\x1b[31m\n"
                        "\tmedia id   : x\\ty\n"
                        "\tmeta offset: 0x800\n"
                        "\tmeta size  : 0x200\n"
                        "\tfile offset: 0xA00\n"
                        "\tfile size  : 0x64\n"
                        "\tex flag    : 0x0\n"
                        "\tex offset  : 0x0\n"
                        "\tex size    : 0x0\n"
                        "FWC Info 0:\n"
                        "\tmagic      : FWC\n"
                        "\tname       : os\\n[ERROR ]: morvast()293:      Open upg device failed.\\n\n"
                        "\tpartition  : p\\nq\n"
                        "\toffset     : 0xA00\n"
                        "\tsize       : 0x64\n" +
                            format("\tCRC        : 0x%X\n", imgpack::crc32(components[0].data.data(), 100)) +
                            "\tRAM        : 0x0\n"
                            "\tAttributes : run\\x7f\n");

    ProcessResult extract = morvast_in(dir, {"-e", image});
    EXPECT_EQ(extract.exit_status, 0);
    EXPECT_EQ(extract.out, "Extracting from image file: new\\nline.img\n"
                           "  os\\n[ERROR ]: morvast()293:      Open upg device failed.\\n from 0xa00 \tsize 100\n");
    // Only the printed name is escaped: the file on disk carries the raw name with its control
    // characters.
    EXPECT_EQ(read_file(dir.file(components[0].name)), to_string(components[0].data));
}

// A way to damage a valid image, and what both commands then do. info_out is the expected output
// after the file line, still_extracts whether image.target.spl appears, and extract_status the
// exit status of --extract.
struct BadImage {
    const char *name;
    void (*damage)(std::string &image);
    std::string info_out;   // after "Image file: fw.img\n", line numbers stripped
    bool still_extracts;    // the first component is extracted
    int extract_status;     // 1 when the extraction failed at some point
};

// Spelled exactly as the tool prints it.
const std::string kNotSupported =
    "[ERROR ]: image_display_info(): Error, not supportted image file.\n";
const std::string kIllegalSize = "[ERROR ]: image_display_info(): Error, file size is illegal.\n";

void PrintTo(const BadImage &c, std::ostream *os)
{
    *os << c.name;
}

class ImageValidation : public testing::TestWithParam<BadImage> {};

TEST_P(ImageValidation, DisplayRejectsAndExtractionDecides)
{
    const BadImage &c = GetParam();
    TempDir dir;
    std::string image = to_string(imgpack::build(sample_header(), sample_components()));
    c.damage(image);
    testsupport::write_file(dir.file("fw.img"), image);

    ProcessResult info = morvast_in(dir, {"-i", "fw.img"});
    // -i exits 0 even when it rejects the image; only the extraction's status reflects the damage.
    EXPECT_EQ(info.exit_status, 0);
    EXPECT_EQ(without_line_numbers(info.out), "Image file: fw.img\n" + c.info_out);

    ProcessResult extract = morvast_in(dir, {"--extract", "fw.img"});
    EXPECT_EQ(extract.exit_status, c.extract_status);
    EXPECT_EQ(std::filesystem::exists(dir.file("image.target.spl")), c.still_extracts);
}

// 2047 bytes is one short of the 2048-byte header, and -i then prints nothing more. Changing byte
// 6 makes -i report the image as unsupported. One extra byte fails -i's size check while
// extraction still succeeds. One missing byte fails both, but only after the first component was
// written.
INSTANTIATE_TEST_SUITE_P(
    Morvast, ImageValidation,
    testing::Values(
        BadImage{"ShortFileSilently", [](std::string &img) { img.resize(2047); }, "", false, 1},
        BadImage{"SeventhMagicByte", [](std::string &img) { img[6] = 'X'; }, kNotSupported, false,
                 1},
        BadImage{"OneByteLonger", [](std::string &img) { img.push_back('\0'); }, kIllegalSize,
                 true, 0},
        // the last component's last byte is missing
        BadImage{"OneByteShorter", [](std::string &img) { img.pop_back(); }, kIllegalSize, true,
                 1}),
    [](const testing::TestParamInfo<BadImage> &info) { return std::string(info.param.name); });

// Each call writes the image into its own fresh folder.
std::string info_of(const std::string &image)
{
    TempDir dir;
    testsupport::write_file(dir.file("fw.img"), image);
    return morvast_in(dir, {"-i", "fw.img"}).out;
}

TEST(ImageInfo, RecordCountIsMetaSizeRoundedDown)
{
    // One record packed; the length check still has to hold, so file_size absorbs the change.
    std::string image = to_string(imgpack::build(sample_header(), {sample_components()[1]}));
    // Bytes after the 2048-byte header: one 512-byte record and 3000 data bytes, so 3512.
    uint32_t total_after_header = uint32_t(image.size()) - 2048;

    // Meta size sits at offset 336 and file size at 344. With a meta size of 1023 the file size
    // becomes 3512-1023 = 2489, keeping their sum equal to what follows the header. 1023 rounds
    // down to one 512-byte record.
    put_le32(image, 336, 1023);
    put_le32(image, 344, total_after_header - 1023);
    std::string one = info_of(image);
    EXPECT_NE(one.find("FWC Info 0:"), std::string::npos) << one;
    EXPECT_EQ(one.find("FWC Info 1:"), std::string::npos) << one;

    // 511 is less than one record, so the header is shown but no component.
    put_le32(image, 336, 511);
    put_le32(image, 344, total_after_header - 511);
    std::string none = info_of(image);
    EXPECT_NE(none.find("\tex size    : 0x0\n"), std::string::npos) << none;
    EXPECT_EQ(none.find("FWC Info"), std::string::npos) << none;
}

TEST(ImageInfo, MissingFile)
{
    TempDir dir;
    ProcessResult r = morvast_in(dir, {"-i", "nothing.img"});
    // A missing file still exits 0, with the error in stdout.
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(without_line_numbers(r.out),
              "Image file: nothing.img\n"
              "[ERROR ]: image_display_info(): Cannot open file nothing.img\n");
}

TEST(ImageExtract, WritesEachComponentIntoCurrentFolder)
{
    TempDir dir;
    auto components = sample_components();
    testsupport::write_file(dir.file("fw.img"), to_string(imgpack::build(sample_header(), components)));
    // A longer file already under the second name must be replaced and cut to the component's 3000
    // bytes, which the exact comparison below checks.
    testsupport::write_file(dir.file("image.target.os"), std::string(10000, 'x'));

    ProcessResult r = morvast_in(dir, {"-e", "fw.img"});
    ASSERT_EQ(r.exit_status, 0);
    // Offsets 0xc00 and 0xfe8 match the layout that ShowsHeaderAndEveryComponent derives.
    EXPECT_EQ(r.out, "Extracting from image file: fw.img\n"
                     "  image.target.spl               from 0xc00 \tsize 1000\n"
                     "  image.target.os                from 0xfe8 \tsize 3000\n");
    for (const imgpack::Component &c : components)
        EXPECT_EQ(read_file(dir.file(c.name)), to_string(c.data)) << c.name;
}

TEST(ImageExtract, RefusesNamesThatLeaveTheFolder)
{
    // "../x" would leave the folder upward and "sub/x" downward. sub exists so that the second
    // name would succeed if it were followed.
    for (const char *bad : {"../x", "sub/x"}) {
        TempDir outer;
        std::string work = outer.file("work");
        std::filesystem::create_directory(work);
        std::filesystem::create_directory(work + "/sub");
        std::vector<imgpack::Component> components = {
            {"first", "", "", 0, pattern(10, 3)},
            {bad, "", "", 0, pattern(10, 4)},
            {"last", "", "", 0, pattern(10, 5)},
        };
        testsupport::write_file(work + "/fw.img",
                                to_string(imgpack::build(sample_header(), components)));

        ProcessOptions opts;
        opts.cwd = work;
        ProcessResult r = run_process({kMorvast, "-e", "fw.img"}, opts);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_NE(without_line_numbers(r.out)
                      .find(std::string("[ERROR ]: image_dump(): Error, failed to create file ") +
                            bad + ": it names no file of this folder\n"),
                  std::string::npos)
            << r.out;
        // The component before the bad name is written and the one after is not: extraction stops
        // at the first refused name.
        EXPECT_TRUE(std::filesystem::exists(work + "/first")) << bad;
        EXPECT_FALSE(std::filesystem::exists(work + "/last")) << "extraction goes on after " << bad;
        EXPECT_FALSE(std::filesystem::exists(outer.file("x"))) << bad;
        EXPECT_FALSE(std::filesystem::exists(work + "/sub/x")) << bad;
    }
}

TEST(ImageExtract, ComponentRunningPastEndOfFileEndsWithError)
{
    TempDir dir;
    auto components = sample_components();
    std::string image = to_string(imgpack::build(sample_header(), components));
    // Cutting 100 bytes shortens only the last component, os, from 3000 to 2900 bytes.
    image.resize(image.size() - 100);
    testsupport::write_file(dir.file("fw.img"), image);

    ProcessResult r = morvast_in(dir, {"-e", "fw.img"});
    EXPECT_EQ(r.exit_status, 1);
    // The run must end on its own, not by the timeout that run_process reports.
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(without_line_numbers(r.out)
                  .find("[ERROR ]: image_dump(): Error, image ends 100 bytes before the end of "
                        "image.target.os\n"),
              std::string::npos)
        << r.out;
    // The bytes that were present still reach the file: the first 2900 of os.
    EXPECT_EQ(read_file(dir.file("image.target.os")), to_string(components[1].data).substr(0, 2900));
}

// Opening a folder fails anyway, so only the check itself shows that "." and ".." are refused.
TEST(ImageExtract, ComponentNamesMustBePlainFileNames)
{
    // Leading dots are allowed unless the name is "." or "..". Empty names and both kinds of slash
    // are refused.
    const std::pair<const char *, bool> cases[] = {
        {"image.target.os", true}, {"...", true},   {".hidden", true}, {".", false},
        {"..", false},             {"", false},     {"a/b", false},    {"/abs", false},
        {"a\\b", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(libqzvimg_is_plain_file_name(c.first) != 0, c.second) << c.first;
}

TEST(ImageExtract, NeverWritesOverTheImageItself)
{
    TempDir dir;
    // The middle component has the image's own name. It is refused, the image keeps every byte,
    // and extraction stops before "last".
    std::vector<imgpack::Component> components = {
        {"first", "", "", 0, pattern(10, 3)},
        {"fw.img", "", "", 0, pattern(5000, 4)},
        {"last", "", "", 0, pattern(10, 5)},
    };
    const std::string image = to_string(imgpack::build(sample_header(), components));
    testsupport::write_file(dir.file("fw.img"), image);

    ProcessResult r = morvast_in(dir, {"-e", "fw.img"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(without_line_numbers(r.out)
                  .find("[ERROR ]: image_dump(): Error, failed to create file fw.img: it is the image being read\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(read_file(dir.file("fw.img")) == image) << "the image was changed";
    EXPECT_FALSE(std::filesystem::exists(dir.file("last")));
}

// The tool runs as root under sudo: a link planted under a component's name must not send
// the component anywhere else.
TEST(ImageExtract, DoesNotFollowALinkPlantedUnderAComponentName)
{
    // With the target present, its content must stay as it is; with it absent, the dangling link
    // must not create it. Either way the link itself stays a link.
    for (bool target_exists : {true, false}) {
        TempDir outer;
        const std::string work = outer.file("work");
        std::filesystem::create_directory(work);
        const std::string target = outer.file("target");
        if (target_exists)
            testsupport::write_file(target, "precious");
        std::filesystem::create_symlink(target, work + "/image.target.os");
        testsupport::write_file(work + "/fw.img", to_string(imgpack::build(sample_header(), sample_components())));

        ProcessOptions opts;
        opts.cwd = work;
        ProcessResult r = run_process({kMorvast, "-e", "fw.img"}, opts);
        EXPECT_EQ(r.exit_status, 1) << target_exists;
        EXPECT_NE(without_line_numbers(r.out)
                      .find("Error, failed to create file image.target.os: a symbolic link is in its place\n"),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(std::filesystem::is_symlink(work + "/image.target.os"));
        if (target_exists)
            EXPECT_EQ(read_file(target), "precious");
        else
            EXPECT_FALSE(std::filesystem::exists(target));
    }
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__ under AddressSanitizer, and Clang reports it through
// __has_feature.
#define UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif

// A table size from a 2 KiB file is checked against the file before anything is allocated
// for it. With the child's memory limited, an allocation of that size would fail and say so.
TEST(ImageExtract, TableSizeBeyondTheFileIsRefusedBeforeAllocating)
{
    TempDir dir;
    std::string image = to_string(imgpack::build(sample_header(), {}));
    // With no components the image is just the 2048-byte header.
    ASSERT_EQ(image.size(), 2048u);
    // Meta size at offset 336, set to nearly 4 GiB, far beyond the 0 bytes that follow the header.
    put_le32(image, 336, 0xFFFFF000u);
    testsupport::write_file(dir.file("fw.img"), image);

    ProcessOptions opts;
    opts.cwd = dir.path();
    std::vector<std::string> argv;
#ifdef UNDER_ASAN
    // AddressSanitizer needs far more address space than any limit would leave it.
    const char *asan = getenv("ASAN_OPTIONS");
    // Appended to any options already set. Allocations then return null instead of aborting, and
    // any above 512 MiB fail.
    opts.env["ASAN_OPTIONS"] =
        std::string(asan ? asan : "") + ":allocator_may_return_null=1:max_allocation_size_mb=512";
#else
    // Limits the child's address space to 536870912 bytes, which is 512 MiB, so an allocation of
    // the table size would fail.
    argv = {"/usr/bin/prlimit", "--as=536870912"};
#endif
    argv.insert(argv.end(), {kMorvast, "-e", "fw.img"});
    ProcessResult r = run_process(argv, opts);

    EXPECT_EQ(r.exit_status, 1);
    // Only the read failure may appear, with no message of a failed allocation.
    EXPECT_EQ(without_line_numbers(r.out), "Extracting from image file: fw.img\n"
                                           "[ERROR ]: image_extract(): Error, read meta data failed.\n");
}

TEST(ImageAttributes, ExecutableMeansRunInOneOfThreeSpellings)
{
    // "run" counts in three spellings, all lower case, capitalised or all upper case, anywhere in
    // the string (as in "autorun" or "noRUN"). Other mixes of case do not count.
    const std::pair<const char *, bool> cases[] = {
        {"run", true},   {"Run", true},    {"RUN", true},  {"autorun", true},
        {"rUn", false},  {"ru n", false},  {"", false},    {"noRUN", true},
        {"RuN", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(check_is_executable_fwc(c.first) != 0, c.second) << c.first;
}

} // namespace
