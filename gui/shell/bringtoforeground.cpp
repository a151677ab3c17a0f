/*
 * Builds and drives the firmware-upgrade main window. The constructor sets the language, starts
 * the USB and HID libraries and fixes the tool paths, then creates the widgets in a set order:
 * each layout helper creates its widgets, stores them in fields and returns a box layout. It then
 * starts the one-second device polling and creates the downloaders and the IAP dialog. The
 * window's own signals are connected to its slots, so code on another thread reaches the widgets
 * through the event loop. The upgrade state decides whether the start button and the polling may
 * come back: the enable slots let them return only while it is idle.
 */
#include "shell/bringtoforeground.h"

#include "firmware/contentserver.h"
#include "firmware/filedownloaderhttp.h"
#include "firmware/threadfiledownloader.h"

#include "device/controllist.h"

#include "common/languageutilities.h"
#include "common/logfile.h"
#include "common/messageoutput.h"
#include "shell/processexit.h"
#include "common/systemlocale.h"
#include "shell/warningdialog.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>

#include <hidapi.h>
#include <libusb.h>

namespace {

// Fallback text for the notice label when the translation has no "MustKnow" entry; it holds its
// own line breaks and indents, and fitFontToLabel shrinks the font when it overflows the 280x100
// label.
const char mustKnowDefault[] =
    "    需知:\n    在升级固件过程中请勿晃动usb线或晃动设备，\n    或拔插设备。\n"
    "    升级过程中请勿关闭本程序，\n    等待程序运行完毕。";

// Fallback for "MustKnow_arouse", used only by applyRunMode in the two run modes, where the notice
// label grows to 480x250.
const char mustKnowArouseDefault[] =
    "    温馨提示:\n\n    1.在固件升级过程中请勿触碰晃动usb线和拔插设备。\n\n"
    "    2.升级过程中请勿关闭本程序，等待程序运行完毕。\n\n"
    "    3.在升级过程中，设备屏幕熄灭为正常现象，请耐\n      心等待。升级过程完成后，设备屏幕会正常点亮。\n\n"
    "    4.如您遇到无法解决的问题，请联系我们寻求帮助。\n\n"
    "    5.在升级过程中，软件退出为正常现象。升级过程完成后，\n      请手动打开软件。";

// Polling period used when the timer is first started and each time onStartCheckDeviceQTimer
// starts it again.
constexpr int checkConnectIntervalMs = 1000;
// Bare file name with no folder; AppendLog appends every log record under it.
const char logFileName[] = "UPDLog.txt";

// The start button's pictures carry a Chinese or an English label.
QString startButtonStyle(bool chinese)
{
    // The empty prefix picks Button.png, IsButton.png and ClickButton.png, and "EN" picks
    // ENButton.png and the others; arg fills all three %1 places with the same prefix.
    const QString prefix = chinese ? QString() : QStringLiteral("EN");
    return QStringLiteral("QPushButton {    border: none;    background-image: url(:/images/%1Button.png);}"
                          "QPushButton:hover {    background-image: url(:/images/%1IsButton.png);}"
                          "QPushButton:pressed {    background-image: url(:/images/%1ClickButton.png);}")
        .arg(prefix);
}

const char chooseFileButtonStyle[] =
    "QPushButton {    border-image: url(:/images/ChoseFile.png);}"
    "QPushButton:hover {    border-image: url(:/images/IsChoseFile.png);}"
    "QPushButton:pressed {    border-image: url(:/images/ChoseFileClick.png);}";

// Fixed-size labels keep their texts and line breaks; where the platform's font is too wide
// for the box, a smaller size keeps every character readable.
void fitFontToLabel(QLabel *label)
{
    // Shrinks the label's font until its text fits its box, measured with the label's alignment
    // flags.
    QFont font = label->font();
    const QRect box = label->contentsRect();
    auto fits = [&] {
        // boundingRect is laid out inside the label's contents rect with its alignment flags;
        // without a word-wrap flag the text breaks only at its own newlines.
        const QRect needed = QFontMetrics(font).boundingRect(box, int(label->alignment()), label->text());
        return needed.width() <= box.width() && needed.height() <= box.height();
    };
    // Steps of half a point; e.g. a 9-point font that is 112 pixels tall in a 100-pixel box tries
    // 8.5, 8, … and stops at the first size that fits. The floor is 6 points: a text that still
    // overflows there keeps that size.
    while (!fits() && font.pointSizeF() > 6)
        font.setPointSizeF(font.pointSizeF() - 0.5);
    // Must run after setFixedSize, since the measured box is the label's current contents rect.
    label->setFont(font);
}

// Returns a new, unparented layout with the given margins; the caller must add it to a parent
// layout to give it an owner.
template <typename Box>
Box *makeBox(int left, int top, int right, int bottom, Qt::Alignment alignment = {})
{
    auto *box = new Box;
    box->setContentsMargins(left, top, right, bottom);
    // Empty flags leave the layout's default alignment untouched.
    if (alignment)
        box->setAlignment(alignment);
    return box;
}

} // namespace

