/*
 * Ends the process on purpose and quickly: endInstance stops child processes, removes the instance
 * folder and flushes streams, then _Exit skips destructors. Termination signals travel through a
 * socket pair, because the handler only writes one byte. A QSocketNotifier reads that byte on the
 * event loop's thread, cleans up there, and re-raises the signal with its default action so the
 * process still dies of it.
 */
#include "shell/processexit.h"

#include "common/childprocesses.h"
#include "upgrade/workfolders.h"

#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <sys/socket.h>
#include <unistd.h>

namespace {

const int terminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The handler only writes the signal's number here; the event loop does the rest.
int signalPipe[2] = {-1, -1};

void onTerminationSignal(int signal)
{
    const unsigned char number = static_cast<unsigned char>(signal);
    // write is async-signal-safe, which the cleanup in endInstance is not, so the handler does
    // nothing else.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &number, 1);
}

void endInstance()
{
    ChildProcesses::terminateAll();
    WorkFolders::removeInstanceFolder();
    // Flushes every C stream, since _Exit does not.
    std::fflush(nullptr);
}

} // namespace

void endProcessNow(int status)
{
    endInstance();
    std::_Exit(status);
}

void endProcessOnTerminationSignals()
{
    // If the pair cannot be made, no handler is installed and the signals keep their default
    // action.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        unsigned char number = 0;
        if (::read(signalPipe[0], &number, 1) != 1)
            return;
        endInstance();
        std::signal(number, SIG_DFL);
        std::raise(number);
        // Reached only if the re-raised signal did not end the process; 128 plus the signal number
        // follows the shell's convention for a death by signal.
        std::_Exit(128 + number);
    });
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets system calls interrupted by the signal carry on instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (int signal : terminationSignals)
        sigaction(signal, &action, nullptr);
}
