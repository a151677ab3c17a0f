// Throwaway system accounts and sudo rules for the tests that need root.
#pragma once

#include <string>

namespace testsupport {

// A user account for the length of a test, without a home folder, with a password; removed
// on destruction.
class TestUser {
public:
    TestUser();
    ~TestUser();
    TestUser(const TestUser &) = delete;
    TestUser &operator=(const TestUser &) = delete;

    bool created() const { return uid > 0; }

    std::string name;
    std::string password;
    int uid = -1;
    int gid = -1;
};

// A sudoers drop-in for the length of a test: root-owned, mode 0440, a name of its own
// (sudo skips names with a dot). Removed on destruction.
class SudoersDropIn {
public:
    explicit SudoersDropIn(const std::string &rules);
    ~SudoersDropIn();
    SudoersDropIn(const SudoersDropIn &) = delete;
    SudoersDropIn &operator=(const SudoersDropIn &) = delete;

    // Written and accepted by visudo.
    bool installed() const { return valid; }

private:
    std::string path;
    bool valid = false;
};

// sudo drops the emulation's variables (and the sanitizers' settings) unless told to keep them.
std::string keep_emulation_rules();

} // namespace testsupport
