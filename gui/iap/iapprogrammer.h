#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// One snapshot of the IAP dialog's settings and of the programmer's answer to its query.
// A failed query gives an empty record.
struct IAPArgs {
    QString portType;
    int vid = 0;
    int pid = 0;
    QStringList comList;    // serial ports the programmer reported
    QStringList deviceList; // USB devices the programmer reported
    QString filePath;
};

// The dialog's choices a download passes on, read from its widgets at the start.
struct IapLinkSettings {
    QString address;     // as typed
    int portIndex = -1;  // current entry of the port box, -1 when it is empty
    QString rate;        // empty for USB
    QString appStart;    // as typed
    bool crcVerify = false;
};

// The outside IAP programmer's command lines and output markers.
namespace IapProgrammer {

// "USART" 0, "USB" 1, "CAN" 2, "SPI" 3, "I2C" 4, anything else 1; case-sensitive.
int linkTypeCode(const QString &type);
// The line rates offered for a link type, first to last; none for USB (and unknown types).
QStringList rates(const QString &type);

// Lowercase hexadecimal without prefix or padding; -1 stays "-1".
QString hexText(int value);

// For every match of pattern in text, left to right: capture group 1, trimmed.
QStringList captureAll(const QString &pattern, const QString &text);

QStringList queryArguments(int vid, int pid);
// The ports and devices a query's output names ("COM:...;", "device:...;").
IAPArgs parseQueryOutput(const QString &output);

// The eleven arguments of a download.
QStringList downloadArguments(const IAPArgs &args, const IapLinkSettings &settings);

// The first "SetProgress:" value of a chunk (0 when the number does not fit an int), none
// without one.
std::optional<int> progress(const QString &chunk);
// "No USB IAP device!", any letter case.
bool reportsNoDevice(const QString &chunk);

// Runs the query and waits for the programmer to end, a few seconds at most: it blocks the
// GUI thread. Its trimmed standard output; none when it could not be run or did not end in
// time (it is ended then).
std::optional<QString> runQuery(const QString &programPath, int vid, int pid);

// Ends leftover programmers: this user's processes whose command is exactly programPath
// (pkill). True when pkill found one.
bool killByName(const QString &programPath);

} // namespace IapProgrammer
