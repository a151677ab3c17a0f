#pragma once

// Ends the process with the given status right away: no destructors, no waiting for
// pool threads that may be blocked in a download or a flashing run.
[[noreturn]] void endProcessNow(int status = 0);
