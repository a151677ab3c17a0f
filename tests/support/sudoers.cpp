#include "sudoers.h"

#include "process.h"
#include "system_program.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace testsupport {

namespace {

const std::string sudoers_folder = "/etc/sudoers.d";
const std::string prefix = "velmar-test-";

// The process id in a test drop-in's name, "velmar-test-<pid>x<n>", or 0 for any other name.
pid_t owner_of(const std::string &name)
{
    if (name.compare(0, prefix.size(), prefix) != 0)
        return 0;
    const size_t x = name.find('x', prefix.size());
    if (x == std::string::npos || x == prefix.size() || x + 1 == name.size())
        return 0;
    for (size_t i = prefix.size(); i < name.size(); i++)
        if (i != x && (name[i] < '0' || name[i] > '9'))
            return 0;
    return pid_t(std::stol(name.substr(prefix.size(), x - prefix.size())));
}

void remove_dead_tests_drop_ins()
{
    DIR *folder = opendir(sudoers_folder.c_str());
    if (!folder)
        return;
    while (const dirent *entry = readdir(folder)) {
        const pid_t owner = owner_of(entry->d_name);
        if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH)
            unlink((sudoers_folder + "/" + entry->d_name).c_str());
    }
    closedir(folder);
}

} // namespace

SudoersDropIn::SudoersDropIn(const std::string &rules)
{
    static std::atomic<int> counter{0};
    path_ = sudoers_folder + "/" + prefix + std::to_string(getpid()) + "x" + std::to_string(++counter);
    remove_dead_tests_drop_ins();
    // sudo skips names with a dot: the draft is checked before sudo can read it.
    const std::string draft = path_ + ".draft";
    const int fd = open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0440);
    if (fd < 0)
        return;
    const bool written = write(fd, rules.data(), rules.size()) == ssize_t(rules.size());
    if (close(fd) != 0 || !written || chown(draft.c_str(), 0, 0) != 0 || chmod(draft.c_str(), 0440) != 0) {
        unlink(draft.c_str());
        return;
    }
    const ProcessResult check = run_process({system_program("visudo"), "-c", "-q", "-f", draft});
    valid_ = check.exit_status == 0 && rename(draft.c_str(), path_.c_str()) == 0;
    if (!valid_) {
        fprintf(stderr, "visudo refused %s: %s%s\n", draft.c_str(), check.out.c_str(), check.err.c_str());
        unlink(draft.c_str());
    }
}

SudoersDropIn::~SudoersDropIn()
{
    unlink(path_.c_str());
}

std::string keep_emulation_rules(const std::string &program_folder)
{
    // sudo matches a command by its name and the file it is, so the tools' links in a test's
    // own folder match too.
    const std::string folder = std::filesystem::absolute(program_folder).string();
    return "Defaults!" + folder + "/morvast, " + folder +
           "/morvastHid env_keep += \"LD_PRELOAD UMOCKDEV_DIR ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS\"\n";
}

} // namespace testsupport
