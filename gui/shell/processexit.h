#pragma once

// Ends the process with the given status right away: no destructors, no waiting for pool
// threads that may be blocked in a download or a flashing run. The child processes this
// instance started and its working folder go first.
[[noreturn]] void endProcessNow(int status = 0);

// From now on SIGTERM, SIGINT and SIGHUP (another program ending this instance) end it the
// same way, on the thread that runs the event loop, and it still dies of that signal.
void endProcessOnTerminationSignals();