bringToForeground::bringToForeground(QWidget *parent, bool kv031RunMode, bool korvaneRunMode,
                                     const QString &deviceName)
    : QWidget(parent)
    , deviceTable(DeviceTable::rows())
    , hidUpgradeId(DeviceTable::hidUpgradeId())
    , usbUpgradeId(DeviceTable::usbUpgradeId())
    , kv031Mode(kv031RunMode)
    , korvaneMode(korvaneRunMode)
    , runDeviceName(deviceName)
    , lastDirFile(QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation))
                      .filePath(QStringLiteral("last_dir.txt")))
    , firmwareIndexUrl(ContentServer::firmwareIndexUrl())
{
    // Must come first: every label text built below goes through translated(), which reads the
    // language chosen here.
    InitLanguage();
    InitOpenSSL();

    // Default connections: an emit from another thread is queued onto this object's thread, and an
    // emit from the GUI thread runs at once.
    connect(this, &bringToForeground::sigSetBtnEnable, this, &bringToForeground::onSetBtnEnable);
    connect(this, &bringToForeground::sigStartCheckDeviceQTimer, this,
            &bringToForeground::onStartCheckDeviceQTimer);
    connect(this, &bringToForeground::sigSetprogressBarValue, this,
            &bringToForeground::onSetprogressBarValue);
    // Queued even on this thread: lines keep their order whoever emits them.
    connect(this, &bringToForeground::sigAppendLog, this, &bringToForeground::AppendLog,
            Qt::QueuedConnection);
    connect(this, &bringToForeground::sigSetStateTitle, this, &bringToForeground::onSetStateTitle);
    connect(this, &bringToForeground::sigSetPVIDState, this, &bringToForeground::onSetPVIDState);
    // Phase changes of the upgrade state reach onUpgradePhaseChanged.
    connect(&upgradeState, &UpgradeState::phaseChanged, this, &bringToForeground::onUpgradePhaseChanged);

    const QString programDir = QCoreApplication::applicationDirPath();
    // Removes the dev.img left in the program folder's tmp folder by an earlier run.
    removeStaleImage(programDir);
    toolPath = programDir + QStringLiteral("/morvast");
    hidToolPath = programDir + QStringLiteral("/morvastHid");

    // If either library fails, a warning is shown and the process ends.
    initUsbLibraries();

    setMinimumSize(800, 490);
    setMaximumSize(800, 490);
    // Order matters: InitUseWirteType sets usbWriteOn and hidWriteOn before the combo box reads
    // them, and InitDefault1Layout needs connectTypeLabel, writeTypeBox and flashTab from the
    // calls before it.
    InitTabWidgetLayoutAndconnectTypeLabelUI();
    InitUseWirteType();
    InitcomboBoxUSBHIDCheckUI();
    InitDefault1Layout();
    // Must follow the layout: it hands logCheckBox, created in labelRowLayout, to the log window.
    InitCheckConnectTimer_textWindow_globalPos();
    InitDefaultImagePath(programDir);
    ImgChoseFileBtnClick();
    InitCheckDeviceAndInstallDevice(programDir);

    indexDownloader = new FileDownloaderHTTP(this, logSink());
    // Needs stateLabel, so it can only be created once the layout exists.
    imageDownloader = new ThreadFileDownloader(nullptr, stateLabel);
    StartUpDateBtnClick(QString());

    // Connected only after textWindow exists, because the slot shows or hides it.
    connect(logCheckBox, &QCheckBox::stateChanged, this, &bringToForeground::onLogCheckStateChanged);

    // Either run mode hides the user controls and shows the longer notice.
    if (kv031Mode || korvaneMode)
        applyRunMode();

    // Created last, after the widgets and the polling it works with.
    createIapDialog();
}

