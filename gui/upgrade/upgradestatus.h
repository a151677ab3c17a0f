#pragma once

#include "upgrade/tooloutput.h"

#include <QString>

// The status line of an upgrade: an English translation key and its built-in default.
struct UpgradeStatus {
    const char *key;
    const char *fallback;

    static const UpgradeStatus startFailedNoDevice;
    static const UpgradeStatus executingLocalFlashing;
    static const UpgradeStatus ensurePathFailed;
    static const UpgradeStatus parsingFirmwareAddress;
    static const UpgradeStatus failedToParseAddress;
    static const UpgradeStatus parsedAddress;
    static const UpgradeStatus retrievingFile;
    static const UpgradeStatus fileDownloaded;
    static const UpgradeStatus downloadError;
    static const UpgradeStatus md5Failed;
    static const UpgradeStatus attemptingUpgrade;
    static const UpgradeStatus upgradeSuccessful;
    static const UpgradeStatus upgradeFailed;
    static const UpgradeStatus severalUpgradeDevices;
    static const UpgradeStatus severalProducts;
    static const UpgradeStatus upgradeDeviceNotBack;
    static const UpgradeStatus imagePathRefused;
    static const UpgradeStatus upgradeFailedNoPassword;
    static const UpgradeStatus upgradeFailedWrongPassword;

    // The status once the flashing step ended: success, or the failure with sudo's reason
    // when sudo refused to run the tool.
    static const UpgradeStatus &afterFlash(bool burnOk, ToolOutput::SudoRefusal refusal);
};

namespace UpgradeText {

// What upgradeIdLabel shows for CheckUSBConnect_BootloaderState's answer (1 USB, 0 HID,
// -1 none): "    升级方式:USB, VPID:33c3 6677" and the like.
QString identity(int state);

// Where a downloaded image goes in the working folder: "tmp/dev.bin" for an IAP model,
// else "tmp/dev.img".
QString downloadTarget(const QString &tmpPath, bool iapModel);

} // namespace UpgradeText
