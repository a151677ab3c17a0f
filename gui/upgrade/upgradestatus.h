#pragma once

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
};

namespace UpgradeText {

// What upgradeIdLabel shows for CheckUSBConnect_BootloaderState's answer (1 USB, 0 HID,
// -1 none): "    升级方式:USB, VPID:33c3 6677" and the like.
QString identity(int state);

// Where a downloaded image goes in the working folder: "tmp/dev.bin" for an IAP model,
// else "tmp/dev.img".
QString downloadTarget(const QString &tmpPath, bool iapModel);

} // namespace UpgradeText