// The log window and everything else live until the process ends; only the duo model's
// handle goes with the window.
bringToForeground::~bringToForeground()
{
    replaceDuoHandle(nullptr);
}

bool bringToForeground::isMainlandChina() const
{
    return SystemLocale::isMainlandChina();
}

void bringToForeground::InitLanguage()
{
    LanguageUtilities *languages = LanguageUtilities::instance();
    languages->initLanguage();
    languages->setLanguageString(isMainlandChina() ? QStringLiteral("zh_CN") : QStringLiteral("en"));
}

QString bringToForeground::translated(const QString &key, const QString &fallback)
{
    // The third argument is passed as an empty string.
    return LanguageUtilities::instance()->getTranslation(key, fallback, QString());
}

void bringToForeground::removeStaleImage(const QString &programDir)
{
    qDebug() << "删除临时固件文件";
    // Only this fixed path under the program folder is removed; a missing file is no error for
    // QFile::remove.
    QFile::remove(programDir + QStringLiteral("/tmp/dev.img"));
    qDebug() << "当前进程所在文件夹路径:" << programDir;
}

void bringToForeground::initUsbLibraries()
{
    // libusb_init with a null context sets up libusb's default context; any nonzero result is a
    // libusb error code.
    const int usbResult = libusb_init(nullptr);
    qDebug() << "libusb_initRET: " << usbResult;
    if (usbResult != 0) {
        showWarningDialog(QStringLiteral("libusb初始化失败"), nullptr);
        endProcessNow(0);
    }
    // hid_init returns 0 on success; any other value takes the same warning-and-exit path.
    if (hid_init() != 0) {
        qDebug() << "Failed to initialize HID library.";
        showWarningDialog(QStringLiteral("HIDAPI初始化失败"), nullptr);
        endProcessNow(0);
    }
}

void bringToForeground::InitTabWidgetLayoutAndconnectTypeLabelUI()
{
    tabWidget = new CustomTabWidget(this);
    // 780x385 leaves room in the 800x490 window for the progress bar and the bottom row.
    tabWidget->setFixedSize(780, 385);
    tabWidget->setContentsMargins(0, 0, 0, 0);

    flashTab = new WidgetTab1(nullptr, this);
    flashTab->setContentsMargins(0, 0, 0, 0);
    flashTab->setStyleSheet(QStringLiteral("background-color: white;"));
    // This is tab 0, the one applyRunMode hides.
    tabWidget->addTab(flashTab, translated(QStringLiteral("Flash the image"), QStringLiteral("烧写镜像")));

    connectTypeLabel = new QLabel(translated(QStringLiteral("ConnectType"), QStringLiteral("连接方式:")));
    connectTypeLabel->setFixedSize(60, 27);
    fitFontToLabel(connectTypeLabel);
}

