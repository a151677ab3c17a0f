// One upgrade, from the start button to the device's reset: the start handler on the GUI
// thread, the worker on a pool thread, and the members only an upgrade uses (working
// folder, default image, file choice). The worker never touches a widget: it reports
// through the window's signals and reads widgets through the GUI thread.
#include "shell/bringtoforeground.h"

#include "firmware/chosefirmwarewidget.h"
#include "firmware/threadfiledownloader.h"
#include "device/bootloadercommand.h"
#include "iap/iapupdate.h"
#include "upgrade/switcheddevice.h"
#include "upgrade/targetdevice.h"
#include "upgrade/upgradestatus.h"
#include "upgrade/workfolders.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QStandardPaths>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

namespace {

constexpr int identityDisplayDelayMs = 3000;
constexpr int parkedPauseMs = 5;
// How long a product may take to come back as the upgrade device after the update-mode
// report, and how long a device that appeared elsewhere must stay the only newcomer.
constexpr int switchedDeviceTimeoutMs = 20000;
constexpr int switchedDeviceSettleMs = 1000;

} // namespace

void bringToForeground::StartUpDateBtnClick(QString)
{
    connect(startButton, &QPushButton::clicked, this, &bringToForeground::onStartUpdateClicked);
}

void bringToForeground::ImgChoseFileBtnClick()
{
    connect(chooseFileButton, &QPushButton::clicked, this, &bringToForeground::onChooseFileClicked);
}

void bringToForeground::showStatus(const UpgradeStatus &status)
{
    emit sigSetStateTitle(translated(QString::fromUtf8(status.key), QString::fromUtf8(status.fallback)));
}

void bringToForeground::logLine(const QString &line)
{
    emit sigAppendLog(textWindow, line);
}

void bringToForeground::finishUpgrade()
{
    // Queued like the worker's signals: the window returns to idle after everything the run
    // emitted before, and polling comes back through the state's owner only.
    QMetaObject::invokeMethod(this, [this] { upgradeState.finish(UpgradeState::Phase::upgrading); },
                              Qt::QueuedConnection);
}

bool bringToForeground::inRunMode() const
{
    return kv031Mode || korvaneMode;
}

void bringToForeground::onStartUpdateClicked()
{
    if (!upgradeState.isIdle()) {
        logLine(QStringLiteral("Start refused: an upgrade is running."));
        return;
    }
    if (currentDevice.name.isEmpty() && !bootloaderFound) {
        qDebug() << "开始失败 - 没检测到设备";
        showStatus(UpgradeStatus::startFailedNoDevice);
        logLine(QStringLiteral("click UpdateBtn ERROR - Not Check Dev!"));
        return;
    }
    emit sigSetprogressBarValue(0);
    upgradeState.beginUpgrade();
    // The run works on what the polling recognised now, whatever a later poll would see.
    upgradeRun = UpgradeRun{currentDevice, bootloaderFound, UsbBus::Place()};
    qDebug() << "Start Update button was pressed!";

    firmwareChooser = new ChosefirmwareWidget;
    firmwareChooser->hide();
    // Nothing waits for the worker: it reports through the window's signals and ends by
    // giving the window back to idle (or parking it).
    QThreadPool::globalInstance()->start([this] { runUpgrade(); });
}

bool bringToForeground::chooseUpgradeTarget()
{
    // IAP models go to the outside programmer, which finds its device itself.
    if (upgradeRun.device.iap) {
        upgradeRun.target = UsbBus::Place();
        return true;
    }
    const TargetDevice::Choice choice =
        TargetDevice::choose(upgradeRun.fromUpgradeMode, upgradeRun.device.place, UsbBus::devices(),
                             [this](const UsbBus::Place &place) { return deviceClaims.claimedElsewhere(place); });
    // A device already in its upgrade mode becomes this instance's for the run; another
    // instance may have taken it since the look at the bus.
    if (choice.found() && upgradeRun.fromUpgradeMode && !deviceClaims.claim(choice.place)) {
        logLine(QStringLiteral("The upgrade device at %1 was just taken by another Velmar: nothing is flashed.")
                    .arg(choice.place.toolArgument()));
        showStatus(UpgradeStatus::startFailedNoDevice);
        return false;
    }
    upgradeRun.target = choice.place;
    if (choice.found()) {
        logLine(QStringLiteral("Upgrade device: ") + upgradeRun.target.toolArgument());
        return true;
    }
    logLine(choice.refusal);
    showStatus(choice.severalDevices ? UpgradeStatus::severalUpgradeDevices : UpgradeStatus::startFailedNoDevice);
    return false;
}

