// What the device programs (devsim-usb, devsim-uart) share: reading their option values
// and waiting for the command they run.
#pragma once

#include "upgrade_device.h"

#include <getopt.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace devsim {

constexpr int kExitSetupFailed = 125;
constexpr int kExitTimedOut = 124;

// A whole number (decimal, or hexadecimal after 0x) no larger than max.
bool parse_number(const char *text, unsigned long max, unsigned long *out);
// "N" or "N:NAME": a non-zero result value, for NAME or (empty name) for every component.
bool parse_result(const char *text, uint32_t *value, std::string *name);
// Options both programs take to set up the device core; a program's own options use
// values from 256 to DEVICE_OPTION_FIRST - 1.
enum DeviceOption {
    OPT_STAGE = 's',
    DEVICE_OPTION_FIRST = 0x200,
    OPT_NEXT_STAGE = DEVICE_OPTION_FIRST,
    OPT_ROM_BLOCK,
    OPT_LOADER_BLOCK,
    OPT_RESTART_MS,
    OPT_KEEP_AFTER_RESET,
    OPT_BURN_RESULT,
    OPT_RUN_RESULT,
    OPT_SLOW,
    OPT_LOG_CLAIM,
};
// The device options' entries, to which a program appends its own and the terminator.
std::vector<struct option> device_options();
// Applies a device option to config: false for a bad value. *handled is false when opt
// is none of them.
bool parse_device_option(int opt, const char *arg, DeviceConfig *config, bool *handled);

// "--name" of the long option getopt_long reported by index, or "-c" of a short one.
std::string option_name(int opt, int longindex, const std::vector<struct option> &options);

// The command's exit status, or kExitTimedOut after killing it; its resource use in *usage.
// Messages start with program.
int wait_command(pid_t pid, unsigned timeout_s, struct rusage *usage, const char *program);

} // namespace devsim