void bringToForeground::InitcomboBoxUSBHIDCheckUI()
{
    writeTypeBox = new CustomComboBox;
    writeTypeBox->setFixedSize(61, 27);
    // The list depends on both write flags; only when exactly two items are listed are the popup
    // and its list fixed at 52 pixels.
    writeTypeBox->addItems(ControlList::writeTypeItems({usbWriteOn, hidWriteOn}));
    if (writeTypeBox->count() == 2) {
        writeTypeBox->popupHeight = 52;
        writeTypeBox->listView->setFixedHeight(52);
    }
}

QBoxLayout *bringToForeground::connectionBoxLayout()
{
    auto *box = makeBox<QHBoxLayout>(15, 15, 0, 0, Qt::AlignTop);
    box->setSpacing(0);
    box->addWidget(connectTypeLabel);
    box->addWidget(writeTypeBox);
    return box;
}

QBoxLayout *bringToForeground::noticeColumnLayout()
{
    noticeLabel = new QLabel(translated(QStringLiteral("MustKnow"), QString::fromUtf8(mustKnowDefault)));
    noticeLabel->setFixedSize(280, 100);
    fitFontToLabel(noticeLabel);
    // Its text is later replaced by onSetPVIDState.
    upgradeIdLabel = new QLabel(QStringLiteral("    升级方式:"));
    upgradeIdLabel->setFixedSize(280, 50);

    auto *noticeRow = makeBox<QHBoxLayout>(0, 0, 0, 0, Qt::AlignCenter);
    noticeRow->addWidget(noticeLabel);

    auto *column = makeBox<QVBoxLayout>(0, 0, 0, 0, Qt::AlignCenter);
    column->addLayout(noticeRow);
    column->addWidget(upgradeIdLabel);
    return column;
}

QBoxLayout *bringToForeground::partitionColumnLayout()
{
    partitionCheckBox = new QCheckBox(
        translated(QStringLiteral("Select partition and flash"), QStringLiteral("选择分区烧写")));
    connect(partitionCheckBox, &QCheckBox::stateChanged, this,
            &bringToForeground::onPartitionCheckStateChanged);

    auto *column = makeBox<QVBoxLayout>(0, 0, 0, 0, Qt::AlignTop);
    column->setSpacing(0);

    // The 170-pixel left margin lines the box up with the partition rows added below.
    auto *checkBoxRow = makeBox<QHBoxLayout>(170, 20, 0, 0);
    checkBoxRow->addWidget(partitionCheckBox);
    column->addLayout(checkBoxRow);
    column->addSpacing(7);

    partitionSeparator = new QFrame;
    partitionSeparator->setFrameShape(QFrame::HLine);
    partitionSeparator->setFrameShadow(QFrame::Sunken);
    partitionSeparator->setFixedWidth(160);
    auto *separatorRow = makeBox<QHBoxLayout>(0, 0, 20, 0, Qt::AlignRight);
    separatorRow->setSpacing(0);
    separatorRow->addStretch();
    separatorRow->addWidget(partitionSeparator);
    column->addLayout(separatorRow);

    // The tool always writes the whole image: the boxes only show what it writes.
    for (const char *partition : {"spl", "env", "os", "rodata", "data"}) {
        auto *box = new QCheckBox(QString::fromLatin1(partition));
        box->setChecked(true);
        box->setEnabled(false);
        box->hide();
        partitionBoxes << box;
        auto *row = makeBox<QHBoxLayout>(170, 5, 0, 0, Qt::AlignTop);
        row->addWidget(box);
        column->addLayout(row);
    }
    return column;
}

