#include "common/childprocesses.h"

#include <QMutex>
#include <QProcess>
#include <QSet>

#include <signal.h>

namespace {

constexpr int terminateGraceMs = 3000;

// The runner registers from the upgrade worker's thread, the close comes on the GUI thread.
QMutex registryMutex;
QSet<qint64> registry;

} // namespace

namespace ChildProcesses {

void terminateAll()
{
    QMutexLocker lock(&registryMutex);
    for (qint64 pid : std::as_const(registry))
        ::kill(pid_t(pid), SIGTERM);
}

Registration::Registration(qint64 pid)
    : pid(pid)
{
    QMutexLocker lock(&registryMutex);
    registry.insert(pid);
}

Registration::~Registration()
{
    QMutexLocker lock(&registryMutex);
    registry.remove(pid);
}

void stop(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (process.waitForFinished(terminateGraceMs))
        return;
    process.kill();
    process.waitForFinished(terminateGraceMs);
}

} // namespace ChildProcesses
