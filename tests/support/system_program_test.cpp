// Programs the tests start are found where Debian puts them, whatever the PATH: an ordinary
// user's PATH has no /usr/sbin, where nginx, visudo and useradd live.
#include "process.h"
#include "system_program.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

class SystemProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *path = std::getenv("PATH");
        saved_path_ = path ? path : "";
    }
    void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

    // A folder holding an executable script, a file that may not be run and a folder, all
    // named like the programs the tests start.
    std::string folder_with(const std::string &executable, const std::string &plain, const std::string &folder)
    {
        testsupport::write_file(dir_.file(executable), "#!/bin/sh\nexit 0\n");
        ::chmod(dir_.file(executable).c_str(), 0755);
        testsupport::write_file(dir_.file(plain), "not a program\n");
        ::chmod(dir_.file(plain).c_str(), 0644);
        ::mkdir(dir_.file(folder).c_str(), 0755);
        return dir_.path();
    }

    testsupport::TempDir dir_;
    std::string saved_path_;
};

bool is_executable_file(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
}

} // namespace

TEST_F(SystemProgramTest, FindsDebiansSbinProgramsWithAnOrdinaryUsersPath)
{
    ::setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
    for (const char *name : {"nginx", "visudo", "useradd", "userdel", "chpasswd"}) {
        const std::string found = testsupport::system_program(name);
        EXPECT_EQ(found.rfind("/", 0), 0u) << name << " not found: " << found;
        EXPECT_TRUE(is_executable_file(found)) << found;
        EXPECT_NE(found.find("sbin/"), std::string::npos) << found;
    }
}

TEST_F(SystemProgramTest, ThePathComesFirst)
{
    const std::string folder = folder_with("nginx", "plain", "folder");
    ::setenv("PATH", (folder + ":/usr/local/bin:/usr/bin:/bin").c_str(), 1);
    EXPECT_EQ(testsupport::system_program("nginx"), folder + "/nginx");
}

TEST_F(SystemProgramTest, OnlyRunnableFilesCount)
{
    // A file that may not be run and a folder of the name are passed over for the real one.
    const std::string folder = folder_with("unused", "nginx", "visudo");
    ::setenv("PATH", (folder + ":/usr/bin:/bin").c_str(), 1);
    for (const char *name : {"nginx", "visudo"}) {
        const std::string found = testsupport::system_program(name);
        EXPECT_NE(found.rfind(folder, 0), 0u) << found;
        EXPECT_TRUE(is_executable_file(found)) << found;
    }
}

TEST_F(SystemProgramTest, NamesItCannotFindComeBackUnchanged)
{
    const std::string folder = folder_with("tool", "plain", "folder");
    // An empty PATH entry means the working folder for a shell; here it means nothing.
    ::setenv("PATH", ":/usr/bin", 1);
    struct Case {
        std::string name;
        std::string expected;
    } cases[] = {
        {"velmar-no-such-program", "velmar-no-such-program"},
        {"./tool", "./tool"},
        {folder + "/tool", folder + "/tool"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(testsupport::system_program(c.name), c.expected) << c.name;
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(::chdir(folder.c_str()), 0);
    const std::string found = testsupport::system_program("tool");
    ASSERT_EQ(::chdir(here), 0);
    EXPECT_EQ(found, "tool");
}