void bringToForeground::InitDefault1Layout()
{
    auto *dividerLine = new QFrame;
    dividerLine->setFrameShape(QFrame::VLine);
    dividerLine->setFrameShadow(QFrame::Plain);
    dividerLine->setLineWidth(1);
    dividerLine->setFixedHeight(256);
    dividerLine->setStyleSheet(QStringLiteral("color: rgb(179,179,179);"));
    // Kept as a field so applyRunMode can move the divider from 70 to 200 pixels.
    noticeDividerLayout = makeBox<QHBoxLayout>(70, 50, 0, 0, Qt::AlignTop);
    noticeDividerLayout->addWidget(dividerLine);

    auto *controlsRow = makeBox<QHBoxLayout>(0, 0, 0, 0, Qt::AlignTop);
    controlsRow->setSpacing(0);
    controlsRow->addLayout(connectionBoxLayout());
    controlsRow->addLayout(noticeDividerLayout);
    controlsRow->addLayout(noticeColumnLayout());
    controlsRow->addLayout(partitionColumnLayout());

    connectionLabel = new QLabel(translated(QStringLiteral("Device not detected"), QStringLiteral("未发现设备")));
    connectionLabel->setStyleSheet(QStringLiteral("color: blue;"));
    auto *connectionRow = makeBox<QHBoxLayout>(0, 0, 15, 0, Qt::AlignRight);
    connectionRow->addWidget(connectionLabel);

    restartCheckBox = new QCheckBox(translated(QStringLiteral("Restart the device after a successful flash"),
                                               QStringLiteral("烧写成功后重启设备")));
    auto *restartRow = makeBox<QHBoxLayout>(15, 0, 0, 15, Qt::AlignLeft | Qt::AlignBottom);
    restartRow->setSpacing(0);
    restartRow->addWidget(restartCheckBox);

    iapCheckBox = new QCheckBox(translated(QStringLiteral("IAPSet"), QStringLiteral("IAPSet")));
    connect(iapCheckBox, &QCheckBox::stateChanged, this, &bringToForeground::onIAPStateChanged);
    auto *iapRow = makeBox<QHBoxLayout>(15, 0, 0, 15, Qt::AlignLeft | Qt::AlignBottom);
    iapRow->setSpacing(0);
    iapRow->addWidget(iapCheckBox);

    // Passing flashTab installs this layout on the tab page.
    auto *page = new QVBoxLayout(flashTab);
    page->setSpacing(0);
    page->setContentsMargins(0, 0, 0, 0);
    page->addLayout(controlsRow);
    page->addLayout(connectionRow);
    page->addLayout(restartRow);
    page->addLayout(iapRow);

    // The window-wide layout is built here, so all of its rows exist by the time the constructor
    // goes on.
    InitMainLayout();
}

QBoxLayout *bringToForeground::fileRowLayout()
{
    filePathEdit = new QLineEdit(imagePath);
    filePathEdit->setFixedSize(585, 27);
    filePathEdit->setStyleSheet(QStringLiteral("background-color: white;"));
    // The path edit and the file button start hidden.
    filePathEdit->hide();

    chooseFileButton = new QPushButton;
    chooseFileButton->setFixedSize(30, 27);
    chooseFileButton->setStyleSheet(QString::fromLatin1(chooseFileButtonStyle));
    chooseFileButton->hide();

    auto *row = makeBox<QHBoxLayout>(10, 0, 0, 0, Qt::AlignLeft);
    row->setSpacing(0);
    row->addWidget(filePathEdit);
    row->addSpacing(5);
    row->addWidget(chooseFileButton);
    return row;
}

QBoxLayout *bringToForeground::labelRowLayout()
{
    modelLabel = new QLabel(translated(QStringLiteral("Device Model"), QStringLiteral("设备型号: ")));
    modelLabel->setFixedWidth(150);
    serverVersionLabel = new QLabel(
        translated(QStringLiteral("Server Firmware Version"), QStringLiteral("服务器固件版本号: ")));
    serverVersionLabel->setFixedWidth(200);
    stateLabel = new QLabel(translated(QStringLiteral("Current Status"), QStringLiteral("当前状态: ")));

    auto *labels = makeBox<QHBoxLayout>(10, 0, 0, 15, Qt::AlignBottom);
    labels->addWidget(modelLabel);
    labels->addWidget(serverVersionLabel);
    labels->addWidget(stateLabel);

    logCheckBox = new QCheckBox(translated(QStringLiteral("Log"), QStringLiteral("日志")));
    auto *logBox = makeBox<QHBoxLayout>(0, 0, 10, 15, Qt::AlignRight | Qt::AlignBottom);
    logBox->addWidget(logCheckBox);

    auto *row = makeBox<QHBoxLayout>(0, 0, 0, 0);
    row->setSpacing(0);
    row->addLayout(labels);
    row->addStretch();
    row->addLayout(logBox);
    return row;
}

