/*
 * A tool window that flashes a device over IAP through the outside programmer. It keeps to its
 * parent's top-left corner and refills its port box from a blocking programmer query whenever the
 * link type changes. On Start it takes the host's upgrade run, refreshes the device IDs, stops the
 * host's polling and starts the programmer without waiting for it. The programmer's merged output
 * drives the progress and status signals until it finishes, which brings back polling and the
 * button. Programmers this user left running are ended at construction and at destruction.
 */
#include "iap/iapupdate.h"

#include "common/childprocesses.h"
#include "common/languageutilities.h"
#include "iap/iaphost.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

IAPUpDate::IAPUpDate(int pid, int vid, QString programPath, QWidget *parent, IapHost *mainWindow,
                     TextWindow *textWindow)
    : QWidget(parent)
    , mainWindow(mainWindow)
    , textWindow(textWindow)
    , devicePid(pid)
    , deviceVid(vid)
    , programPath(programPath)
{
    // Ends programmers left from an earlier run before this window starts its own query.
    IapProgrammer::killByName(programPath);
    setWindowTitle(QStringLiteral("IAP UpDate"));

    // Emitting sigStartClicked starts a download exactly as the button does.
    connect(this, &IAPUpDate::sigStartClicked, this, &IAPUpDate::onStartClicked);

    if (parent) {
        parent->installEventFilter(this);
        followParent();
    }
    // Qt::Tool turns this widget into its own tool window instead of a child drawn inside the
    // parent.
    setWindowFlags(Qt::Tool);
    resize(320, 260);

    portTypeBox = new QComboBox(this);
    portTypeBox->addItems({QStringLiteral("USART"), QStringLiteral("USB"), QStringLiteral("CAN"),
                           QStringLiteral("SPI"), QStringLiteral("I2C")});
    portNameBox = new QComboBox(this);
    rateBox = new QComboBox(this);
    addressEdit = new QLineEdit(this);
    // The address field and the CRC box start disabled; onPortTypeChanged() enables them for the
    // types that use them.
    addressEdit->setEnabled(false);
    appStartEdit = new QLineEdit(QStringLiteral("08004000"), this);
    crcCheckBox = new QCheckBox(this);
    crcCheckBox->setEnabled(false);
    portNameLabel = new QLabel(QStringLiteral("Port Name: "), this);
    downloadButton = new QPushButton(QStringLiteral("Download"), this);

    auto *form = new QFormLayout(this);
    form->addRow(QStringLiteral("Port Type: "), portTypeBox);
    form->addRow(portNameLabel, portNameBox);
    form->addRow(QStringLiteral("Baud Rate: "), rateBox);
    form->addRow(QStringLiteral("Address(0x): "), addressEdit);
    form->addRow(QStringLiteral("App Start Address(0x): "), appStartEdit);
    form->addRow(QStringLiteral("CRC Verify after download: "), crcCheckBox);
    auto *buttonRow = new QHBoxLayout;
    buttonRow->addStretch();
    buttonRow->addWidget(downloadButton);
    form->addRow(buttonRow);

    connect(downloadButton, &QPushButton::clicked, this, &IAPUpDate::onStartClicked);
    connect(portTypeBox, &QComboBox::currentIndexChanged, this, &IAPUpDate::onPortTypeChanged);
    // The items were added before this connection existed, so the first type (USART) is applied by
    // hand, which also runs the first query.
    onPortTypeChanged(portTypeBox->currentIndex());
}

IAPUpDate::~IAPUpDate()
{
    IapProgrammer::killByName(programPath);
}

bool IAPUpDate::CheckProcessState(QString &path)
{
    // Only checks that the file exists in the application's folder; programPath is left as it is.
    path = QCoreApplication::applicationDirPath() + QStringLiteral("/Vexlo.exe");
    return QFile::exists(path);
}

void IAPUpDate::DefaultUsbProfileChose()
{
    // A change of type runs onPortTypeChanged(), which queries again and refills the port box
    // before entry 0 is chosen.
    portTypeBox->setCurrentText(QStringLiteral("USB"));
    portNameBox->setCurrentIndex(0);
    crcCheckBox->setChecked(true);
}

int IAPUpDate::PortType2int(QString type)
{
    return IapProgrammer::linkTypeCode(type);
}

QStringList IAPUpDate::RegexCapture(QString pattern, QString text)
{
    return IapProgrammer::captureAll(pattern, text);
}

