/*
 * Drives the tool's own option parser, opt_getopt_long, which keeps its position and current value
 * in an opt_state that the caller resets and passes in. parse() runs it to the end over a copy of
 * the arguments and records each returned option with its value. It also takes the arguments left
 * from optind on, which after permutation are the non-options. The tests cover permutation,
 * stopping at the first non-option under '+' or POSIXLY_CORRECT, unique long prefixes, and errors
 * returned as '?'.
 */
#include "cli/getopt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The third field is the character returned for the option. "--l" alone is ambiguous between list
// and log.
const opt_long kLongOptions[] = {
    {"help", opt_no_argument, 'h'},   {"imagefile", opt_required_argument, 'i'},
    {"list", opt_no_argument, 'l'},   {"log", opt_no_argument, 'g'},
    {"dev", opt_required_argument, 'd'}, {nullptr, 0, 0},
};

struct Parsed {
    std::string options;             // each option as "c" or "c=value", space separated
    std::vector<std::string> rest;   // arguments from optind on, after permutation
};

// The argv pointers point into args, which lives until return. The parser reorders the pointers,
// so rest is read from argv, not args. Stderr is captured and dropped, keeping the parser's error
// messages out of the test output.
Parsed parse(std::vector<std::string> args, const char *optstring = "hi:lgd:")
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = (int)args.size();

    opt_state st;
    opt_reset(&st);
    Parsed p;
    int c;
    testing::internal::CaptureStderr();
    while ((c = opt_getopt_long(argc, argv.data(), optstring, kLongOptions, nullptr, &st)) != -1) {
        if (!p.options.empty())
            p.options += ' ';
        p.options += (char)c;
        if (st.optarg)
            p.options += std::string("=") + st.optarg;
    }
    testing::internal::GetCapturedStderr();
    for (int i = st.optind; i < argc; i++)
        p.rest.push_back(argv[i]);
    return p;
}

class GetoptTest : public testing::Test {
protected:
    // The parser reads POSIXLY_CORRECT, so it is cleared before and after each test to keep a
    // setenv from leaking into the next.
    void SetUp() override { unsetenv("POSIXLY_CORRECT"); }
    void TearDown() override { unsetenv("POSIXLY_CORRECT"); }
};

struct Case {
    std::vector<std::string> args;
    std::string options;
    std::vector<std::string> rest;
};

TEST_F(GetoptTest, PermutesNonOptionsBehindOptions)
{
    // "--" is consumed and ends the options, a lone "-" is a non-option, and "--li" and "--lo" are
    // unique prefixes of list and log.
    const Case cases[] = {
        {{"t", "image", "a.img", "-l"}, "l", {"image", "a.img"}},
        {{"t", "image", "-d", "1:2", "a.img", "-g"}, "d=1:2 g", {"image", "a.img"}},
        {{"t", "-l", "image", "a.img"}, "l", {"image", "a.img"}},
        {{"t", "image", "--", "-l", "x"}, "", {"image", "-l", "x"}},
        {{"t", "-l", "--", "-g"}, "l", {"-g"}},
        {{"t", "a", "-", "b"}, "", {"a", "-", "b"}},
        {{"t", "-lg", "-d1:2", "w"}, "l g d=1:2", {"w"}},
        {{"t", "--dev=3:4", "--dev", "5:6", "--imagefile", "f"}, "d=3:4 d=5:6 i=f", {}},
        {{"t", "--li", "--lo", "--he", "--log"}, "l g h g", {}},
    };
    for (const Case &c : cases) {
        Parsed p = parse(c.args);
        EXPECT_EQ(p.options, c.options) << testing::PrintToString(c.args);
        EXPECT_EQ(p.rest, c.rest) << testing::PrintToString(c.args);
    }
}

TEST_F(GetoptTest, StopsAtFirstNonOptionWhenOrderIsRequired)
{
    Parsed plus = parse({"t", "image", "a.img", "-l"}, "+hi:lgd:");
    EXPECT_EQ(plus.options, "");
    EXPECT_EQ(plus.rest, (std::vector<std::string>{"image", "a.img", "-l"}));

    setenv("POSIXLY_CORRECT", "1", 1);
    Parsed posix = parse({"t", "-g", "image", "-l"});
    EXPECT_EQ(posix.options, "g");
    EXPECT_EQ(posix.rest, (std::vector<std::string>{"image", "-l"}));
}

TEST_F(GetoptTest, ErrorsComeBackAsQuestionMark)
{
    // The "--nope" case shows that parsing goes on after an error.
    const Case cases[] = {
        {{"t", "-z", "w"}, "?", {"w"}},
        {{"t", "--l"}, "?", {}},
        {{"t", "--nope", "-g"}, "? g", {}},
        {{"t", "--help=1"}, "?", {}},
        {{"t", "-d"}, "?", {}},
        {{"t", "--dev"}, "?", {}},
    };
    for (const Case &c : cases) {
        Parsed p = parse(c.args);
        EXPECT_EQ(p.options, c.options) << testing::PrintToString(c.args);
        EXPECT_EQ(p.rest, c.rest) << testing::PrintToString(c.args);
    }
}

} // namespace