bringToForeground::UpgradeModeSwitch bringToForeground::sendToUpgradeMode()
{
    qDebug() << "当前进入TryToBootloader方法";
    logLine(QStringLiteral("当前进入TryToBootloader方法"));
    const RecognisedDevice &device = upgradeRun.device;
    const QString ambiguity = BootloaderCommand::refusalWithoutPlaces(
        device, BootloaderCommand::hidPlacesReadable(device.vid, device.pid),
        UsbBus::countWithId(UsbBus::deviceIds(), {device.vid, device.pid}));
    if (!ambiguity.isEmpty()) {
        logLine(ambiguity);
        showStatus(UpgradeStatus::severalProducts);
        return UpgradeModeSwitch::refused;
    }

    const QList<UsbBus::Place> before = SwitchedDevice::upgradeDevicePlaces(UsbBus::devices());
    const bool sent = TryToBootloader();
    logLine(sent ? QStringLiteral("TryToBootloader Success!") : QStringLiteral("TryToBootloader Failed"));
    if (!sent)
        return UpgradeModeSwitch::notSent;

    const SwitchedDevice::Result back = SwitchedDevice::await(upgradeRun.device.place, before, deviceClaims,
                                                              switchedDeviceTimeoutMs, switchedDeviceSettleMs);
    if (!back.found()) {
        logLine(back.refusal);
        showStatus(back.several ? UpgradeStatus::severalUpgradeDevices : UpgradeStatus::upgradeDeviceNotBack);
        return UpgradeModeSwitch::refused;
    }
    if (back.place == upgradeRun.target) {
        logLine(QStringLiteral("The upgrade device is back at %1.").arg(back.place.toolArgument()));
    } else {
        logLine(QStringLiteral("The upgrade device came back at %1, not at %2 where the product was: it is the one "
                               "flashed.")
                    .arg(back.place.toolArgument(), upgradeRun.target.toolArgument()));
        upgradeRun.target = back.place;
    }
    return UpgradeModeSwitch::ready;
}

void bringToForeground::runUpgrade()
{
    if (!chooseUpgradeTarget()) {
        finishUpgrade();
        return;
    }
    const QString tmpPath = WorkFolders::tmpPath();
    if (localFileMode) {
        qDebug() << "执行本地烧录";
        logLine(QStringLiteral("Run LocalFile Update Model!"));
        showStatus(UpgradeStatus::executingLocalFlashing);
    } else {
        qDebug() << "usb tmpPath: " << tmpPath;
        logLine(QStringLiteral("usb tmpPath: ") + tmpPath);
        if (!ensurePath(WorkFolders::rootPath()) || !ensurePath(tmpPath)
            || !ensurePath(tmpPath + QStringLiteral("/qmake")) || !ensurePath(tmpPath + QStringLiteral("/tmp"))) {
            logLine(QStringLiteral("ensurePath Failed!"));
            showStatus(UpgradeStatus::ensurePathFailed);
            finishUpgrade();
            return;
        }
        WorkFolders::removeLeftovers();
        QJsonObject index;
        const QString path = InterMode(tmpPath, index);
        if (path.isEmpty()) {
            // InterMode has shown its failure; a digest check of nothing would only hide it.
            if (inRunMode())
                parkInRunMode();
            finishUpgrade();
            return;
        }
        if (!CheckFileMd5(path, index)) {
            showStatus(UpgradeStatus::md5Failed);
            if (inRunMode())
                parkInRunMode();
            finishUpgrade();
            return;
        }
    }

    if (!upgradeRun.device.name.isEmpty() && upgradeRun.device.iap) {
        logLine(QStringLiteral("IAP Dev - Run IAPUpDate Mode!"));
        if (!iapDialog) {
            finishUpgrade();
            return;
        }
        // The IAP dialog takes the run over and gives the window back when its download ends.
        QMetaObject::invokeMethod(this, [this] { upgradeState.handOverToIap(); }, Qt::QueuedConnection);
        emit iapDialog->sigStartClicked();
        return;
    }

    showStatus(UpgradeStatus::attemptingUpgrade);
    logLine(QStringLiteral("try to bootloader..."));
    UpgradeModeSwitch modeSwitch = UpgradeModeSwitch::ready;
    if (upgradeRun.fromUpgradeMode)
        logLine(QStringLiteral("Find BootloaderDev Skip try2Bootloader"));
    else
        modeSwitch = sendToUpgradeMode();
    if (modeSwitch == UpgradeModeSwitch::refused) {
        // Nothing was flashed; the status says why.
        logLine(QStringLiteral("Burn Image Failed"));
    } else {
        showUpgradeIdentityLater();
        flashAndReset(modeSwitch == UpgradeModeSwitch::ready);
    }

    if (inRunMode())
        parkInRunMode();
    qDebug() << "删除临时固件文件";
    QFile::remove(tmpPath + QStringLiteral("/tmp/dev.img"));
    finishUpgrade();
}

