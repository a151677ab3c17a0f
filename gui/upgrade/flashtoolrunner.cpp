#include "upgrade/flashtoolrunner.h"

#include "common/childprocesses.h"
#include "upgrade/privilegestep.h"
#include "upgrade/tooloutput.h"

#include <QCoreApplication>
#include <QDebug>
#include <QProcess>
#include <QThread>

namespace FlashTool {

namespace {

constexpr int startTimeoutMs = 30000;
constexpr int resetTimeoutMs = 30000;
constexpr int waitLoopSleepMs = 10;
constexpr int maxRuns = 10;
constexpr int retryPauseMs = 1000;

// Starts the command under sudo -A; false when the started program did not come up.
bool startPrivileged(QProcess &process, const QString &program, const QStringList &arguments,
                     const QString &programDir)
{
    QString runProgram = program;
    QStringList runArguments = arguments;
    PrivilegeStep::wrapInSudo(runProgram, runArguments, &process, QStringList{program} + arguments, programDir);
    process.start(runProgram, runArguments, QIODevice::ReadWrite);
    return process.waitForStarted(startTimeoutMs);
}

void showPicture(const FlashToolReport &report, double percent)
{
    report.setPicture(percent);
    report.repaintPicture();
}

} // namespace

int run(const QString &program, const QStringList &arguments, const QString &programDir,
        const FlashToolReport &report)
{
    showPicture(report, 0.0);
    QProcess process;
    int runStatus = ToolOutput::NothingRecognised;

    // Direct: both run on this thread while the wait loop below processes its events.
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [&] {
        const QString chunk = QString::fromUtf8(process.readAllStandardOutput());
        qDebug() << "Standard Output:" << chunk;
        report.log(chunk);
        const ToolOutput::Verdict verdict = ToolOutput::recognise(chunk);
        if (verdict.runStatus == ToolOutput::Succeeded) {
            report.setProgress(100);
            report.setPicture(100.0);
        }
        if (verdict.runStatus)
            runStatus = *verdict.runStatus;
        if (verdict.componentProgress) {
            report.setProgress(verdict.componentProgress);
            report.setPicture(verdict.componentProgress);
        }
    }, Qt::DirectConnection);
    QObject::connect(&process, &QProcess::readyReadStandardError, &process, [&] {
        const QString text = QString::fromUtf8(process.readAllStandardError());
        qDebug() << "Standard Error:" << text;
        report.log(QStringLiteral("!!!ERRORMESSAGE!!!: ") + text);
    }, Qt::DirectConnection);

    if (!startPrivileged(process, program, arguments, programDir)) {
        qDebug() << "Failed to start process!";
        return ToolOutput::NotStarted;
    }
    {
        const ChildProcesses::Registration registration(process.processId());
        while (process.state() != QProcess::NotRunning) {
            QThread::msleep(waitLoopSleepMs);
            report.repaintPicture();
            QCoreApplication::processEvents();
        }
    }

    if (runStatus == ToolOutput::Succeeded)
        showPicture(report, 100.0);
    return runStatus;
}

int flashImage(const QString &program, const QString &image, const QString &programDir,
               const FlashToolReport &report)
{
    QThread::msleep(retryPauseMs);
    int result = ToolOutput::NothingRecognised;
    for (int runs = 1; runs <= maxRuns; ++runs) {
        result = run(program, QStringList{QStringLiteral("image"), image}, programDir, report);
        if (result != ToolOutput::DeviceNotReady || runs == maxRuns)
            break;
        QThread::msleep(retryPauseMs);
    }
    return result;
}

int reset(const QString &program, const QString &programDir, const LogSink &log)
{
    QProcess process;
    log(QStringLiteral("try to RunCmdReset..."));
    if (!startPrivileged(process, program, QStringList{QStringLiteral("shcmd"), QStringLiteral("reset")},
                         programDir)) {
        qDebug() << "Failed to start process!";
        log(QStringLiteral("Failed to start process!"));
        return ToolOutput::NotStarted;
    }
    const ChildProcesses::Registration registration(process.processId());
    if (!process.waitForFinished(resetTimeoutMs)) {
        qDebug() << "Process did not finish!";
        log(QStringLiteral("Process did not finish!"));
        ChildProcesses::stop(process);
        return ToolOutput::DidNotFinish;
    }
    log(QStringLiteral("RunCmdReset Done."));
    return ToolOutput::Succeeded;
}

} // namespace FlashTool
