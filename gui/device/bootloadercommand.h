#pragma once

#include "common/logsink.h"
#include "device/usbbus.h"
#include "device/vpid.h"

#include <QByteArray>
#include <QString>

struct hid_device_;
typedef struct hid_device_ hid_device;

// The update-mode command: one 513-byte HID output report that makes a device's application
// firmware restart into the SoC's upgrade device.
namespace BootloaderCommand {

constexpr int reportSize = 513;

// The report for the model; its first byte is what the HID library takes as the report
// number: 'C' of "CRT", or 4 for the models whose report carries that number.
QByteArray updateModeReport(const QString &modelName);

// Sends the report to the device: through duoHandle for a duo model, otherwise to the
// device with its identifiers at place, opened for the report and closed again. Another
// product of the same model elsewhere on the bus gets nothing; where the platform cannot tell
// places, the first device with the identifiers is opened. True when the library reported
// more than 0 bytes written. duoHandle is never closed here.
bool send(const VPID &device, const UsbBus::Place &place, bool isDuoDevice, hid_device *duoHandle,
          const LogSink &log);

// Opens the first HID interface with the identifiers whose device is at place; nullptr when
// there is none. Where the platform cannot tell places, the first with the identifiers, and
// only while one product carries them.
hid_device *openAt(int vid, int pid, const UsbBus::Place &place);

// Whether the places of the HID interfaces with the identifiers can be read here (Linux
// tells them; other platforms do not).
bool hidPlacesReadable(int vid, int pid);

// Where HID places cannot be read, a report meant for one product could switch another of
// the same model: with more than one product carrying the device's identifiers on the bus,
// the log line that refuses to send it; empty when the report may go out.
QString refusalWithoutPlaces(const VPID &device, bool placesReadable, int productsWithIds);

} // namespace BootloaderCommand
