#include "sudoers.h"

#include "process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace testsupport {

SudoersDropIn::SudoersDropIn(const std::string &rules)
{
    static std::atomic<int> counter{0};
    path_ = "/etc/sudoers.d/velmar-test-" + std::to_string(getpid()) + "x" + std::to_string(++counter);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0440);
    if (fd < 0)
        return;
    const bool written = write(fd, rules.data(), rules.size()) == ssize_t(rules.size());
    if (close(fd) != 0 || !written || chown(path_.c_str(), 0, 0) != 0 || chmod(path_.c_str(), 0440) != 0)
        return;
    const ProcessResult check = run_process({"/usr/sbin/visudo", "-c", "-q", "-f", path_});
    valid_ = check.exit_status == 0;
    if (!valid_)
        fprintf(stderr, "visudo refused %s: %s%s\n", path_.c_str(), check.out.c_str(), check.err.c_str());
}

SudoersDropIn::~SudoersDropIn()
{
    unlink(path_.c_str());
}

std::string keep_emulation_rules()
{
    return "Defaults env_keep += \"LD_PRELOAD UMOCKDEV_DIR ASAN_OPTIONS UBSAN_OPTIONS\"\n";
}

} // namespace testsupport
