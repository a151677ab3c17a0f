/*
 * Reads the control list JSON. parseWriteTypes picks out the USB and HID switches, and
 * parseDevices answers whether a model is switched on. findDevice reads the file and passes its
 * bytes to parseDevices, and writeTypeItems turns the switches into items for the box. Malformed
 * or missing values end in false rather than in an error.
 */
#include "device/controllist.h"

#include <QDebug>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

namespace ControlList {

QString filePath(const QString &programDir)
{
    return programDir + QStringLiteral("/qmake/ControlDevList.json");
}

WriteTypes parseWriteTypes(const QByteArray &contents)
{
    WriteTypes offered;
    // Invalid JSON, a missing key or a value that is not an array all give an empty array through
    // Qt's defaults, so both types stay off.
    const QJsonArray entries = QJsonDocument::fromJson(contents).object().value(QStringLiteral("WriteType")).toArray();
    for (const QJsonValue &value : entries) {
        const QJsonObject entry = value.toObject();
        const QString id = entry.value(QStringLiteral("id")).toString();
        if (id == QLatin1String("USB"))
            offered.usb = isDeviceOn(entry);
        else if (id == QLatin1String("HID"))
            offered.hid = isDeviceOn(entry);
    }
    return offered;
}

bool isDeviceOn(const QJsonObject &entry)
{
    return entry.value(QStringLiteral("is_on")).toBool(false);
}

bool parseDevices(const QByteArray &contents, const QString &modelName, const LogSink &log)
{
    const QJsonDocument document = QJsonDocument::fromJson(contents);
    if (!document.isObject()) {
        qWarning() << "Invalid JSON format";
        log(QStringLiteral("Invalid JSON format!"));
        return false;
    }
    const QJsonValue devices = document.object().value(QStringLiteral("devices"));
    if (!devices.isArray()) {
        qWarning() << "No devices found in the JSON data.";
        log(QStringLiteral("No devices found in the JSON data.!"));
        return false;
    }
    for (const QJsonValue &value : devices.toArray()) {
        if (!value.isObject())
            continue;
        const QJsonObject entry = value.toObject();
        const QString id = entry.value(QStringLiteral("id")).toString();
        const bool on = isDeviceOn(entry);
        // The loop returns at the first entry with the id, so a later duplicate is never read;
        // entries before it are only logged.
        if (id == modelName) {
            log(QStringLiteral("Find dev for json dev: ") + id);
            return on;
        }
        qDebug() << "Device ID:" << id << ", Status:" << (on ? "On" : "Off");
    }
    // A model absent from the list is refused just like one switched off.
    return false;
}

bool findDevice(const QString &path, const QString &modelName, const LogSink &log)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "Failed to open file";
        log(QStringLiteral("Failed to open file: dev json.!"));
        return false;
    }
    return parseDevices(file.readAll(), modelName, log);
}

QStringList writeTypeItems(const WriteTypes &offered)
{
    QStringList items;
    // {false,false} gives ["USB"], {false,true} gives ["HID"], and {true,true} gives
    // ["USB","HID"].
    if (offered.usb || !offered.hid)
        items << QStringLiteral("USB");
    if (offered.hid)
        items << QStringLiteral("HID");
    return items;
}

} // namespace ControlList
