/*
 * Defines the fixed status lines shown during an upgrade, each an English text followed by its
 * Chinese counterpart. It also holds two text helpers: identity formats the upgrade method and USB
 * identifier for a numeric state, and downloadTarget names the file a firmware download is saved
 * to.
 */
#include "upgrade/upgradestatus.h"

#include "device/devicetable.h"

// These are namespace-scope constants initialised at static-initialisation time, so static
// initialisers in other files must not rely on reading them.
const UpgradeStatus UpgradeStatus::startFailedNoDevice{"Current Status: Start Failed - No Device Detected",
                                                       "当前状态: 开始失败 - 没检测到设备"};
const UpgradeStatus UpgradeStatus::executingLocalFlashing{"Current Status: Executing Local Flashing",
                                                          "当前状态: 执行本地烧录"};
const UpgradeStatus UpgradeStatus::ensurePathFailed{"Current Status: ensurePath Failed!",
                                                    "当前状态: ensurePath Failed"};
const UpgradeStatus UpgradeStatus::parsingFirmwareAddress{
    "Current Status: Trying to Parse Firmware Address from Server...", "当前状态: 尝试从服务器解析固件地址..."};
const UpgradeStatus UpgradeStatus::failedToParseAddress{"Current Status: Failed to Parse File Address",
                                                        "当前状态: 解析文件地址失败"};
const UpgradeStatus UpgradeStatus::parsedAddress{"Current Status: Successfully Parsed File Address",
                                                 "当前状态: 解析文件地址成功"};
const UpgradeStatus UpgradeStatus::retrievingFile{"Current Status: Trying to Retrieve File...",
                                                  "当前状态: 尝试获取文件..."};
const UpgradeStatus UpgradeStatus::fileDownloaded{"Current Status: File Downloaded Successfully",
                                                  "当前状态: 下载文件成功"};
const UpgradeStatus UpgradeStatus::downloadError{"Current Status: Error Occurred While Downloading File!",
                                                 "当前状态: 下载文件发生错误!"};
const UpgradeStatus UpgradeStatus::md5Failed{"Current Status: md5 failed!", "当前状态: md5对比失败"};
const UpgradeStatus UpgradeStatus::attemptingUpgrade{"Current Status: Attempting to Upgrade...",
                                                     "当前状态: 尝试升级..."};
const UpgradeStatus UpgradeStatus::upgradeSuccessful{"Current Status: Upgrade Successful", "当前状态: 升级成功"};
const UpgradeStatus UpgradeStatus::upgradeFailed{"Current Status: Upgrade Failed!", "当前状态: 升级失败!"};
const UpgradeStatus UpgradeStatus::severalUpgradeDevices{"Current Status: Several Upgrade Devices - Keep Only One",
                                                         "当前状态: 发现多个升级设备 - 请只保留一个"};
const UpgradeStatus UpgradeStatus::severalProducts{"Current Status: Several Products of This Model - Keep Only One",
                                                   "当前状态: 发现多个同型号设备 - 请只保留一个"};
const UpgradeStatus UpgradeStatus::upgradeDeviceNotBack{"Current Status: Device Did Not Come Back in Upgrade Mode",
                                                        "当前状态: 设备未以升级模式重新连接"};

namespace UpgradeText {

QString identity(int state)
{
    // Both numbers print in hex without 0x or padding, so 0x12ab and 0x00c1 give "VPID:12ab c1".
    const auto text = [](const char *mode, const DeviceTable::UsbId &id) {
        return QStringLiteral("    升级方式:%1, VPID:%2 %3")
            .arg(QLatin1String(mode), QString::number(id.first, 16), QString::number(id.second, 16));
    };
    // State 1 selects the USB upgrade identity and 0 the HID one. Any other value, such as -1,
    // gives the unknown line with no identifier.
    if (state == 1)
        return text("USB", DeviceTable::usbUpgradeId());
    if (state == 0)
        return text("HID", DeviceTable::hidUpgradeId());
    return QStringLiteral("    升级方式:UnKnow");
}

QString downloadTarget(const QString &tmpPath, bool iapModel)
{
    // The name depends only on the model type. A tmpPath of /x gives /x/tmp/dev.img, or
    // /x/tmp/dev.bin for an IAP model.
    return tmpPath + (iapModel ? QStringLiteral("/tmp/dev.bin") : QStringLiteral("/tmp/dev.img"));
}

} // namespace UpgradeText
