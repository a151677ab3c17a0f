// The main window's flashing-tool members: thin calls into the runner. They run on the upgrade
// worker's thread and reach the window only through signals.
#include "shell/bringtoforeground.h"

#include "upgrade/flashtoolrunner.h"
#include "upgrade/privilegestep.h"
#include "upgrade/tooloutput.h"

#include <QCoreApplication>
#include <QDebug>

// Each of the four callbacks emits a signal or queues a call, so the runner may invoke them from
// the worker thread.
FlashToolReport bringToForeground::flashToolReport(TextWindow *logWindow)
{
    FlashToolReport report;
    report.log = [this, logWindow](const QString &line) { emit sigAppendLog(logWindow, line); };
    report.setProgress = [this](int value) { emit sigSetprogressBarValue(value); };
    report.setPicture = [this](double percent) { emit flashTab->sigSetPicJD(percent); };
    // Queued: the picture is painted on the GUI thread.
    report.repaintPicture = [this] {
        QMetaObject::invokeMethod(flashTab, qOverload<>(&QWidget::update), Qt::QueuedConnection);
    };
    return report;
}

// Flashes to upgradeRun.target, which is an empty Place for IAP models.
int bringToForeground::RunProcess(QString program, QString imageFile, TextWindow *textWindow)
{
    return FlashTool::runImage(program, upgradeRun.target, imageFile, QCoreApplication::applicationDirPath(),
                               flashToolReport(textWindow));
}

void bringToForeground::RunProcess_Mac(QString &program, QStringList &arguments, QProcess *process,
                                       QStringList command, TextWindow *)
{
    PrivilegeStep::wrapInSudo(program, arguments, process, command, QCoreApplication::applicationDirPath());
}

// Example: if the switch failed (ready false) but the run's device is named "USB", it still
// flashes.
void bringToForeground::IsUsbWriteMode(bool &burnOk, bool ready)
{
    // A device that already is the USB upgrade device needs no bootloader command.
    flashWhenReady(toolPath, ready || upgradeRun.device.name == QLatin1String("USB"), burnOk);
}

void bringToForeground::IsHidWriteMode(bool &burnOk, bool ready)
{
    qDebug() << "当前烧录的固件程序为: " << imagePath;
    flashWhenReady(hidToolPath, ready, burnOk);
}

// burnOk is only ever set to true, never cleared, so the caller must start it at false. Only the
// Succeeded result counts.
void bringToForeground::flashWhenReady(const QString &tool, bool ready, bool &burnOk)
{
    if (!ready) {
        qDebug() << "try to bootloader err";
        emit sigAppendLog(textWindow, QStringLiteral("try to bootloader err."));
        return;
    }
    if (FlashTool::flashImage(tool, upgradeRun.target, imagePath, QCoreApplication::applicationDirPath(),
                              flashToolReport(textWindow))
        == ToolOutput::Succeeded)
        burnOk = true;
}

// Resets the device at upgradeRun.target and returns the tool's result, which
// resetDeviceAfterFlash does not look at.
int bringToForeground::RunCmdReSet(QString program, TextWindow *textWindow)
{
    return FlashTool::reset(program, upgradeRun.target, QCoreApplication::applicationDirPath(),
                            [this, textWindow](const QString &line) { emit sigAppendLog(textWindow, line); });
}
