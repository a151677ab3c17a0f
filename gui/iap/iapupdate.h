#pragma once

#include "common/childprocesses.h"
#include "iap/iapprogrammer.h"

#include <QProcess>
#include <QStringList>
#include <QWidget>

#include <optional>

class IapHost;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TextWindow;

// The tool window in front of the outside IAP programmer: link type, port or device, rate and
// addresses; a query run lists the ports and devices, a download run drives the main window's
// status title, progress bar and picture through the signals below.
class IAPUpDate : public QWidget
{
    Q_OBJECT

public:
    IAPUpDate(int pid, int vid, QString programPath, QWidget *parent, IapHost *mainWindow,
              TextWindow *textWindow);
    ~IAPUpDate() override;

    // Sets path to the programmer beside Velmar; whether it is there.
    static bool CheckProcessState(QString &path);

    void DefaultUsbProfileChose();
    int PortType2int(QString type);
    QStringList RegexCapture(QString pattern, QString text);
    IAPArgs RunProcessGetData(QString &output);
    IAPArgs GetIAPData(QString filePath, QString &output);
    bool startIap(IAPArgs args);

    QComboBox *portTypeBox = nullptr;
    QComboBox *portNameBox = nullptr;
    QComboBox *rateBox = nullptr;
    QLineEdit *addressEdit = nullptr;
    QLineEdit *appStartEdit = nullptr;
    QCheckBox *crcCheckBox = nullptr;
    QLabel *portNameLabel = nullptr;
    QPushButton *downloadButton = nullptr;
    IapHost *mainWindow = nullptr;
    QProcess *iapProcess = nullptr;
    TextWindow *textWindow = nullptr;
    // Written by the polling while an IAP model is connected.
    int devicePid = -1;
    int deviceVid = -1;
    QString programPath;

signals:
    void iapFinished(bool ok);
    void sigStartClicked();
    // Forwarded by the main window to its own status title, progress bar and flash picture.
    void sigSetStateTitle(QString text);
    void sigSetprogressBarValue(int value);
    void sigSetPicJD(double value);

public slots:
    void onPortTypeChanged(int index);
    void onStartClicked();
    void onReadyOut();
    void onFinished(int exitCode, QProcess::ExitStatus st);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void log(const QString &text);
    void setStateTitle(const QString &key, const QString &fallback);
    IapLinkSettings linkSettings() const;
    void followParent();

    std::optional<ChildProcesses::Registration> iapRegistration; // while iapProcess runs
};
