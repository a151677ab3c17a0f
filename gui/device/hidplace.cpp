/*
 * Turns an HID device path into the USB bus and port chain of its device. On Linux it follows the
 * hidraw entry in sysfs; on other platforms it gives nothing.
 */
#include "device/hidplace.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <climits>
#include <cstdlib>

namespace HidPlace {

#ifdef __linux__

std::optional<UsbBus::Place> of(const char *hidPath)
{
    // "/dev/hidraw3" is /sys/class/hidraw/hidraw3, a link into the device tree:
    // .../usb1/1-1/1-1.2/1-1.2:1.0/0003:0300:1010.0001/hidraw/hidraw3. The USB device is the
    // folder named "bus-ports", as libusb reads it.
    const QString name = QString::fromLocal8Bit(hidPath).section(QLatin1Char('/'), -1);
    // A path whose last part does not name a hidraw node has no place.
    if (!name.startsWith(QLatin1String("hidraw")))
        return std::nullopt;
    char resolved[PATH_MAX];
    if (!realpath(QByteArray("/sys/class/hidraw/" + name.toLocal8Bit()).constData(), resolved))
        return std::nullopt;
    // The pattern is anchored at both ends, so "1-1.2:1.0" and "usb1" do not match it.
    static const QRegularExpression usbDevice(QStringLiteral(R"(^(\d+)-(\d+(?:\.\d+)*)$)"));
    const QStringList folders = QString::fromLocal8Bit(resolved).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Walking from the end finds the deepest bus-ports folder, which is the device itself rather
    // than a hub above it. For .../1-1/1-1.2/1-1.2:1.0/... the first backward match is "1-1.2",
    // which gives bus 1 and ports [1, 2].
    for (auto folder = folders.crbegin(); folder != folders.crend(); ++folder) {
        const QRegularExpressionMatch match = usbDevice.match(*folder);
        if (!match.hasMatch())
            continue;
        UsbBus::Place place;
        place.bus = match.captured(1).toInt();
        for (const QString &port : match.captured(2).split(QLatin1Char('.')))
            place.ports << port.toInt();
        return place;
    }
    return std::nullopt;
}

#else

std::optional<UsbBus::Place> of(const char *)
{
    return std::nullopt;
}

#endif

} // namespace HidPlace
