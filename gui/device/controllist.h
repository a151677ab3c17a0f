#pragma once

#include "common/logsink.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// The control list beside the program ("qmake/ControlDevList.json"): which write types the
// deployment offers and which models the polling accepts. Read, never written.
namespace ControlList {

QString filePath(const QString &programDir);

struct WriteTypes {
    bool usb = false;
    bool hid = false;
};

// "WriteType" entries with the id "USB" or "HID"; the last entry of an id wins.
WriteTypes parseWriteTypes(const QByteArray &contents);

// The entry's "is_on" as a boolean, false when missing or not a boolean.
bool isDeviceOn(const QJsonObject &entry);

// Whether the first "devices" entry whose "id" equals modelName says "is_on": true.
// Invalid contents log their reason and give false.
bool parseDevices(const QByteArray &contents, const QString &modelName, const LogSink &log);

// The same decision on the file, read anew on every call.
bool findDevice(const QString &path, const QString &modelName, const LogSink &log);

// Items of the write-type box for the write types offered; the box never stays empty, so
// with both off it still offers "USB".
QStringList writeTypeItems(const WriteTypes &offered);

} // namespace ControlList
