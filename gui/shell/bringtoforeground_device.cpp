// The main window's device-detection members: the poll, the control list, the update-mode
// command and the driver step, as thin calls into the device subsystem.
#include "shell/bringtoforeground.h"

#include "device/bootloadercommand.h"
#include "device/controllist.h"
#include "device/driverinstall.h"
#include "device/duocontrol.h"
#include "device/usbbus.h"
#include "iap/iapupdate.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QLabel>
#include <QThread>
#include <QTimer>

#include <hidapi.h>

namespace {
// File name that logDeviceInfo passes to DuoControl::appendDeviceLine for each device line. It is
// a bare relative name, unlike the control list, which is looked up under applicationDirPath.
const char hidDeviceLogFile[] = "log.txt";
}

// Reads the whole control-list file from the application directory and sets usbWriteOn and
// hidWriteOn from one parse. If the file cannot be opened it returns false and leaves both flags
// as they were.
bool bringToForeground::InitUseWirteType()
{
    qDebug() << "InitUseWirteType...";
    QFile file(ControlList::filePath(QCoreApplication::applicationDirPath()));
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "Failed to open file";
        qDebug() << "Failed to open file: dev json.!";
        return false;
    }
    const ControlList::WriteTypes offered = ControlList::parseWriteTypes(file.readAll());
    usbWriteOn = offered.usb;
    hidWriteOn = offered.hid;
    return true;
}

bool bringToForeground::FindDevForJson(QString dev)
{
    // Reopens and reparses the control-list file on every call. Each poll calls it with
    // currentDevice.name, which may be empty.
    return ControlList::findDevice(ControlList::filePath(QCoreApplication::applicationDirPath()), dev, logSink());
}

bool bringToForeground::parseDevices(QByteArray jsonData, QString dev)
{
    return ControlList::parseDevices(jsonData, dev, logSink());
}

bool bringToForeground::isDeviceOn(QJsonObject device)
{
    return ControlList::isDeviceOn(device);
}

// kv031Mode is tested first, so if both flags are set the mode is kv031, not korvane.
Recognition::RunMode bringToForeground::runMode() const
{
    if (kv031Mode)
        return Recognition::RunMode::kv031;
    if (korvaneMode)
        return Recognition::RunMode::korvane;
    return Recognition::RunMode::normal;
}

// One poll of the bus. If this instance can see an upgrade-mode device, that branch wins and
// normal recognition is skipped for this poll.
void bringToForeground::UpDateConnectAndTitle()
{
    qDebug() << "当前检查到链接设备有: " << currentDevice.name;
    reportClaimProblemOnce();

    // Starts at zero because CheckUSBConnect_HasBootloader adds its count to the argument instead
    // of assigning it.
    int bootloaderCount = 0;
    if (CheckUSBConnect_HasBootloader(bootloaderCount)) {
        bootloaderFound = true;
        // In its upgrade mode a device cannot tell its model: no product is recognised now
        // (the model label still names the last one). The claim stays until a poll
        // recognises a product again, so another instance does not take it meanwhile.
        currentDevice = RecognisedDevice();
        // The duo model, if any, is in its bootloader now: its control interface is gone.
        replaceDuoHandle(nullptr);
        emit sigAppendLog(textWindow, QStringLiteral("Find Bootloader Dev.!!, bootloader Count: %1").arg(bootloaderCount));
        connectionLabel->setStyleSheet(QStringLiteral("color: red;"));
        // Exactly one upgrade device gets the choose-a-model label. Two or more only get the
        // warning label. Both cases return before any product is matched.
        if (bootloaderCount == 1) {
            emit sigAppendLog(textWindow, QStringLiteral("Run User Chose Mode."));
            connectionLabel->setText(translated(QStringLiteral("FindBootloader"), QStringLiteral("发现bootloader设备")));
        } else {
            emit sigAppendLog(textWindow, QStringLiteral("warnning: bootloaderCount>1"));
            connectionLabel->setText(translated(QStringLiteral("Bootloader>1"), QStringLiteral("bootloader设备过多")));
        }
        return;
    }

    bootloaderFound = false;
    // A false result means no table row matched a bus device, or every match was claimed
    // elsewhere. The device is then cleared and all claims are dropped; on true, currentDevice has
    // just been replaced.
    if (!CheckUSBConnect())
        forgetCurrentDevice();
    const bool listed = FindDevForJson(currentDevice.name);
    if (!currentDevice.name.isEmpty())
        emit sigAppendLog(textWindow, QStringLiteral("Find deviceName: ") + currentDevice.name);
    // The outcome's action may itself forget the device (clearDevice), so the duo check below sees
    // the name after that action.
    showPollOutcome(Recognition::outcome(runMode(), currentDevice.name, listed, currentDevice.iap));

    // The handle is only kept for the duo model the poll still sees.
    if (currentDevice.name.isEmpty() || !currentDevice.duo)
        replaceDuoHandle(nullptr);
}

