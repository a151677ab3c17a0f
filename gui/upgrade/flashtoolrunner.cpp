/*
 * Runs the external flashing tool under sudo -A against one device, chosen by its place on the
 * bus. runImage starts the tool's image command and decodes its output and error streams on this
 * thread. It passes them to the log and to a ToolOutput::RunReader, which turns them into progress
 * and a final status, and updates the picture through the report. flashImage reruns runImage after
 * a one-second pause while the result is DeviceNotReady, up to ten runs. reset sends the tool's
 * reset command and waits at most thirty seconds.
 */
#include "upgrade/flashtoolrunner.h"

#include "common/childprocesses.h"
#include "upgrade/privilegestep.h"
#include "upgrade/tooloutput.h"

#include <QCoreApplication>
#include <QDebug>
#include <QProcess>
#include <QStringDecoder>
#include <QThread>

namespace FlashTool {

namespace {

constexpr int startTimeoutMs = 30000;
constexpr int resetTimeoutMs = 30000;
constexpr int waitLoopSleepMs = 10;
// maxRuns counts every run of the tool, the first one included.
constexpr int maxRuns = 10;
constexpr int retryPauseMs = 1000;

// Starts the command under sudo -A; false when the started program did not come up. askpassRuns
// lives as long as the process.
bool startPrivileged(QProcess &process, const QString &program, const QStringList &arguments,
                     const QString &programDir, const PrivilegeStep::AskpassRuns &askpassRuns)
{
    QString runProgram = program;
    QStringList runArguments = arguments;
    // The copies are handed to wrapInSudo and then started, so whatever command it builds from
    // them is what runs; the unwrapped command is passed along as a separate list.
    PrivilegeStep::wrapInSudo(runProgram, runArguments, &process, QStringList{program} + arguments, programDir,
                              askpassRuns.path());
    process.start(runProgram, runArguments, QIODevice::ReadWrite);
    // Waits only for the start, up to 30 seconds; waiting for the end is left to the caller.
    return process.waitForStarted(startTimeoutMs);
}

// Without a place the tool would take whichever upgrade device it finds first.
bool refuseUnknownDevice(const UsbBus::Place &device, const LogSink &log)
{
    if (device.isKnown())
        return true;
    log(QStringLiteral("No target device for the flashing tool: it is not run."));
    return false;
}

void showPicture(const FlashToolReport &report, double percent)
{
    report.setPicture(percent);
    report.repaintPicture();
}

} // namespace

QStringList argumentsFor(const UsbBus::Place &device, const QStringList &command)
{
    // Puts the device selector first, for example "-d", the place's tool argument, then "shcmd",
    // "reset".
    return QStringList{QStringLiteral("-d"), device.toolArgument()} + command;
}

int runImage(const QString &program, const UsbBus::Place &device, const QString &image, const QString &programDir,
             const FlashToolReport &report)
{
    if (!refuseUnknownDevice(device, report.log))
        return ToolOutput::NotStarted;
    // The picture starts empty on every run, retries included.
    showPicture(report, 0.0);
    // Declared before the process, so it is destroyed after the process, as startPrivileged
    // requires.
    const PrivilegeStep::AskpassRuns askpassRuns;
    QProcess process;
    ToolOutput::RunReader reader(image);
    // A read may end inside a character (a non-ASCII image path): the decoders keep its
    // first bytes for the next read.
    QStringDecoder outputDecoder(QStringDecoder::Utf8);
    QStringDecoder errorDecoder(QStringDecoder::Utf8);

    // Direct: both run on this thread while the wait loop below processes its events.
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [&] {
        const QString chunk = outputDecoder.decode(process.readAllStandardOutput());
        if (chunk.isEmpty())
            return;
        qDebug() << "Standard Output:" << chunk;
        report.log(chunk);
        // A zero from feed means the chunk gave no progress value; only non-zero values are
        // reported and drawn.
        if (const int progress = reader.feed(chunk)) {
            report.setProgress(progress);
            showPicture(report, progress);
        }
    }, Qt::DirectConnection);
    QObject::connect(&process, &QProcess::readyReadStandardError, &process, [&] {
        const QString text = errorDecoder.decode(process.readAllStandardError());
        if (text.isEmpty())
            return;
        qDebug() << "Standard Error:" << text;
        // Error text is logged with a marker prefix and also fed to the reader, which can take it
        // into account for the result.
        report.log(QStringLiteral("!!!ERRORMESSAGE!!!: ") + text);
        reader.feedError(text);
    }, Qt::DirectConnection);