void IAPUpDate::onPortTypeChanged(int index)
{
    const QString type = portTypeBox->itemText(index);
    const bool usb = type == QLatin1String("USB");
    if (type == QLatin1String("USART")) {
        portNameLabel->setText(QStringLiteral("Port Name: "));
        addressEdit->setEnabled(false);
        crcCheckBox->setEnabled(false);
    } else if (usb) {
        portNameLabel->setText(QStringLiteral("USB Device: "));
        addressEdit->setEnabled(false);
        crcCheckBox->setEnabled(true);
    } else if (type == QLatin1String("CAN") || type == QLatin1String("SPI")) {
        addressEdit->setEnabled(false);
    } else {
        portNameLabel->setText(QStringLiteral("Port Name:"));
        addressEdit->setEnabled(true);
        crcCheckBox->setEnabled(true);
    }

    QString output;
    // Each change of type blocks the GUI for up to the query's time limit; a failed query leaves
    // the box empty.
    const IAPArgs found = RunProcessGetData(output);
    portNameBox->clear();
    portNameBox->addItems(usb ? found.deviceList : found.comList);

    rateBox->clear();
    // USB has no rates, so its download passes an empty rate.
    rateBox->addItems(IapProgrammer::rates(type));
}

IAPArgs IAPUpDate::RunProcessGetData(QString &output)
{
    const std::optional<QString> answer = IapProgrammer::runQuery(programPath, deviceVid, devicePid);
    // A failed query leaves output untouched and gives an empty record.
    if (!answer)
        return IAPArgs();
    output = *answer;
    qDebug() << "Ret: " << output;
    log(QStringLiteral("IAP RunProcessGetData: ") + output);
    const IAPArgs found = IapProgrammer::parseQueryOutput(output);
    for (const QString &entry : found.comList + found.deviceList)
        qDebug() << "COMlist: " << entry;
    return found;
}

IAPArgs IAPUpDate::GetIAPData(QString filePath, QString &output)
{
    // A fresh query runs on every start; the download uses only the fields set below.
    IAPArgs args = RunProcessGetData(output);
    args.portType = portTypeBox->currentText();
    args.filePath = filePath;
    args.vid = deviceVid;
    args.pid = devicePid;
    return args;
}

void IAPUpDate::onStartClicked()
{
    qDebug() << "onStartClicked";
    log(QStringLiteral("IAP comm ModeInit..."));
    log(QStringLiteral("check IAP Process exists..."));
    // Stops here while the host runs another upgrade, before polling is touched.
    if (mainWindow && !mainWindow->beginIapDownload()) {
        log(QStringLiteral("IAP download refused: an upgrade is running."));
        return;
    }
    const VPID device = mainWindow ? mainWindow->connectedDevice() : VPID();
    // VID and PID are replaced only when the polled device is an IAP one; otherwise the
    // constructor's values stay.
    if (device.iap) {
        log(QStringLiteral("IAPPVID: %1,%2").arg(device.pid).arg(device.vid));
        devicePid = device.pid;
        deviceVid = device.vid;
    } else {
        log(QStringLiteral("Current PVID is Not IAP Dev.!"));
    }

    QString output;
    // Without a host the file is empty, so startIap() refuses it as not a .bin.
    const QString file = mainWindow ? QDir::toNativeSeparators(mainWindow->imageToFlash()) : QString();
    const IAPArgs args = GetIAPData(file, output);
    qDebug() << "IAPData: " << output;
    log(QStringLiteral("IAPData: ") + output);
    log(QStringLiteral("try to Start IAP Process..."));
    // Polling stops before the start; each path of startIap() that gives up turns it back on.
    if (mainWindow)
        mainWindow->StopCheckConnectTimer();
    startIap(args);
}

IapLinkSettings IAPUpDate::linkSettings() const
{
    IapLinkSettings settings;
    settings.address = addressEdit->text();
    settings.portIndex = portNameBox->currentIndex();
    settings.rate = rateBox->currentText();
    settings.appStart = appStartEdit->text();
    settings.crcVerify = crcCheckBox->isChecked();
    return settings;
}

