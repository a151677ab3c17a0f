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

// A sudoers drop-in for the length of a test: root-owned, mode 0440, named after the test
// process (velmar-test-<pid>x<n>), checked by visudo under a name sudo skips before it is put
// in place. Removed on destruction; the next drop-in removes those of test processes that
// ended without removing theirs (killed at a time-out, say).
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

// sudo drops the emulation's variables (and the sanitizers' settings) unless told to keep them:
// these rules keep them for the flashing tools (morvast, morvastHid) of one program folder
// only, not for every command run through sudo while the test runs.
std::string keep_emulation_rules(const std::string &program_folder);

} // namespace testsupport
