// The main window's side of the IAP dialog: creating it, showing it, and what it asks of the
// window (IapHost).
#include "shell/bringtoforeground.h"

#include "iap/iapupdate.h"

#include <QCheckBox>

void bringToForeground::createIapDialog()
{
    emit sigAppendLog(textWindow, QStringLiteral("create IAPUpDate Mode..."));
    QString programmerPath;
    emit sigAppendLog(textWindow, IAPUpDate::CheckProcessState(programmerPath)
                                      ? QStringLiteral("IAP Process exists")
                                      : QStringLiteral("IAP Process not exists.!"));
    iapDialog = new IAPUpDate(-1, -1, programmerPath, parentWidget(), this, textWindow);
    connect(iapDialog, &IAPUpDate::sigSetStateTitle, this, &bringToForeground::sigSetStateTitle);
    connect(iapDialog, &IAPUpDate::sigSetprogressBarValue, this, &bringToForeground::sigSetprogressBarValue);
    connect(iapDialog, &IAPUpDate::sigSetPicJD, flashTab, &WidgetTab1::sigSetPicJD);
    iapDialog->hide();
    emit sigAppendLog(textWindow, QStringLiteral("create IAPUpDate Mode done."));
}

void bringToForeground::onIAPStateChanged(int state)
{
    if (!iapDialog)
        return;
    iapDialog->setVisible(state == Qt::Checked);
}

bringToForeground::VPID bringToForeground::connectedDevice() const
{
    // Asked once a download has begun: the device of that run.
    return upgradeRun.device;
}

QString bringToForeground::imageToFlash() const
{
    return imagePath;
}

void bringToForeground::uncheckIapBox()
{
    if (iapCheckBox)
        iapCheckBox->setChecked(false);
}
