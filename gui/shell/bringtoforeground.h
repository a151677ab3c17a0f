#pragma once

#include "common/logsink.h"
#include "device/devicetable.h"
#include "device/recogniseddevice.h"
#include "device/recognition.h"
#include "device/usbbus.h"
#include "device/vpid.h"
#include "iap/iaphost.h"
#include "upgrade/deviceclaims.h"
#include "upgrade/upgraderun.h"
#include "upgrade/upgradestate.h"
#include "upgrade/upgradestatus.h"
#include "shell/customcombobox.h"
#include "shell/customtabwidget.h"
#include "shell/textwindow.h"
#include "shell/widgettab1.h"

#include <QJsonObject>
#include <QList>
#include <QPoint>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QWidget>

class ChosefirmwareWidget;
struct FlashToolReport;
class FileDownloaderHTTP;
class IAPUpDate;
class ThreadFileDownloader;
class QBoxLayout;
class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QProcess;
class QProgressBar;
class QTimer;

struct hid_device_;
typedef struct hid_device_ hid_device;

// The main window. Code on other threads changes it only through its six signals.
class bringToForeground : public QWidget, public IapHost
{
    Q_OBJECT

public:
    // A row of the device table.
    using VPID = ::VPID;

    bringToForeground(QWidget *parent, bool kv031Mode, bool korvaneMode, const QString &deviceName);
    ~bringToForeground() override;

    bool isMainlandChina() const;
    void InitLanguage();
    void InitTabWidgetLayoutAndconnectTypeLabelUI();
    void InitcomboBoxUSBHIDCheckUI();
    void InitDefault1Layout();
    void InitMainLayout();
    void InitCheckConnectTimer_textWindow_globalPos();
    void InitOpenSSL();

    // Device detection; everything but TryToBootloader runs on the GUI thread.
    void UpDateConnectAndTitle();
    bool CheckUSBConnect();
    void findDevices();
    void logDeviceInfo(const char *vid, const char *pid, const char *path);
    bool CheckUSBConnect_HasBootloader(int &bootloaderCount);
    int CheckUSBConnect_BootloaderState();
    // Called on the upgrade worker's thread while polling is stopped.
    bool TryToBootloader();
    void InitCheckDeviceAndInstallDevice(QString programDir);
    bool RunDpsCat(QString programPath, QString folder);
    void InstallInf(QString infPath, TextWindow *textWindow);

    // The upgrade: the start and file buttons' connections, the server part of the worker,
    // the working folder, the default image and the file dialog's remembered folder.
    void StartUpDateBtnClick(QString unused);
    void ImgChoseFileBtnClick();
    QString InterMode(QString tmpPath, QJsonObject &index);
    bool ensurePath(QString path);
    void clearFilesInDirectory(const QString &path);
    void InitDefaultImagePath(QString folder);
    void listImgFiles(QString path, QList<QString> &files);
    QString loadLastDir();
    void saveLastDir(QString dir);

    // Firmware index and digest; called on the upgrade worker's thread.
    QString TryGetDevImgFileUrl(FileDownloaderHTTP *downloader, QJsonObject &index);
    QJsonObject GetFile2Json(QString filePath);
    QString JSON_GetDevInfo(QJsonObject index, QString modelName);
    QString md5ForDevice(QJsonObject index, QString modelName);
    bool CheckFileMd5(QString filePath, QJsonObject index);
    // Log-window lines from any thread.
    LogSink logSink();

    // The flashing tool's runs; called on the upgrade worker's thread.
    int RunProcess(QString program, QString imageFile, TextWindow *textWindow);
    void RunProcess_Mac(QString &program, QStringList &arguments, QProcess *process, QStringList command,
                        TextWindow *textWindow);
    void IsUsbWriteMode(bool &burnOk, bool ready);
    void IsHidWriteMode(bool &burnOk, bool ready);
    int RunCmdReSet(QString program, TextWindow *textWindow);

    // What the IAP dialog asks of the window: polling and the start button off and on around a
    // download, the device, the image, the IAPSet box.
    void StartCheckConnectTimer() override;
    void StopCheckConnectTimer() override;
    bool beginIapDownload() override;
    VPID connectedDevice() const override;
    QString imageToFlash() const override;
    void uncheckIapBox() override;

