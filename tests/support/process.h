// Runs a program as a child process and collects what it printed and how it ended.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
    int exit_status = -1; // -1 when the child was killed or did not end in time
    bool timed_out = false;
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::string cwd;                                 // empty: the test's own folder
    std::map<std::string, std::string> env;          // set in the child
    std::vector<std::string> unset_env;              // removed in the child
    int timeout_ms = 60000;                          // then SIGKILL
};

ProcessResult run_process(const std::vector<std::string> &argv, const ProcessOptions &opts = {});

// A fresh empty folder under $TMPDIR (or /tmp), named prefix.XXXXXX; removed with its
// content on destruction.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "velmar-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);

} // namespace testsupport
