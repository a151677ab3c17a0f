#include "program_support.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace devsim {

bool parse_number(const char *text, unsigned long max, unsigned long *out)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long v = strtoul(text, &end, 0);
    if (!*text || *end || errno || v > max)
        return false;
    *out = v;
    return true;
}

bool parse_result(const char *text, uint32_t *value, std::string *name)
{
    std::string s = text;
    const size_t colon = s.find(':');
    unsigned long v;
    if (!parse_number(s.substr(0, colon).c_str(), 0xFFFFFFFFul, &v) || v == 0)
        return false;
    *value = uint32_t(v);
    *name = colon == std::string::npos ? "" : s.substr(colon + 1);
    return true;
}

int wait_command(pid_t pid, unsigned timeout_s, struct rusage *usage, const char *program)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    int status = 0;
    for (;;) {
        const pid_t r = wait4(pid, &status, WNOHANG, usage);
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR) {
            fprintf(stderr, "%s: waitpid: %s\n", program, strerror(errno));
            return kExitSetupFailed;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            fprintf(stderr, "%s: the command did not finish within %u s, killed\n", program, timeout_s);
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, usage);
            return kExitTimedOut;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace devsim
