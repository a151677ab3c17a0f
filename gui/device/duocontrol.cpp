/*
 * Finds and opens the control HID interface of a duo model. open walks every HID device on the
 * system and reports each one to the seen callback. It keeps only devices with the model's
 * identifiers, an interface number that interfaceQualifies accepts, and a place equal to the
 * requested one when that place can be read. appendDeviceLine appends one line per device to a
 * text file and fits the shape of that callback.
 */
#include "device/duocontrol.h"

#include "device/devicetable.h"
#include "device/hidplace.h"

#include <QDebug>
#include <QFile>

#include <hidapi.h>

namespace DuoControl {

bool interfaceQualifies(const QString &model, int interfaceNumber)
{
    // Kv047 and Kv048 belong to the first group, so their special cases are checked inside this
    // branch; a name in neither group qualifies on no interface.
    if (DeviceTable::isDuoModelFirstGroup(model)) {
        if (model == QLatin1String("Kv047"))
            return interfaceNumber == 1;
        if (model == QLatin1String("Kv048"))
            return interfaceNumber == 0 || interfaceNumber == 1;
        return interfaceNumber == 0;
    }
    return DeviceTable::isDuoModelSecondGroup(model) && interfaceNumber == 0;
}

hid_device *open(const VPID &device, const UsbBus::Place &place, const LogSink &log, const DeviceSeen &seen)
{
    const bool firstGroup = DeviceTable::isDuoModelFirstGroup(device.name);
    const bool secondGroup = DeviceTable::isDuoModelSecondGroup(device.name);
    hid_device_info *all = hid_enumerate(0, 0);
    for (const hid_device_info *entry = all; entry; entry = entry->next) {
        const QString path = QString::fromLocal8Bit(entry->path);
        qDebug() << "Found device: VID: " << entry->vendor_id << " PID: " << entry->product_id << " Path: " << path;
        seen(QString::number(entry->vendor_id), QString::number(entry->product_id), path);
        // The group test comes after seen, so every device is still reported for a model outside
        // the duo groups, which opens nothing.
        if (entry->vendor_id != device.vid || entry->product_id != device.pid || !(firstGroup || secondGroup))
            continue;
        qDebug() << "duoDevstr: " << path;
        if (!interfaceQualifies(device.name, entry->interface_number))
            continue;
        const std::optional<UsbBus::Place> at = HidPlace::of(entry->path);
        // An entry whose place cannot be read is not skipped; it is opened just as on platforms
        // without places.
        if (at && *at != place)
            continue;
        hid_device *handle = hid_open_path(entry->path);
        if (!handle) {
            if (firstGroup)
                qDebug() << "打开设备失败: " << QString::fromWCharArray(hid_error(nullptr));
            continue;
        }
        log(firstGroup ? QStringLiteral("find DuoDevices at Kv019 or Kv048 or Kv047 or Kv057 or Kv059 or Kv061 or Kv054")
                       : QStringLiteral("find DuoDevices at Kv050 or Kv051 or Kv009 or Kv010 and the other duo models"));
        // The enumeration is freed on both exits, and none of its path strings is used afterwards.
        hid_free_enumeration(all);
        return handle;
    }
    log(QStringLiteral("not find DuoDevices!"));
    hid_free_enumeration(all);
    return nullptr;
}

void appendDeviceLine(const QString &filePath, const QString &vid, const QString &pid, const QString &path)
{
    QFile file(filePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        qWarning() << "Failed to open log.txt for appending.";
        return;
    }
    file.write(QStringLiteral("Found device: VID: %1 PID: %2Path:%3\n").arg(vid, pid, path).toUtf8());
}

} // namespace DuoControl
