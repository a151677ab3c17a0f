/*
 * Builds the update-mode report and sends it to one device, either through the duo control handle
 * or through a handle opened at the device's USB place. openAt matches HID interfaces to the place
 * through HidPlace. It falls back to opening by identifiers only when no place can be read and at
 * most one product carries those identifiers. A caller can use hidPlacesReadable and
 * refusalWithoutPlaces to refuse before sending. send logs each step, closes only the handle it
 * opened itself, and counts success as more than zero bytes written.
 */
#include "device/bootloadercommand.h"

#include "device/devicetable.h"
#include "device/hidplace.h"

#include <QDebug>

#include <hidapi.h>

namespace BootloaderCommand {

namespace {

// Only log lines show these: the report's layout and the way it went out.
constexpr int kindWithReportNumber = 3;
constexpr int kindPlain = 4;
constexpr int routeDuoInterface = 1;
constexpr int routeOpenedByIds = 2;

} // namespace

QByteArray updateModeReport(const QString &modelName)
{
    // The command is eleven bytes, the two zeros included; every byte after it stays zero up to
    // reportSize.
    static const char command[] = {'C', 'R', 'T', 0, 0, 'A', 'P', 'P', 'N', 'E', 'W'};
    QByteArray report(reportSize, '\0');
    // For Kv047 and Kv048 the report starts 0x04, 'C', 'R', 'T'; for every other model 'C' sits at
    // byte 0 and the report's last byte stays zero.
    const int offset = DeviceTable::usesReportNumber(modelName) ? 1 : 0;
    if (offset)
        report[0] = 0x04;
    // The replaced span and the command have the same length, so the report keeps exactly
    // reportSize bytes.
    report.replace(offset, int(sizeof command), command, int(sizeof command));
    return report;
}

hid_device *openAt(int vid, int pid, const UsbBus::Place &place)
{
    bool placesKnown = false;
    hid_device *opened = nullptr;
    hid_device_info *all = hid_enumerate(ushort(vid), ushort(pid));
    // The loop stops at the first interface opened at the place; placesKnown records whether any
    // entry's place could be read at all.
    for (const hid_device_info *entry = all; entry && !opened; entry = entry->next) {
        const std::optional<UsbBus::Place> at = HidPlace::of(entry->path);
        placesKnown = placesKnown || at.has_value();
        if (at && *at == place)
            opened = hid_open_path(entry->path);
    }
    hid_free_enumeration(all);
    // Once any place is readable, a missing match gives nullptr rather than a guess by
    // identifiers.
    if (placesKnown)
        return opened;
    if (UsbBus::countWithId(UsbBus::deviceIds(), {vid, pid}) > 1)
        return nullptr; // the first with the identifiers could be another product
    return hid_open(ushort(vid), ushort(pid), nullptr);
}

bool hidPlacesReadable(int vid, int pid)
{
    bool readable = false;
    hid_device_info *all = hid_enumerate(ushort(vid), ushort(pid));
    for (const hid_device_info *entry = all; entry && !readable; entry = entry->next)
        readable = HidPlace::of(entry->path).has_value();
    hid_free_enumeration(all);
    return readable;
}

QString refusalWithoutPlaces(const VPID &device, bool placesReadable, int productsWithIds)
{
    if (placesReadable || productsWithIds <= 1)
        return QString();
    return QStringLiteral("%1 products with the identifiers %2:%3 (%4) are on the bus, and this system does not tell "
                          "which HID interface belongs to which: no update-mode report is sent, nothing is flashed. "
                          "Leave only one connected.")
        .arg(productsWithIds)
        .arg(device.vid, 4, 16, QLatin1Char('0'))
        .arg(device.pid, 4, 16, QLatin1Char('0'))
        .arg(device.name);
}

bool send(const VPID &device, const UsbBus::Place &place, bool isDuoDevice, hid_device *duoHandle,
          const LogSink &log)
{
    if (device.name.isEmpty()) {
        log(QStringLiteral("return becu no pvid!"));
        qDebug() << "无pvid";
        return false;
    }

    log(QStringLiteral("hid_open..."));
    hid_device *opened = openAt(device.vid, device.pid, place);
    qDebug() << device.vid << "???" << device.pid;
    // A failed open is only logged: a duo send writes through duoHandle instead, and a plain send
    // reaches the -1 result below.
    if (!opened) {
        qDebug() << "open device err1";
        log(QStringLiteral("one open device err"));
    }
    log(QStringLiteral("open device done"));

    const QByteArray report = updateModeReport(device.name);
    const int kind = DeviceTable::usesReportNumber(device.name) ? kindWithReportNumber : kindPlain;
    log(QStringLiteral("start hid_write..."));

    hid_device *target;
    int route;
    if (isDuoDevice) {
        qDebug() << "当前执行多设备升级程序" << duoHandle;
        target = duoHandle;
        route = routeDuoInterface;
    } else {
        qDebug() << "当前执行普通设备升级程序(多为副屏设备)" << opened;
        target = opened;
        route = routeOpenedByIds;
    }
    // With no target nothing is written and the result is -1, which joins the failure path.
    const int result = target ? hid_write(target, reinterpret_cast<const unsigned char *>(report.constData()),
                                          size_t(report.size()))
                              : -1;
    QString error;
    if (result == -1) {
        // Without a handle the library's last error explains why the open failed.
        const wchar_t *text = hid_error(target);
        error = text ? QString::fromWCharArray(text) : QString();
    }

    qDebug() << "res: " << result << error << "CommandKind: " << kind << "IsDuoDev: " << route;
    log(QStringLiteral("write res: %1%2CommandKind: %3IsDuoDev: %4").arg(QString::number(result), error,
                                                                         QString::number(kind), QString::number(route)));
    if (result > 0)
        qDebug() << "send UpdateMode successfully";
    if (opened)
        hid_close(opened);
    // hid_write returns the number of bytes written; 0 and -1 both count as failure.
    return result > 0;
}

} // namespace BootloaderCommand