// The flag is set only once a non-empty problem is seen. An empty problem is asked about again on
// the next poll, and a reported one is never logged again.
void bringToForeground::reportClaimProblemOnce()
{
    if (claimProblemReported)
        return;
    const QString problem = deviceClaims.problem();
    if (problem.isEmpty())
        return;
    claimProblemReported = true;
    emit sigAppendLog(textWindow, QStringLiteral("Products cannot be claimed for this window: %1. Another Velmar "
                                                 "could take the same product.")
                                      .arg(problem));
}

// Label key, fallback and style come straight from the outcome. The model name is appended to the
// model label only when showModel is set.
void bringToForeground::showPollOutcome(const Recognition::Outcome &outcome)
{
    connectionLabel->setText(translated(QString::fromUtf8(outcome.key), QString::fromUtf8(outcome.fallback)));
    connectionLabel->setStyleSheet(QString::fromUtf8(outcome.style));
    const QString modelText = translated(QStringLiteral("Device Model"), QStringLiteral("设备型号: "));
    modelLabel->setText(outcome.showModel ? modelText + currentDevice.name : modelText);

    switch (outcome.action) {
    case Recognition::Action::clickStart:
        // Goes through the button, so it reaches whatever is connected to clicked
        // (onStartUpdateClicked once StartUpDateBtnClick has run). There it is refused like a user
        // click when an upgrade is not idle.
        startButton->click();
        break;
    case Recognition::Action::iapProfile:
        // Does nothing when the IAP dialog has not been created.
        if (iapDialog)
            iapDialog->DefaultUsbProfileChose();
        break;
    case Recognition::Action::clearDevice:
        forgetCurrentDevice();
        break;
    case Recognition::Action::none:
        break;
    }
}

// Unlike the bootloader branch of a poll, this also releases every claim this instance holds.
void bringToForeground::forgetCurrentDevice()
{
    currentDevice = RecognisedDevice();
    deviceClaims.releaseAll();
}

// Takes the first table match on the bus and tries to claim its place. If the place is claimed
// elsewhere, that device is dropped from the local list and matching repeats, so the loop runs at
// most once per bus device. Example: devices A and B both match and A belongs to another instance;
// A is removed, then B is matched and claimed. On success every other claim held is released.
bool bringToForeground::CheckUSBConnect()
{
    QList<UsbBus::Device> bus = UsbBus::devices();
    const Recognition::RunMode mode = runMode();
    for (;;) {
        const Recognition::Match match = Recognition::match(deviceTable, UsbBus::idsOf(bus), mode, runDeviceName);
        if (!match.found())
            return false;
        if (!deviceClaims.claim(bus[match.device].place)) {
            // Another instance's product: this one looks further down the bus.
            bus.removeAt(match.device);
            continue;
        }
        RecognisedDevice recognised;
        // Assigns only the VPID part. Place and duo are set below, and any other member keeps its
        // default.
        static_cast<VPID &>(recognised) = Recognition::recognisedDevice(deviceTable[match.row], mode);
        recognised.place = bus[match.device].place;
        // A model is never treated as duo in kv031 mode.
        recognised.duo = mode != Recognition::RunMode::kv031 && DeviceTable::isDuoModel(recognised.name);
        currentDevice = recognised;
        deviceClaims.releaseAllBut(currentDevice.place);
        break;
    }
    // In kv031 mode neither the HID handle is opened nor the IAP dialog's ids are set.
    if (mode == Recognition::RunMode::kv031)
        return true;

    // A duo model gets its control interface reopened on every successful poll. An IAP model in
    // the normal mode instead hands its vid and pid to the dialog.
    if (currentDevice.duo) {
        findDevices();
    } else if (mode == Recognition::RunMode::normal && DeviceTable::isIapModel(currentDevice.name) && iapDialog) {
        iapDialog->devicePid = currentDevice.pid;
        iapDialog->deviceVid = currentDevice.vid;
    }
    return true;
}