    if (!startPrivileged(process, program, argumentsFor(device, {QStringLiteral("image"), image}), programDir,
                         askpassRuns)) {
        qDebug() << "Failed to start process!";
        // A tool that never came up reports NotStarted, the same status as a refused device.
        return ToolOutput::NotStarted;
    }
    {
        // The registration lasts only while this block runs, that is, while the tool is running.
        const ChildProcesses::Registration registration(process.processId());
        // The picture is repainted when its value changes, and only then: a line runs many
        // instances side by side, and repainting an unchanged picture every tick cost each
        // of them half its CPU time.
        while (process.state() != QProcess::NotRunning) {
            QThread::msleep(waitLoopSleepMs);
            // Processing events here delivers the readyRead signals to the handlers above; without
            // this call no output would be read until the loop ended.
            QCoreApplication::processEvents();
        }
    }

    // The reader combines the exit code, whether the exit was normal and what it saw in the output
    // into one status.
    const int runStatus = reader.result(process.exitCode(), process.exitStatus() == QProcess::NormalExit);
    // sudoRefused is optional in the report; it is called only when it is set and the reader saw a
    // refusal.
    if (reader.sudoRefusal() != ToolOutput::SudoRefusal::none && report.sudoRefused)
        report.sudoRefused(reader.sudoRefusal());
    // A success forces 100 percent even when the last output showed less.
    if (runStatus == ToolOutput::Succeeded) {
        report.setProgress(100);
        showPicture(report, 100.0);
    }
    return runStatus;
}

int flashImage(const QString &program, const UsbBus::Place &device, const QString &image,
               const QString &programDir, const FlashToolReport &report)
{
    if (!refuseUnknownDevice(device, report.log))
        return ToolOutput::NotStarted;
    // The one-second pause comes before the first run as well as between runs.
    QThread::msleep(retryPauseMs);
    int result = ToolOutput::NothingRecognised;
    for (int runs = 1; runs <= maxRuns; ++runs) {
        result = runImage(program, device, image, programDir, report);
        // Only DeviceNotReady is retried; if the device is never ready, there are ten runs and ten
        // one-second pauses in all, and the tenth result is returned.
        if (result != ToolOutput::DeviceNotReady || runs == maxRuns)
            break;
        QThread::msleep(retryPauseMs);
    }
    return result;
}

int reset(const QString &program, const UsbBus::Place &device, const QString &programDir, const LogSink &log)
{
    const PrivilegeStep::AskpassRuns askpassRuns;
    QProcess process;
    log(QStringLiteral("try to RunCmdReset..."));
    if (!refuseUnknownDevice(device, log))
        return ToolOutput::NotStarted;
    if (!startPrivileged(process, program, argumentsFor(device, {QStringLiteral("shcmd"), QStringLiteral("reset")}),
                         programDir, askpassRuns)) {
        qDebug() << "Failed to start process!";
        log(QStringLiteral("Failed to start process!"));
        return ToolOutput::NotStarted;
    }
    const ChildProcesses::Registration registration(process.processId());
    // Reset blocks this thread in waitForFinished instead of pumping events as runImage does, and
    // its output is not logged.
    if (!process.waitForFinished(resetTimeoutMs)) {
        qDebug() << "Process did not finish!";
        log(QStringLiteral("Process did not finish!"));
        // A tool still running after 30 seconds is stopped through ChildProcesses before
        // DidNotFinish is returned.
        ChildProcesses::stop(process);
        return ToolOutput::DidNotFinish;
    }
    log(QStringLiteral("RunCmdReset Done."));
    // Success here means only that the tool finished in time; the exit code is not read.
    return ToolOutput::Succeeded;
}

} // namespace FlashTool
