// Finds the programs the tests start where Debian installs them. Servers and administration
// tools (nginx, visudo, useradd, ...) live in /usr/sbin, which is not on an ordinary user's
// PATH, nor on the PATH sudo gives a command that keeps the caller's environment.
#pragma once

#include <string>

namespace testsupport {

// The program's full path: the first executable of that name on the PATH, else in
// /usr/local/sbin, /usr/sbin or /sbin. A name with a slash, or one found nowhere, comes back
// as it was, so that starting it fails with the name in the error.
std::string system_program(const std::string &name);

} // namespace testsupport