// Opens the duo control interface at the recognised place. Each device the open reports is written
// through logDeviceInfo.
void bringToForeground::findDevices()
{
    hid_device *handle = DuoControl::open(currentDevice, currentDevice.place, logSink(),
                                          [this](const QString &vid, const QString &pid, const QString &path) {
                                              logDeviceInfo(vid.toUtf8().constData(), pid.toUtf8().constData(),
                                                            path.toLocal8Bit().constData());
                                          });
    // A failed open keeps the handle of the last poll.
    if (handle)
        replaceDuoHandle(handle);
}

// duoHandle is owned here. The old handle is closed only when it differs from the new one, so
// passing the same handle keeps it open, and nullptr closes and clears it.
void bringToForeground::replaceDuoHandle(hid_device *handle)
{
    if (duoHandle && duoHandle != handle)
        hid_close(duoHandle);
    duoHandle = handle;
}

void bringToForeground::logDeviceInfo(const char *vid, const char *pid, const char *path)
{
    DuoControl::appendDeviceLine(QString::fromLatin1(hidDeviceLogFile), QString::fromUtf8(vid), QString::fromUtf8(pid),
                                 QString::fromLocal8Bit(path));
}

// A device counts if it has hidUpgradeId and is either unclaimed or claimed by this instance.
bool bringToForeground::CheckUSBConnect_HasBootloader(int &bootloaderCount)
{
    // An upgrade device another instance has claimed is that instance's product in the
    // middle of its upgrade: not ours to show or to choose a model for.
    int found = 0;
    for (const UsbBus::Device &device : UsbBus::devices())
        if (device.id == hidUpgradeId && !deviceClaims.claimedElsewhere(device.place))
            found++;
    bootloaderCount += found;
    return found > 0;
}

// Summarises the identities of all bus ids. showUpgradeIdentityLater shows this about three
// seconds into a flash.
int bringToForeground::CheckUSBConnect_BootloaderState()
{
    return UsbBus::upgradeIdentityState(UsbBus::deviceIds());
}

// Polling is stopped before the command is sent. The thread test is needed because a blocking
// queued call into the caller's own thread would deadlock.
bool bringToForeground::TryToBootloader()
{
    // The timer lives on the GUI thread; the worker waits until it is stopped there.
    if (QThread::currentThread() == checkConnectTimer->thread())
        checkConnectTimer->stop();
    else
        QMetaObject::invokeMethod(checkConnectTimer, &QTimer::stop, Qt::BlockingQueuedConnection);
    // Uses the run's snapshot of the device, not currentDevice, together with the shared
    // duoHandle, which is null unless a duo model was opened.
    const RecognisedDevice &device = upgradeRun.device;
    return BootloaderCommand::send(device, device.place, device.duo, duoHandle, logSink());
}

// A failed dpscat run is only logged; the inf install is still attempted, and its result is not
// checked.
void bringToForeground::InitCheckDeviceAndInstallDevice(QString programDir)
{
    textWindow->AppendLog(QStringLiteral("Check Driver Running State..."));
    AppendLog(textWindow, QStringLiteral("Try Create Cat And Inf..."));
    const bool created = RunDpsCat(programDir + QStringLiteral("/dpscat.exe"), programDir);
    AppendLog(textWindow, created ? QStringLiteral("Try Create Cat And Inf Success")
                                  : QStringLiteral("Try Create Cat And Inf Faild!"));
    AppendLog(textWindow, QStringLiteral("Try Install Inf..."));
    InstallInf(programDir + QStringLiteral("/Quenlor_SoC.inf"), textWindow);
    textWindow->AppendLog(QStringLiteral("driver libusbK Is Not Running!"));
    textWindow->AppendLog(QStringLiteral("Try To Start Driver..."));
}

bool bringToForeground::RunDpsCat(QString programPath, QString folder)
{
    return DriverInstall::runDpsCat(programPath, folder);
}

void bringToForeground::InstallInf(QString infPath, TextWindow *window)
{
    // Each progress line goes directly to the given window's AppendLog rather than through
    // sigAppendLog.
    DriverInstall::installInf(infPath, [window](const QString &text) { window->AppendLog(text); });
}
