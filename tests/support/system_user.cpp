#include "system_user.h"

#include "process.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>

namespace testsupport {

namespace {

std::string unique_suffix()
{
    static std::atomic<int> counter{0};
    return std::to_string(getpid()) + "x" + std::to_string(++counter);
}

bool succeeds(const std::vector<std::string> &argv)
{
    ProcessResult r = run_process(argv);
    if (r.exit_status != 0)
        fprintf(stderr, "%s failed: %s", argv[0].c_str(), r.err.c_str());
    return r.exit_status == 0;
}

} // namespace

TestUser::TestUser()
    : name("velmart" + unique_suffix())
{
    std::random_device random;
    password = "Vt-" + std::to_string(random()) + std::to_string(random());
    if (!succeeds({"/usr/sbin/useradd", "-M", "-s", "/usr/sbin/nologin", name}))
        return;
    if (!succeeds({"/bin/sh", "-c", "printf '%s:%s\\n' \"$1\" \"$2\" | /usr/sbin/chpasswd", "sh", name, password}))
        return;
    if (const struct passwd *entry = getpwnam(name.c_str())) {
        uid = int(entry->pw_uid);
        gid = int(entry->pw_gid);
    }
}

TestUser::~TestUser()
{
    succeeds({"/usr/sbin/userdel", name});
}

SudoersDropIn::SudoersDropIn(const std::string &rules)
    : path("/etc/sudoers.d/velmar-test-" + unique_suffix())
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0440);
    if (fd < 0)
        return;
    const bool written = write(fd, rules.data(), rules.size()) == ssize_t(rules.size());
    valid = close(fd) == 0 && written && chown(path.c_str(), 0, 0) == 0 && chmod(path.c_str(), 0440) == 0
        && succeeds({"/usr/sbin/visudo", "-c", "-q", "-f", path});
}

SudoersDropIn::~SudoersDropIn()
{
    unlink(path.c_str());
}

std::string keep_emulation_rules()
{
    return "Defaults env_keep += \"LD_PRELOAD UMOCKDEV_DIR ASAN_OPTIONS UBSAN_OPTIONS\"\n";
}

} // namespace testsupport
