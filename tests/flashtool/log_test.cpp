#include "cli/log.h"
#include "cli/log_sink.h"
#include "transport/upg_lib.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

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
        qzvupg_log_hook_register(remember);
    }
    void TearDown() override { qzvupg_log_hook_register(nullptr); }
};

TEST_F(LogMsgTest, PadsFunctionPrefixToFortyColumns)
{
    int produced = qzvupg_log_msg(LOG_ERROR, "probe", 42, "x=%d", 7);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].first, LOG_ERROR);
    EXPECT_EQ(g_seen[0].second, "probe()42: " + std::string(40 - 11, ' ') + "x=7");
    EXPECT_EQ(produced, 3) << "the result counts what the format produced";
}

TEST_F(LogMsgTest, LongFunctionNameIsNotCut)
{
    std::string name(45, 'f');
    qzvupg_log_msg(LOG_INFO, name.c_str(), 1, "t");
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].second, name + "()1: t");
}

TEST_F(LogMsgTest, NoFunctionMeansNoPrefix)
{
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
    EXPECT_EQ(g_seen[1].second, "image_do_upgrade()596: " + std::string(40 - 23, ' ') + "Burn " + path + " failed!, ret -1");
}

TEST_F(LogMsgTest, NothingHappensWithoutSink)
{
    qzvupg_log_hook_register(nullptr);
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
    libqzvupg_set_verbose(0);
}

} // namespace
