// sudoers drop-ins for tests that run a child through the real sudo.
#pragma once

#include <string>

namespace testsupport {

// A sudoers drop-in for the length of a test: root-owned, mode 0440, a name of its own
// (sudo skips names with a dot). Removed on destruction.
class SudoersDropIn {
public:
    explicit SudoersDropIn(const std::string &rules);
    ~SudoersDropIn();
    SudoersDropIn(const SudoersDropIn &) = delete;
    SudoersDropIn &operator=(const SudoersDropIn &) = delete;

    // Written and accepted by visudo.
    bool installed() const { return valid_; }

private:
    std::string path_;
    bool valid_ = false;
};

// sudo drops the emulation's variables (and the sanitizers' settings) unless told to keep them.
std::string keep_emulation_rules();

} // namespace testsupport