void bringToForeground::flashAndReset(bool bootloaderReady)
{
    const QString writeType = onGuiThread([this] { return writeTypeBox->currentText(); });
    logLine(QStringLiteral("Current writeType is: ") + writeType + QStringLiteral("."));
    bool burnOk = false;
    if (writeType == QLatin1String("USB")) {
        logLine(QStringLiteral("in usb write mode.."));
        IsUsbWriteMode(burnOk, bootloaderReady);
        qDebug() << "当前执行USB烧录";
    } else if (writeType == QLatin1String("HID")) {
        logLine(QStringLiteral("in hid write mode.."));
        IsHidWriteMode(burnOk, bootloaderReady);
        qDebug() << "当前执行HID烧录";
    } else {
        logLine(QStringLiteral("UnKnow write type.!"));
    }

    if (burnOk) {
        logLine(QStringLiteral("Burn Image Success"));
        showStatus(UpgradeStatus::upgradeSuccessful);
        resetDeviceAfterFlash(writeType);
    } else {
        logLine(QStringLiteral("Burn Image Failed"));
        showStatus(UpgradeStatus::upgradeFailed);
    }
}

void bringToForeground::resetDeviceAfterFlash(const QString &writeType)
{
    // The run modes always reset; in the normal mode the user's box decides.
    if (!inRunMode() && !onGuiThread([this] { return restartCheckBox->isChecked(); })) {
        logLine(QStringLiteral("Restart after flash not chosen, no reset."));
        return;
    }
    if (writeType == QLatin1String("USB")) {
        logLine(QStringLiteral("run usb reset."));
        RunCmdReSet(toolPath, textWindow);
    } else if (writeType == QLatin1String("HID")) {
        logLine(QStringLiteral("run hid reset."));
        RunCmdReSet(hidToolPath, textWindow);
    }
}

void bringToForeground::parkInRunMode()
{
    // A run mode's upgrade ends with the window in its final state until the process ends;
    // the pool thread stays here, still delivering its own events.
    logLine(QStringLiteral("Burn Program Done Now blocking Program because In Kv031|Korvane Mode.!"));
    QMetaObject::invokeMethod(this, [this] { upgradeState.park(); }, Qt::QueuedConnection);
    for (;;) {
        QThread::msleep(parkedPauseMs);
        QCoreApplication::processEvents();
    }
}

void bringToForeground::showUpgradeIdentityLater()
{
    // Started on the GUI thread, where the handler must run; the worker goes on flashing.
    QMetaObject::invokeMethod(this, [this] {
        QTimer::singleShot(identityDisplayDelayMs, Qt::CoarseTimer, this, [this] {
            emit sigSetPVIDState(UpgradeText::identity(CheckUSBConnect_BootloaderState()));
        });
    }, Qt::QueuedConnection);
}

