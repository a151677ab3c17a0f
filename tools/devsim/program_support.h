// What the device programs (devsim-usb, devsim-uart) share: reading their option values
// and waiting for the command they run.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace devsim {

constexpr int kExitSetupFailed = 125;
constexpr int kExitTimedOut = 124;

// A whole number (decimal, or hexadecimal after 0x) no larger than max.
bool parse_number(const char *text, unsigned long max, unsigned long *out);
// "N" or "N:NAME": a non-zero result value, for NAME or (empty name) for every component.
bool parse_result(const char *text, uint32_t *value, std::string *name);
// The command's exit status, or kExitTimedOut after killing it; its resource use in *usage.
// Messages start with program.
int wait_command(pid_t pid, unsigned timeout_s, struct rusage *usage, const char *program);

} // namespace devsim
