/*
 * Exercises the tool's logging path: qzvupg_log_msg and qlog_line format a message and hand it to
 * whatever hook qzvupg_log_hook_register installed, log_message prints a level tag to standard
 * output, and qzvupg_printable escapes control characters. The fixture installs a recording hook
 * before each test and removes it afterwards, so each test sees only its own messages. The
 * expected strings pin down the prefix "name()line: " and its padding to column 40, plain lines
 * without a prefix, and the verbose rule for debug output.
 */
#include "cli/log.h"
#include "cli/log_sink.h"
#include "transport/upg_lib.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Each (level, text) pair the hook receives, in arrival order; SetUp empties it so indexes start
// at 0 in every test.
std::vector<std::pair<int, std::string>> g_seen;

void remember(int level, const char *text)
{
    g_seen.emplace_back(level, text);
}

class LogMsgTest : public testing::Test {
protected:
    void SetUp() override
    {
        g_seen.clear();
        // TearDown registers nullptr again, so later tests such as LogSinkTest do not append to
        // g_seen.
        qzvupg_log_hook_register(remember);
    }
    void TearDown() override { qzvupg_log_hook_register(nullptr); }
};

TEST_F(LogMsgTest, PadsFunctionPrefixToFortyColumns)
{
    int produced = qzvupg_log_msg(LOG_ERROR, "probe", 42, "x=%d", 7);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].first, LOG_ERROR);
    // "probe()42: " is 11 characters, so 29 spaces bring the message text to column 40.
    EXPECT_EQ(g_seen[0].second, "probe()42: " + std::string(40 - 11, ' ') + "x=7");
    // Only "x=7", 3 characters, is counted; the prefix and padding are not part of the returned
    // count.
    EXPECT_EQ(produced, 3) << "the result counts what the format produced";
}

TEST_F(LogMsgTest, LongFunctionNameIsNotCut)
{
    std::string name(45, 'f');
    // A 45-character name is already past column 40: no padding is added and the name is kept
    // whole.
    qzvupg_log_msg(LOG_INFO, name.c_str(), 1, "t");
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].second, name + "()1: t");
}

TEST_F(LogMsgTest, NoFunctionMeansNoPrefix)
{
    // qlog_line has no function, so the level is LOG_PLAIN and there is no prefix; "%%" gives a
    // literal % and "%.2f" of 12.5 gives "12.50".
    qlog_line("Progress: %%%.2f", 12.5);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].first, LOG_PLAIN);
    EXPECT_EQ(g_seen[0].second, "Progress: %12.50");
}

TEST_F(LogMsgTest, LongMessageArrivesWhole)
{
    // A success line naming a long image path must reach the reader as one whole line.
    const std::string path = "/" + std::string(3000, 'p') + "/fw.img";
    qlog_line("\nBurn %s successfully!", path.c_str());
    qzvupg_log_msg(LOG_ERROR, "image_do_upgrade", 596, "Burn %s failed!, ret %d", path.c_str(), -1);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].second, "\nBurn " + path + " successfully!");
    // "image_do_upgrade()596: " is 23 characters, so 17 spaces pad to column 40 before the
    // 3000-character path.
    EXPECT_EQ(g_seen[1].second, "image_do_upgrade()596: " + std::string(40 - 23, ' ') + "Burn " + path + " failed!, ret -1");
}

TEST_F(LogMsgTest, NothingHappensWithoutSink)
{
    qzvupg_log_hook_register(nullptr);
    // With no hook the call returns 0 and nothing is recorded; TearDown's nullptr registration
    // just repeats this.
    EXPECT_EQ(qzvupg_log_msg(LOG_ERROR, "f", 1, "text"), 0);
    EXPECT_TRUE(g_seen.empty());
}

struct SinkCase {
    int level;
    bool verbose;
    std::string out;
};

TEST(LogSinkTest, LevelsOnStandardOutput)
{
    // Tags are six characters inside brackets. Debug prints only when verbose, plain has no tag,
    // and the out-of-range levels 8 and -2 print nothing even when verbose.
    const SinkCase cases[] = {
        {LOG_EMERG, false, "[EMERG ]: t\n"},  {LOG_ALERT, false, "[ALERT ]: t\n"},
        {LOG_CRIT, false, "[CRIT  ]: t\n"},   {LOG_ERROR, false, "[ERROR ]: t\n"},
        {LOG_WARN, false, "[WARN  ]: t\n"},   {LOG_NOTICE, false, "[NOTICE]: t\n"},
        {LOG_INFO, false, "[INFO  ]: t\n"},   {LOG_DEBUG, false, ""},
        {LOG_DEBUG, true, "[DEBUG ]: t\n"},   {LOG_PLAIN, false, "t\n"},
        {8, true, ""},                        {-2, false, ""},
    };
    for (const SinkCase &c : cases) {
        libqzvupg_set_verbose(c.verbose);
        testing::internal::CaptureStdout();
        log_message(c.level, "t");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << "level " << c.level;
    }
    // Resets verbose so the last case's setting does not carry into later tests.
    libqzvupg_set_verbose(0);
}

struct PrintableCase {
    std::string text;
    size_t max_len;
    std::string shown;
};

// Names from an image or a path stay inside the line that shows them.
TEST(Printable, ControlCharactersBecomeVisibleEscapes)
{
    const PrintableCase cases[] = {
        {"image.target.os", SIZE_MAX, "image.target.os"},
        {"os\n[ERROR ]: x()1: Open upg device failed.\n", SIZE_MAX,
         "os\\n[ERROR ]: x()1: Open upg device failed.\\n"},
        {"a\rb\tc", SIZE_MAX, "a\\rb\\tc"},
        {"\x1b[2J\x01\x1f\x7f", SIZE_MAX, "\\x1b[2J\\x01\\x1f\\x7f"},
        // C1 controls and the Unicode line and paragraph separators, UTF-8 encoded
        {"a\xc2\x85" "b\xc2\x9b" "c\xe2\x80\xa8" "d\xe2\x80\xa9", SIZE_MAX, "a\\u0085b\\u009bc\\u2028d\\u2029"},
        // other text, UTF-8 or not, stays as it is; so does a backslash
        {"/tmp/\xe5\x9b\xba\xe4\xbb\xb6/fw.img", SIZE_MAX, "/tmp/\xe5\x9b\xba\xe4\xbb\xb6/fw.img"},
        {"\xc2\xa0\xe2\x80\xa7\xff\xc2", SIZE_MAX, "\xc2\xa0\xe2\x80\xa7\xff\xc2"},
        {"a\\nb", SIZE_MAX, "a\\nb"},
        // a field without terminating zero ends at its size, also inside a character
        {"abc\ndef", 4, "abc\\n"},
        {"ab\xc2\x85", 3, "ab\xc2"},
        {"ab\xe2\x80\xa8", 4, "ab\xe2\x80"},
        {"", SIZE_MAX, ""},
    };
    for (const PrintableCase &c : cases)
        EXPECT_EQ(qzvupg_printable(c.text.c_str(), c.max_len), c.shown) << c.text;
}

} // namespace