QString bringToForeground::InterMode(QString tmpPath, QJsonObject &index)
{
    if (upgradeRun.fromUpgradeMode) {
        // In its upgrade mode the device cannot tell its model: the user names it.
        logLine(QStringLiteral("Find BootloaderMode.!, Show ChosefirmwareWidget."));
        QEventLoop waitForChoice;
        connect(firmwareChooser, &ChosefirmwareWidget::close, &waitForChoice, &QEventLoop::quit);
        emit firmwareChooser->sigSetHide(false);
        waitForChoice.exec();
        const QString chosen = firmwareChooser->chosenModel;
        logLine(QStringLiteral("ChoseDev: ") + chosen);
        if (chosen.isEmpty()) {
            logLine(QStringLiteral("ChoseDev is null，return"));
            return QString();
        }
        upgradeRun.device.name = chosen;
    } else {
        emit firmwareChooser->sigSetHide(true);
    }

    showStatus(UpgradeStatus::parsingFirmwareAddress);
    qDebug() << "尝试解析出文件地址";
    logLine(QStringLiteral("Try To Get File Address..."));
    const QString url = TryGetDevImgFileUrl(indexDownloader, index);
    QFile::remove(WorkFolders::indexCopyPath());
    if (url.isEmpty()) {
        qDebug() << "解析img地址失败!";
        showStatus(UpgradeStatus::failedToParseAddress);
        logLine(QStringLiteral("Get File Address Failed!"));
        return QString();
    }
    qDebug() << "解析img地址成功";
    showStatus(UpgradeStatus::parsedAddress);

    logLine(QStringLiteral("try to clear tmp dir") + tmpPath + QStringLiteral("/tmp"));
    clearFilesInDirectory(tmpPath + QStringLiteral("/tmp"));
    logLine(QStringLiteral("try to download file..."));
    showStatus(UpgradeStatus::retrievingFile);

    imageDownloader->m_downloaders.clear();
    imageDownloader->m_downloadUrl = url;
    logLine(upgradeRun.device.iap ? QStringLiteral("is bin file type.") : QStringLiteral("is img file type."));
    const QString target = UpgradeText::downloadTarget(tmpPath, upgradeRun.device.iap);
    imageDownloader->m_savePath = target;
    imagePath = target;

    if (imageDownloader->TestDownload(10, logSink())) {
        qDebug() << "下载文件完成";
        showStatus(UpgradeStatus::fileDownloaded);
        logLine(QStringLiteral("Download Success"));
        return imageDownloader->m_savePath;
    }
    qDebug() << "下载文件发生错误";
    showStatus(UpgradeStatus::downloadError);
    logLine(QStringLiteral("Download ERROR!"));
    return QString();
}

bool bringToForeground::ensurePath(QString path)
{
    return WorkFolders::ensurePath(path);
}

void bringToForeground::clearFilesInDirectory(const QString &path)
{
    WorkFolders::clearFilesInDirectory(path);
}

void bringToForeground::listImgFiles(QString path, QList<QString> &files)
{
    WorkFolders::listImgFiles(path, files);
}

void bringToForeground::InitDefaultImagePath(QString folder)
{
    imagePath = folder + QStringLiteral("/qmake/");
    QList<QString> files;
    listImgFiles(imagePath, files);
    logLine(files.isEmpty() ? QStringLiteral("not find default img file!") : QStringLiteral("find default img file"));
    logLine(kv031Mode ? QStringLiteral("IsKv031UseMe?: true") : QStringLiteral("IsKv031UseMe?: false"));
    if (!files.isEmpty())
        imagePath += files.first();
    filePathEdit->setText(imagePath);
}

QString bringToForeground::loadLastDir()
{
    return WorkFolders::loadLastDir(lastDirFile);
}

void bringToForeground::saveLastDir(QString dir)
{
    WorkFolders::saveLastDir(lastDirFile, dir);
}

void bringToForeground::onChooseFileClicked()
{
    // The worker flashes imagePath, and its digest was checked on the file it names.
    if (!upgradeState.isIdle())
        return;
    QString start = loadLastDir();
    if (start.isEmpty())
        start = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    const QString filter = currentDevice.iap ? tr("BIN 文件 (*.bin);;IMG 文件 (*.img);;所有文件 (*.*)")
                                             : tr("IMG 文件 (*.img);;BIN 文件 (*.bin);;所有文件 (*.*)");
    QFileDialog dialog(this, tr("Chose UpDate File."), start, filter);
    dialog.setFileMode(QFileDialog::ExistingFile);
    const QString selected = dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()
                                 ? dialog.selectedFiles().first()
                                 : QString();
    saveLastDir(dialog.directory().absolutePath());
    if (selected.isEmpty()) {
        qDebug() << "未选择文件";
        return;
    }
    if (!upgradeState.isIdle()) {
        logLine(QStringLiteral("File choice ignored: an upgrade started while the dialog was open."));
        return;
    }
    qDebug() << "选择的文件:" << selected;
    imagePath = selected;
    filePathEdit->setText(selected);
}

void bringToForeground::onUpgradePhaseChanged(UpgradeState::Phase phase)
{
    const bool idle = phase == UpgradeState::Phase::idle;
    if (idle) {
        // A download pointed imagePath at its own file; back to what the field shows, so a
        // later local flash never writes a file that was rejected or cleaned away.
        imagePath = filePathEdit->text();
    } else {
        checkConnectTimer->stop();
    }
    emit sigStartCheckDeviceQTimer(idle);
    emit sigSetBtnEnable(startButton, idle);
}

void bringToForeground::setUpgradeControlsEnabled(bool enabled)
{
    startButton->setEnabled(enabled);
    chooseFileButton->setEnabled(enabled);
    iapCheckBox->setEnabled(enabled);
    if (iapDialog)
        iapDialog->downloadButton->setEnabled(enabled);
}
