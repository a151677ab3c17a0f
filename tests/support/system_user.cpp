/*
 * Creates throwaway system accounts and sudoers drop-ins for tests run as root, running system
 * tools through run_process and printing their output on stderr when they fail. TestUser runs
 * useradd and chpasswd when built and userdel when destroyed. SudoersDropIn first sweeps drop-ins
 * left by test processes that no longer exist, then writes a draft, has visudo check it and
 * renames it into place. Both names carry the process id and a per-process counter, so test
 * processes running side by side, and several objects in one process, get distinct names.
 */
#include "system_user.h"

#include "process.h"
#include "system_program.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>

namespace testsupport {

namespace {

const std::string sudoers_folder = "/etc/sudoers.d";
const std::string drop_in_prefix = "velmar-test-";

std::string unique_suffix()
{
    // Atomic, so two threads never get the same number; the first call in process 1234 yields
    // "1234x1".
    static std::atomic<int> counter{0};
    return std::to_string(getpid()) + "x" + std::to_string(++counter);
}

// True only for exit status 0; otherwise prints the program path and both captured outputs before
// returning false.
bool succeeds(const std::vector<std::string> &argv)
{
    ProcessResult r = run_process(argv);
    if (r.exit_status != 0)
        fprintf(stderr, "%s failed: %s%s", argv[0].c_str(), r.out.c_str(), r.err.c_str());
    return r.exit_status == 0;
}

// The process id in a test drop-in's name, "velmar-test-<pid>x<n>", or 0 for any other name.
pid_t owner_of(const std::string &name)
{
    // Trace for "velmar-test-1234x2": the prefix is 12 characters, the 'x' is at index 16 and 1234
    // is returned. A missing 'x', an 'x' right after the prefix or at the end, or any other
    // non-digit gives 0, so a draft name ending in ".draft" is never swept.
    if (name.compare(0, drop_in_prefix.size(), drop_in_prefix) != 0)
        return 0;
    const size_t x = name.find('x', drop_in_prefix.size());
    if (x == std::string::npos || x == drop_in_prefix.size() || x + 1 == name.size())
        return 0;
    for (size_t i = drop_in_prefix.size(); i < name.size(); i++)
        if (i != x && (name[i] < '0' || name[i] > '9'))
            return 0;
    return pid_t(std::stol(name.substr(drop_in_prefix.size(), x - drop_in_prefix.size())));
}

void remove_dead_tests_drop_ins()
{
    DIR *folder = opendir(sudoers_folder.c_str());
    if (!folder)
        return;
    while (const dirent *entry = readdir(folder)) {
        const pid_t owner = owner_of(entry->d_name);
        // Signal 0 only probes for the process; only ESRCH counts as gone, so a process that
        // exists but can't be signalled (EPERM) keeps its file.
        if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH)
            unlink((sudoers_folder + "/" + entry->d_name).c_str());
    }
    closedir(folder);
}

} // namespace

TestUser::TestUser()
    : name("velmart" + unique_suffix())
{
    std::random_device random;
    password = "Vt-" + std::to_string(random()) + std::to_string(random());
    // No home folder and a nologin shell; on any failure uid stays -1, so created() reports false.
    if (!succeeds({system_program("useradd"), "-M", "-s", system_program("nologin"), name}))
        return;
    // Name and password reach the shell as positional arguments $1 and $2, never spliced into the
    // command text, and chpasswd reads them as one "name:password" line.
    if (!succeeds({"/bin/sh", "-c", "printf '%s:%s\\n' \"$1\" \"$2\" | \"$3\"", "sh", name, password,
                   system_program("chpasswd")}))
        return;
    if (const struct passwd *entry = getpwnam(name.c_str())) {
        uid = int(entry->pw_uid);
        gid = int(entry->pw_gid);
    }
}

TestUser::~TestUser()
{
    // Runs even when creation failed; a failing userdel is only printed.
    succeeds({system_program("userdel"), name});
}

SudoersDropIn::SudoersDropIn(const std::string &rules)
    : path(sudoers_folder + "/" + drop_in_prefix + unique_suffix())
{
    // Sweeps before creating, so every new drop-in clears out those of test processes that have
    // ended.
    remove_dead_tests_drop_ins();
    // sudo skips names with a dot: the draft is checked before sudo can read it.
    const std::string draft = path + ".draft";
    // O_EXCL makes open fail if the draft already exists; valid then stays false.
    const int fd = open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0440);
    if (fd < 0)
        return;
    const bool written = write(fd, rules.data(), rules.size()) == ssize_t(rules.size());
    // A short write counts as a failure; chmod sets 0440 explicitly because open's mode is reduced
    // by the umask.
    if (close(fd) != 0 || !written || chown(draft.c_str(), 0, 0) != 0 || chmod(draft.c_str(), 0440) != 0) {
        unlink(draft.c_str());
        return;
    }
    // The file takes its real name only after visudo accepts the draft, so sudo never sees rules
    // that failed the check.
    valid = succeeds({system_program("visudo"), "-c", "-q", "-f", draft}) && rename(draft.c_str(), path.c_str()) == 0;
    if (!valid)
        unlink(draft.c_str());
}

SudoersDropIn::~SudoersDropIn()
{
    unlink(path.c_str());
}

std::string keep_emulation_rules(const std::string &program_folder)
{
    // sudo matches a command by its name and the file it is, so the tools' links in a test's
    // own folder match too.
    const std::string folder = std::filesystem::absolute(program_folder).string();
    // With program_folder "build/bin" and working folder "/w", this yields
    // "Defaults!/w/build/bin/morvast, /w/build/bin/morvastHid env_keep += ..." followed by a
    // newline.
    return "Defaults!" + folder + "/morvast, " + folder +
           "/morvastHid env_keep += \"LD_PRELOAD UMOCKDEV_DIR ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS\"\n";
}

} // namespace testsupport
