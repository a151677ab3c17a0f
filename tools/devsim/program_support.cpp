/*
 * Shared helpers for the device programs. They read numeric option values with range checks, apply
 * the options common to both programs to a DeviceConfig, and name an option in error messages.
 * They also wait for the child command under a deadline. A program builds its getopt table from
 * device_options, passes any option value it does not know to parse_device_option, and uses
 * option_name to report a bad value.
 */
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
    // Base 0 accepts decimal, hexadecimal after 0x and octal after a leading 0. For example,
    // "0x10" gives 16 and "010" gives 8.
    const unsigned long v = strtoul(text, &end, 0);
    // The value is rejected for empty text, trailing characters, a range error or a value above
    // max. *out is written only on success.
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
    // With no colon, substr(0, npos) takes the whole text. "7:loader" gives 7 and "loader", "7"
    // gives 7 with an empty name, and "0" is rejected.
    if (!parse_number(s.substr(0, colon).c_str(), 0xFFFFFFFFul, &v) || v == 0)
        return false;
    *value = uint32_t(v);
    *name = colon == std::string::npos ? "" : s.substr(colon + 1);
    return true;
}

std::vector<struct option> device_options()
{
    return {
        {"stage", required_argument, nullptr, OPT_STAGE},
        {"next-stage", required_argument, nullptr, OPT_NEXT_STAGE},
        {"rom-block", required_argument, nullptr, OPT_ROM_BLOCK},
        {"loader-block", required_argument, nullptr, OPT_LOADER_BLOCK},
        {"restart-ms", required_argument, nullptr, OPT_RESTART_MS},
        {"keep-after-reset", no_argument, nullptr, OPT_KEEP_AFTER_RESET},
        {"burn-result", required_argument, nullptr, OPT_BURN_RESULT},
        {"run-result", required_argument, nullptr, OPT_RUN_RESULT},
        {"slow", required_argument, nullptr, OPT_SLOW},
        {"log-claim", required_argument, nullptr, OPT_LOG_CLAIM},
    };
}

bool parse_device_option(int opt, const char *arg, DeviceConfig *config, bool *handled)
{
    unsigned long n = 0;
    bool ok = true;

    *handled = true;
    // *handled becomes false only in the default case, and ok then stays true. The caller must
    // therefore check handled as well as the return value.
    switch (opt) {
    case OPT_STAGE: ok = parse_number(arg, 255, &n); config->stage = uint8_t(n); break;
    case OPT_NEXT_STAGE: ok = parse_number(arg, 255, &n); config->stage_after_run = uint8_t(n); break;
    case OPT_ROM_BLOCK:
        // Block sizes run from 1 byte to 64 MiB, since 64u << 20 is 67108864.
        ok = parse_number(arg, 64u << 20, &n) && n > 0;
        config->rom_block_size = uint32_t(n);
        break;
    case OPT_LOADER_BLOCK:
        ok = parse_number(arg, 64u << 20, &n) && n > 0;
        config->loader_block_size = uint32_t(n);
        break;
    case OPT_RESTART_MS: ok = parse_number(arg, 60000, &n); config->restart_ms = unsigned(n); break;
    // The option turns the flag off, so the device keeps its link after the reset.
    case OPT_KEEP_AFTER_RESET: config->reset_leaves_link = false; break;
    case OPT_BURN_RESULT:
        ok = parse_result(arg, &config->faults.burn_result, &config->faults.burn_result_for);
        break;
    case OPT_RUN_RESULT:
        ok = parse_result(arg, &config->faults.run_result, &config->faults.run_result_for);
        break;
    case OPT_SLOW: ok = parse_number(arg, 600000, &n); config->faults.answer_delay_ms = unsigned(n); break;
    case OPT_LOG_CLAIM:
        ok = parse_number(arg, UINT32_MAX, &n) && n > 0;
        config->faults.log_size_claim = uint32_t(n);
        break;
    default: *handled = false; break;
    }
    return ok;
}

std::string option_name(int opt, int longindex, const std::vector<struct option> &options)
{
    // getopt_long sets longindex only for long options. A caller that resets it to -1 gets the
    // short form, so 's' prints "-s".
    if (longindex >= 0 && longindex < int(options.size()) && options[longindex].name)
        return std::string("--") + options[longindex].name;
    return std::string("-") + char(opt);
}

int wait_command(pid_t pid, unsigned timeout_s, struct rusage *usage, const char *program)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    int status = 0;
    for (;;) {
        // WNOHANG lets the loop check the deadline between polls. A return of 0 means the child is
        // still running, and EINTR is retried.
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
            // After SIGKILL, a blocking wait reaps the child and fills *usage.
            wait4(pid, &status, 0, usage);
            return kExitTimedOut;
        }
        // Polls every 2 ms, so the timeout can overshoot by a few milliseconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A normal exit gives the child's own code, and death by a signal gives 128 plus its number,
    // so SIGSEGV (11) yields 139.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace devsim