void bringToForeground::InitMainLayout()
{
    // Top margin 490 − 385 − 100 = 5 pixels.
    auto *tabRow = makeBox<QHBoxLayout>(0, 490 - 385 - 100, 0, 0, Qt::AlignCenter | Qt::AlignTop);
    tabRow->addWidget(tabWidget);

    progressBar = new QProgressBar;
    progressBar->setFixedWidth(780);
    progressBar->setRange(0, 100);
    progressBar->setValue(0);
    auto *progressRow = makeBox<QHBoxLayout>(0, 0, 0, 8, Qt::AlignCenter);
    progressRow->setSpacing(0);
    progressRow->addWidget(progressBar);

    auto *leftColumn = makeBox<QVBoxLayout>(0, 0, 0, 0);
    leftColumn->setSpacing(0);
    leftColumn->addLayout(fileRowLayout());
    leftColumn->addLayout(labelRowLayout());

    startButton = new QPushButton;
    startButton->setFixedSize(115, 55);
    startButton->setContentsMargins(0, 0, 0, 0);
    startButton->setStyleSheet(startButtonStyle(isMainlandChina()));
    auto *startBox = makeBox<QHBoxLayout>(0, 0, 10, 10, Qt::AlignRight);
    startBox->addWidget(startButton);

    auto *bottomRow = makeBox<QHBoxLayout>(0, 0, 0, 0);
    bottomRow->setSpacing(0);
    bottomRow->addLayout(leftColumn);
    bottomRow->addLayout(startBox);

    // Passing this installs the layout on the window itself.
    auto *mainLayout = new QVBoxLayout(this);
    mainLayout->setSpacing(0);
    mainLayout->setContentsMargins(0, 0, 0, 0);
    mainLayout->addLayout(tabRow);
    mainLayout->addLayout(progressRow);
    mainLayout->addLayout(bottomRow);
    setWindowTitle(QStringLiteral("Custom Tab Size Example"));
}

void bringToForeground::InitCheckConnectTimer_textWindow_globalPos()
{
    checkConnectTimer = new QTimer(this);
    connect(checkConnectTimer, &QTimer::timeout, this, &bringToForeground::UpDateConnectAndTitle);
    checkConnectTimer->start(checkConnectIntervalMs);

    // The log window is placed directly below this window: at y + 490 with the window's fixed
    // height.
    windowGlobalPos = mapToGlobal(pos());
    qDebug() << "Window position on screen:" << windowGlobalPos;

    textWindow = new TextWindow;
    // The log window keeps the checkbox pointer.
    textWindow->logCheckBox = logCheckBox;
    textWindow->move(windowGlobalPos.x(), windowGlobalPos.y() + height());
    textWindow->hide();
}

void bringToForeground::applyRunMode()
{
    // The controls a user would use to start or set up an upgrade; the run modes show only the
    // notice and the status.
    const QList<QWidget *> userControls{iapCheckBox,  restartCheckBox,   connectTypeLabel,
                                        writeTypeBox, partitionCheckBox, partitionSeparator,
                                        logCheckBox,  startButton};
    for (QWidget *widget : userControls)
        widget->hide();
    // Hides the only tab's tab, so the flash page shows without a tab bar.
    tabWidget->tabBar()->setTabVisible(0, false);
    noticeDividerLayout->setContentsMargins(200, 50, 0, 0);
    noticeLabel->setFixedSize(480, 250);
    noticeLabel->setText(translated(QStringLiteral("MustKnow_arouse"), QString::fromUtf8(mustKnowArouseDefault)));
    fitFontToLabel(noticeLabel);
}