bool IAPUpDate::startIap(IAPArgs args)
{
    if (iapProcess) {
        qWarning() << "IAP already running";
        return false;
    }
    // The extension check ignores letter case: "IMAGE.BIN" passes.
    if (!args.filePath.endsWith(QLatin1String(".bin"), Qt::CaseInsensitive)) {
        log(QStringLiteral("UpDateFile is not .bin.!"));
        QMessageBox::information(this, QStringLiteral("Warning!"), QStringLiteral("u are not chose update file.!"),
                                 QMessageBox::Ok);
        if (mainWindow)
            mainWindow->StartCheckConnectTimer();
        return false;
    }

    iapProcess = new QProcess(this);
    iapProcess->setProgram(programPath);
    iapProcess->setArguments(IapProgrammer::downloadArguments(args, linkSettings()));
    // Merged channels let the programmer's error text reach onReadyOut() as well.
    iapProcess->setProcessChannelMode(QProcess::MergedChannels);
    connect(iapProcess, &QProcess::readyReadStandardOutput, this, &IAPUpDate::onReadyOut);
    connect(iapProcess, &QProcess::finished, this, &IAPUpDate::onFinished);
    iapProcess->start(QIODevice::ReadWrite);
    // A programmer that does not start within 30 s is deleted here and polling comes back.
    if (!iapProcess->waitForStarted(30000)) {
        delete iapProcess;
        iapProcess = nullptr;
        if (mainWindow)
            mainWindow->StartCheckConnectTimer();
        return false;
    }
    // The registration lasts until onFinished() resets it.
    iapRegistration.emplace(iapProcess->processId());

    log(QStringLiteral("disable IAPbtnStart_"));
    downloadButton->setEnabled(false);
    setStateTitle(QStringLiteral("Current Status: Attempting to Upgrade..."), QStringLiteral("当前状态: 尝试升级..."));
    return true;
}

void IAPUpDate::onReadyOut()
{
    const QString text = QString::fromUtf8(iapProcess->readAllStandardOutput()).trimmed();
    log(text);
    // A chunk that carries a progress marker is not checked for the no-device text.
    if (const std::optional<int> value = IapProgrammer::progress(text)) {
        qDebug() << "v: " << *value;
        setStateTitle(QStringLiteral("Current Status: IAP Progress"), QStringLiteral("当前状态: 正在进行IAP升级"));
        emit sigSetprogressBarValue(*value);
        emit sigSetPicJD(*value);
        // At 100 the programmer is asked to end; onFinished() then reports the exit and cleans up.
        if (*value == 100) {
            setStateTitle(QStringLiteral("Current Status: Upgrade Successful"), QStringLiteral("当前状态: 升级成功"));
            iapProcess->terminate();
        }
        return;
    }
    if (IapProgrammer::reportsNoDevice(text)) {
        setStateTitle(QStringLiteral("Current Status: Upgrade Failed!"), QStringLiteral("当前状态: 升级失败!"));
        iapProcess->terminate();
    }
}

void IAPUpDate::onFinished(int exitCode, QProcess::ExitStatus st)
{
    // The registration is dropped first, as the process has already ended.
    iapRegistration.reset();
    log(QStringLiteral("IAP finished, exitCode=%1").arg(exitCode));
    // Success needs both exit code 0 and a normal exit.
    emit iapFinished(exitCode == 0 && st == QProcess::NormalExit);
    if (mainWindow)
        mainWindow->StartCheckConnectTimer();
    downloadButton->setEnabled(true);
    log(QStringLiteral("enable IAPbtnStart_"));
    // deleteLater(), because this slot runs inside a signal of that same process.
    iapProcess->deleteLater();
    iapProcess = nullptr;
}

bool IAPUpDate::eventFilter(QObject *watched, QEvent *event)
{
    // Moves and resizes of the parent pull this window along; the event still goes on to the
    // parent.
    if (watched == parentWidget() && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
        followParent();
    return QWidget::eventFilter(watched, event);
}

void IAPUpDate::closeEvent(QCloseEvent *event)
{
    if (mainWindow)
        mainWindow->uncheckIapBox();
    QWidget::closeEvent(event);
}

// Straight into the main window's log: everything here runs on the GUI thread.
void IAPUpDate::log(const QString &text)
{
    if (mainWindow)
        mainWindow->AppendLog(textWindow, text);
}

void IAPUpDate::setStateTitle(const QString &key, const QString &fallback)
{
    // The key is looked up in the current language; the fallback text shows when there is no
    // translation.
    emit sigSetStateTitle(LanguageUtilities::instance()->getTranslation(key, fallback, QString()));
}

void IAPUpDate::followParent()
{
    // The parent's top-left corner, taken from geometry(), becomes this window's position.
    move(parentWidget()->geometry().topLeft());
}
