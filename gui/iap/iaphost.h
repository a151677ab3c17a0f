#pragma once

#include "device/vpid.h"

#include <QString>

class TextWindow;

// What the IAP dialog needs of the main window, which it does not know.
class IapHost
{
public:
    // A download takes the window's upgrade run: from an idle window, or from the upgrade
    // that handed an IAP model over. False while any other run is on.
    virtual bool beginIapDownload() = 0;
    // Polling and the start button off while a download runs, and back when it ends.
    virtual void StopCheckConnectTimer() = 0;
    virtual void StartCheckConnectTimer() = 0;
    // The device the polling recognised.
    virtual VPID connectedDevice() const = 0;
    // The file a download writes.
    virtual QString imageToFlash() const = 0;
    // Closing the dialog unchecks the box that shows it.
    virtual void uncheckIapBox() = 0;
    // One log-window line.
    virtual void AppendLog(TextWindow *textWindow, QString text) = 0;

protected:
    ~IapHost() = default;
};
