// velmar-udev-rules: writes the udev rules that let the user at the seat reach every model of
// Velmar's device table, generated from the table itself so the two cannot drift apart.
// velmar-udev-rules <rules file>
#include "device/devicetable.h"

#include <QFile>
#include <QString>

#include <cstdio>

namespace {

// sysfs writes the identifiers as four small hexadecimal digits.
QString hex4(int value)
{
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'));
}

QString rules()
{
    QString text = QStringLiteral(
        "# Generated from Velmar's device table by velmar-udev-rules: do not edit.\n"
        "# The user at the seat may use the HID interfaces of every supported model (Velmar\n"
        "# watches them and sends the update-mode report) and the SoC's upgrade device in both\n"
        "# identities (morvast). Numbered before 73-seat-late.rules, which grants the access.\n"
        "ACTION==\"remove\", GOTO=\"velmar_end\"\n"
        "\n");
    for (const VPID &row : DeviceTable::rows())
        text += QStringLiteral("# %1\nSUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"%2\", ATTRS{idProduct}==\"%3\", "
                               "TAG+=\"uaccess\"\n")
                    .arg(row.name, hex4(row.vid), hex4(row.pid));
    text += QStringLiteral("\n");
    const struct {
        const char *name;
        DeviceTable::UsbId id;
    } upgradeIds[] = {{"upgrade device, USB mode", DeviceTable::usbUpgradeId()},
                      {"upgrade device, HID mode", DeviceTable::hidUpgradeId()}};
    for (const auto &upgrade : upgradeIds)
        text += QStringLiteral("# %1\nSUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"%2\", "
                               "ATTR{idProduct}==\"%3\", TAG+=\"uaccess\"\n")
                    .arg(QLatin1String(upgrade.name), hex4(upgrade.id.first), hex4(upgrade.id.second));
    text += QStringLiteral("\nLABEL=\"velmar_end\"\n");
    return text;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s <rules file>\n", argv[0]);
        return 2;
    }
    QFile out(QFile::decodeName(argv[1]));
    const QByteArray text = rules().toUtf8();
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(text) != text.size() || !out.flush()) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