bool bringToForeground::beginIapDownload()
{
    // The dialog's own Download starts a run of its own, on what the polling sees now; one
    // the worker handed over goes on with that run's device.
    const bool fromIdle = upgradeState.isIdle();
    // A refusal from the state leaves upgradeRun untouched and reports false to the dialog.
    if (!upgradeState.beginIapDownload())
        return false;
    if (fromIdle)
        upgradeRun = UpgradeRun{currentDevice, bootloaderFound, UsbBus::Place()};
    return true;
}

// The IAP dialog's download ended: the window is idle again only if that download was the
// run that took it out of idle.
void bringToForeground::StartCheckConnectTimer()
{
    emit sigAppendLog(textWindow, QStringLiteral("StartCheckConnectTimer."));
    // Passes the phase so the state can tell whether this IAP download is the run that left idle.
    upgradeState.finish(UpgradeState::Phase::iapDownload);
}

void bringToForeground::StopCheckConnectTimer()
{
    emit sigAppendLog(textWindow, QStringLiteral("StopCheckConnectTimer."));
    // Progress goes back to 0, polling stops and the upgrade controls are disabled before the
    // dialog's download runs.
    emit sigSetprogressBarValue(0);
    checkConnectTimer->stop();
    setUpgradeControlsEnabled(false);
}

// Both give the controls and the polling back only to an idle window, whoever asks.
void bringToForeground::onSetBtnEnable(QPushButton *btn, bool enable)
{
    // For the start button, enable=true during an upgrade still disables the controls; other
    // buttons follow enable directly, and a null button is ignored.
    if (btn == startButton)
        setUpgradeControlsEnabled(enable && upgradeState.isIdle());
    else if (btn)
        btn->setEnabled(enable);
}

void bringToForeground::onStartCheckDeviceQTimer(bool Start)
{
    // Any request that is not a start while idle stops the timer, so a start asked for during an
    // upgrade leaves polling off.
    if (Start && upgradeState.isIdle())
        checkConnectTimer->start(checkConnectIntervalMs);
    else
        checkConnectTimer->stop();
}

void bringToForeground::onSetprogressBarValue(int value)
{
    progressBar->setValue(value);
}

void bringToForeground::onSetStateTitle(QString text)
{
    stateLabel->setText(text);
    // Each status text is also logged under the lcStatus category, without quotes.
    qCInfo(lcStatus).noquote() << text;
}

void bringToForeground::onSetPVIDState(QString text)
{
    upgradeIdLabel->setText(text);
}

void bringToForeground::appendToFile(QString filePath, QString content)
{
    LogFile::appendLine(filePath, content);
}

void bringToForeground::AppendLog(TextWindow *textWindow, QString text)
{
    // A line emitted before the log window existed still reaches the file.
    if (textWindow)
        textWindow->AppendLog(text);
    // Each line is stamped with the time at which the queued slot runs, not when it was emitted.
    appendToFile(QString::fromLatin1(logFileName), LogFile::formatRecord(QDateTime::currentDateTime(), text));
}

QString bringToForeground::GetDefaultImagePath()
{
    // E.g. backslashes on Windows.
    return QDir::toNativeSeparators(imagePath);
}

void bringToForeground::onPartitionCheckStateChanged(int state)
{
    const bool checked = state == Qt::Checked;
    qDebug() << (checked ? "Checkbox is checked." : "Checkbox is unchecked.");
    // std::as_const keeps the range loop from detaching the list's shared data.
    for (QCheckBox *box : std::as_const(partitionBoxes))
        box->setVisible(checked);
}

void bringToForeground::onLogCheckStateChanged(int state)
{
    const bool checked = state == Qt::Checked;
    qDebug() << (checked ? "Checkbox is checked." : "Checkbox is unchecked.");
    // Relies on textWindow being set before the constructor connects this slot.
    textWindow->setVisible(checked);
}
