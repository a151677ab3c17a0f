#pragma once

#include <QtGlobal>

class QProcess;

// Child processes that must not outlive the window: the flashing tool under sudo and the IAP
// programmer. Closing the backdrop ends Velmar at once, so it ends these first; sudo relays
// the signal to the tool it runs. Safe from any thread.
namespace ChildProcesses {

// SIGTERM to every registered process; does not wait.
void terminateAll();

// A started child, registered for as long as this exists.
class Registration
{
public:
    explicit Registration(qint64 pid);
    ~Registration();
    Registration(const Registration &) = delete;
    Registration &operator=(const Registration &) = delete;

private:
    const qint64 pid;
};

// Ends a child its owner gives up on: SIGTERM first, so that sudo can pass it on to the tool
// (it cannot pass on SIGKILL), then SIGKILL if it is still there.
void stop(QProcess &process);

} // namespace ChildProcesses