    QList<VPID> deviceTable;
    DeviceTable::UsbId hidUpgradeId;
    DeviceTable::UsbId usbUpgradeId;
    QLabel *connectionLabel = nullptr;
    QTimer *checkConnectTimer = nullptr;
    QPushButton *startButton = nullptr;
    QProgressBar *progressBar = nullptr;
    QString toolPath;
    QString hidToolPath;
    QString imagePath;
    QCheckBox *restartCheckBox = nullptr;
    bool hidWriteOn = false;
    bool usbWriteOn = false;
    CustomComboBox *writeTypeBox = nullptr;
    TextWindow *textWindow = nullptr;
    QLabel *stateLabel = nullptr;
    QLabel *serverVersionLabel = nullptr;
    WidgetTab1 *flashTab = nullptr;
    IAPUpDate *iapDialog = nullptr;
    QCheckBox *iapCheckBox = nullptr;
    QLabel *modelLabel = nullptr;
    // What the last poll recognised; every poll replaces it whole.
    RecognisedDevice currentDevice;
    // The products this instance has taken: the one it recognised, and during an upgrade the
    // place its upgrade device came back at. No other instance recognises or flashes them.
    DeviceClaims deviceClaims;
    // What the running upgrade works on, copied from the poll's findings at Start.
    UpgradeRun upgradeRun;
    // Idle, upgrading or parked: what the start button, the file choice, IAPSet, the IAP
    // dialog's Download and the polling follow.
    UpgradeState upgradeState;
    hid_device *duoHandle = nullptr;
    bool localFileMode = false;
    QLineEdit *filePathEdit = nullptr;
    QPushButton *chooseFileButton = nullptr;
    bool kv031Mode = false;
    bool korvaneMode = false;
    bool bootloaderFound = false;
    QString runDeviceName;
    QString lastDirFile;
    QString firmwareIndexUrl;
    FileDownloaderHTTP *indexDownloader = nullptr;
    ThreadFileDownloader *imageDownloader = nullptr;
    CustomTabWidget *tabWidget = nullptr;
    QCheckBox *partitionCheckBox = nullptr;
    QList<QCheckBox *> partitionBoxes;
    QCheckBox *logCheckBox = nullptr;
    QLabel *noticeLabel = nullptr;
    QLabel *upgradeIdLabel = nullptr;
    QPoint windowGlobalPos;
    ChosefirmwareWidget *firmwareChooser = nullptr;

    // Fixed parts of the layout that the run modes change.
    QLabel *connectTypeLabel = nullptr;
    QBoxLayout *noticeDividerLayout = nullptr;
    QFrame *partitionSeparator = nullptr;

signals:
    void sigSetBtnEnable(QPushButton *btn, bool enable);
    void sigStartCheckDeviceQTimer(bool Start);
    void sigSetprogressBarValue(int value);
    void sigAppendLog(TextWindow *textWindow, QString text);
    void sigSetStateTitle(QString text);
    void sigSetPVIDState(QString text);

public slots:
    void onSetBtnEnable(QPushButton *btn, bool enable);
    void onStartCheckDeviceQTimer(bool Start);
    void onSetprogressBarValue(int value);
    void onSetStateTitle(QString text);
    void onSetPVIDState(QString text);
    void appendToFile(QString filePath, QString content);
    void AppendLog(TextWindow *textWindow, QString text) override;
    bool isDeviceOn(QJsonObject device);
    QString GetDefaultImagePath();
    bool InitUseWirteType();
    bool FindDevForJson(QString dev);
    bool parseDevices(QByteArray jsonData, QString dev);
    void onIAPStateChanged(int state);

private slots:
    void onPartitionCheckStateChanged(int state);
    void onLogCheckStateChanged(int state);
    void onStartUpdateClicked();
    void onChooseFileClicked();
    void onUpgradePhaseChanged(UpgradeState::Phase phase);

private:
    static QString translated(const QString &key, const QString &fallback);
    void removeStaleImage(const QString &programDir);
    void initUsbLibraries();
    void applyRunMode();
    Recognition::RunMode runMode() const;
    void showPollOutcome(const Recognition::Outcome &outcome);
    void forgetCurrentDevice();
    void reportClaimProblemOnce();
    bool claimProblemReported = false;
    void replaceDuoHandle(hid_device *handle);
    void createIapDialog();
    FlashToolReport flashToolReport(TextWindow *logWindow);
    void flashWhenReady(const QString &tool, bool ready, bool &burnOk);

    // The upgrade worker and what only it uses.
    void runUpgrade();
    bool chooseUpgradeTarget();
    enum class UpgradeModeSwitch { ready, notSent, refused };
    UpgradeModeSwitch sendToUpgradeMode();
    void showStatus(const UpgradeStatus &status);
    void logLine(const QString &line);
    void finishUpgrade();
    bool inRunMode() const;
    [[noreturn]] void parkInRunMode();
    void showUpgradeIdentityLater();
    void flashAndReset(bool bootloaderReady);
    void resetDeviceAfterFlash(const QString &writeType);
    void setUpgradeControlsEnabled(bool enabled);

    // Runs f on the GUI thread and returns its result: the worker's way to read a widget.
    template <typename F>
    auto onGuiThread(F f)
    {
        if (QThread::currentThread() == thread())
            return f();
        decltype(f()) result{};
        QMetaObject::invokeMethod(this, [&] { result = f(); }, Qt::BlockingQueuedConnection);
        return result;
    }

    QBoxLayout *connectionBoxLayout();
    QBoxLayout *noticeColumnLayout();
    QBoxLayout *partitionColumnLayout();
    QBoxLayout *fileRowLayout();
    QBoxLayout *labelRowLayout();
};
