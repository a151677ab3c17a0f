#pragma once

#include "common/logsink.h"
#include "device/usbbus.h"
#include "upgrade/tooloutput.h"

#include <QString>
#include <QStringList>

#include <functional>

// Where a tool run reports; called on the thread that runs the tool.
struct FlashToolReport {
    LogSink log;                            // log-window lines
    std::function<void(int)> setProgress;   // the progress bar
    std::function<void(double)> setPicture; // the flash picture's percentage
    std::function<void()> repaintPicture;   // after each change of the picture
    // Told why sudo refused to run the tool, when it did (may be empty).
    std::function<void(ToolOutput::SudoRefusal)> sudoRefused;
};

// Runs the flashing tool as a child process under sudo -A (see PrivilegeStep) and turns its
// output into progress (see ToolOutput). Every run names the one device it may touch by its
// place (-d), so another upgrade device on the bus is never written to or reset; without a
// known place nothing is run. Everything blocks the calling thread, the upgrade worker's; the
// child ends with the call that started it. Results are ToolOutput::RunStatus values.
// programDir holds the askpass program.
namespace FlashTool {

// The tool's arguments for a command on the device at place: "-d", "1:2-3", then command.
QStringList argumentsFor(const UsbBus::Place &device, const QStringList &command);

// One "image" run. Processes the thread's events while it waits, with no overall limit: the
// password dialog and the tool take as long as they take.
int runImage(const QString &program, const UsbBus::Place &device, const QString &image, const QString &programDir,
             const FlashToolReport &report);

// Flashes image: gives the restarting device a second, then runs the tool again, a second
// apart, while it cannot open the device yet; ten runs at most. The last run's result.
int flashImage(const QString &program, const UsbBus::Place &device, const QString &image,
               const QString &programDir, const FlashToolReport &report);

// "shcmd reset": Succeeded once the tool ended, DidNotFinish when it did not within 30 s
// (it is ended then), NotStarted. Its output is not read.
int reset(const QString &program, const UsbBus::Place &device, const QString &programDir, const LogSink &log);

} // namespace FlashTool
