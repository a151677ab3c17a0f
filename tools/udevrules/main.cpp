// velmar-udev-rules: writes the udev rules that let the user at the seat reach every model of
// Velmar's device table, generated from the table itself so the two cannot drift apart; and
// the package's maintainer scripts, whose templates name the same products where they hold
// @VELMAR_USB_IDS@ (a shell case pattern, "6603:1008|...|33c3:8899").
// velmar-udev-rules <rules file> [<script template> <script>]...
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

struct Product {
    QString name;
    DeviceTable::UsbId id;
    bool upgradeDevice; // the SoC's upgrade device (morvast), not a model's HID interfaces
};

// Every product the rules name: each row of the table, then the upgrade device's two
// identities.
QList<Product> products()
{
    QList<Product> list;
    for (const VPID &row : DeviceTable::rows())
        list.append({row.name, {row.vid, row.pid}, false});
    list.append({QStringLiteral("upgrade device, USB mode"), DeviceTable::usbUpgradeId(), true});
    list.append({QStringLiteral("upgrade device, HID mode"), DeviceTable::hidUpgradeId(), true});
    return list;
}

// The identifiers as sysfs shows them, once each, as a shell case pattern.
QString usbIdPattern()
{
    QStringList ids;
    for (const Product &product : products()) {
        const QString id = hex4(product.id.first) + QLatin1Char(':') + hex4(product.id.second);
        if (!ids.contains(id))
            ids << id;
    }
    return ids.join(QLatin1Char('|'));
}

bool writeFile(const char *path, const QByteArray &text)
{
    QFile out(QFile::decodeName(path));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(text) != text.size() || !out.flush()) {
        std::fprintf(stderr, "cannot write %s\n", path);
        return false;
    }
    return true;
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
    for (const Product &product : products()) {
        if (!product.upgradeDevice)
            text += QStringLiteral("# %1\nSUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"%2\", ATTRS{idProduct}==\"%3\", "
                                   "TAG+=\"uaccess\"\n")
                        .arg(product.name, hex4(product.id.first), hex4(product.id.second));
    }
    text += QStringLiteral("\n");
    for (const Product &product : products()) {
        if (product.upgradeDevice)
            text += QStringLiteral("# %1\nSUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"%2\", "
                                   "ATTR{idProduct}==\"%3\", TAG+=\"uaccess\"\n")
                        .arg(product.name, hex4(product.id.first), hex4(product.id.second));
    }
    text += QStringLiteral("\nLABEL=\"velmar_end\"\n");
    return text;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2 || argc % 2 != 0) {
        std::fprintf(stderr, "Usage: %s <rules file> [<script template> <script>]...\n", argv[0]);
        return 2;
    }
    if (!writeFile(argv[1], rules().toUtf8()))
        return 1;
    for (int i = 2; i < argc; i += 2) {
        QFile in(QFile::decodeName(argv[i]));
        if (!in.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        QByteArray script = in.readAll();
        if (!script.contains("@VELMAR_USB_IDS@")) {
            std::fprintf(stderr, "%s names no products (@VELMAR_USB_IDS@)\n", argv[i]);
            return 1;
        }
        script.replace("@VELMAR_USB_IDS@", usbIdPattern().toUtf8());
        if (!writeFile(argv[i + 1], script))
            return 1;
    }
    return 0;
}
