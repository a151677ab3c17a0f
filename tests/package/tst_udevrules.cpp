// The generated udev rules against the device table, read here on its own: every row's HID
// interfaces and both upgrade identities get the seat user's access, nothing else does, and
// each rule is written in the form udev matches (sysfs gives identifiers as four small hex
// digits). The rules run before the seat rules that turn the tag into access.
#include "device/devicetable.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

namespace {

using Id = QPair<QString, QString>; // vendor, product as sysfs writes them

Id sysfsId(int vid, int pid)
{
    return {QStringLiteral("%1").arg(vid, 4, 16, QLatin1Char('0')), QStringLiteral("%1").arg(pid, 4, 16, QLatin1Char('0'))};
}

} // namespace

class UdevRulesTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everyRuleHasAKnownForm();
    void hidInterfacesOfEveryModel_data();
    void hidInterfacesOfEveryModel();
    void bothUpgradeIdentities();
    void nothingBeyondTheTable();
    void beforeTheSeatRules();

private:
    QSet<Id> hidraw;     // identifiers whose hidraw nodes are tagged
    QSet<Id> usbDevices; // identifiers whose USB device nodes are tagged
};

void UdevRulesTest::initTestCase()
{
    QFile file(QStringLiteral(VELMAR_UDEV_RULES));
    QVERIFY2(file.open(QIODevice::ReadOnly), VELMAR_UDEV_RULES);
    const QRegularExpression hidrawRule(QStringLiteral(
        R"re(^SUBSYSTEM=="hidraw", ATTRS\{idVendor\}=="([0-9a-f]{4})", ATTRS\{idProduct\}=="([0-9a-f]{4})", TAG\+="uaccess"$)re"));
    const QRegularExpression usbRule(QStringLiteral(
        R"re(^SUBSYSTEM=="usb", ENV\{DEVTYPE\}=="usb_device", ATTR\{idVendor\}=="([0-9a-f]{4})", ATTR\{idProduct\}=="([0-9a-f]{4})", TAG\+="uaccess"$)re"));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        QRegularExpressionMatch m = hidrawRule.match(line);
        if (m.hasMatch()) {
            hidraw.insert({m.captured(1), m.captured(2)});
            continue;
        }
        m = usbRule.match(line);
        if (m.hasMatch())
            usbDevices.insert({m.captured(1), m.captured(2)});
    }
}

void UdevRulesTest::everyRuleHasAKnownForm()
{
    QFile file(QStringLiteral(VELMAR_UDEV_RULES));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // Besides the device rules, only the jump over removals and its label.
    int frame = 0;
    for (const QString &line : lines) {
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line == QLatin1String(R"(ACTION=="remove", GOTO="velmar_end")") || line == QLatin1String(R"(LABEL="velmar_end")")) {
            frame++;
            continue;
        }
        QVERIFY2(line.startsWith(QLatin1String(R"(SUBSYSTEM=="hidraw", )"))
                     || line.startsWith(QLatin1String(R"(SUBSYSTEM=="usb", )")),
                 qPrintable(line));
    }
    QCOMPARE(frame, 2);
    QCOMPARE(hidraw.size() + usbDevices.size(),
             int(std::count_if(lines.begin(), lines.end(),
                                [](const QString &l) { return l.startsWith(QLatin1String("SUBSYSTEM==")); })));
}

void UdevRulesTest::hidInterfacesOfEveryModel_data()
{
    QTest::addColumn<int>("vid");
    QTest::addColumn<int>("pid");
    for (const VPID &row : DeviceTable::rows())
        QTest::addRow("%s %04x:%04x", qPrintable(row.name), row.vid, row.pid) << row.vid << row.pid;
}

void UdevRulesTest::hidInterfacesOfEveryModel()
{
    QFETCH(int, vid);
    QFETCH(int, pid);
    QVERIFY(hidraw.contains(sysfsId(vid, pid)));
}

void UdevRulesTest::bothUpgradeIdentities()
{
    for (const DeviceTable::UsbId &id : {DeviceTable::usbUpgradeId(), DeviceTable::hidUpgradeId()})
        QVERIFY2(usbDevices.contains(sysfsId(id.first, id.second)), qPrintable(QString::number(id.second, 16)));
    QCOMPARE(usbDevices.size(), 2);
}

void UdevRulesTest::nothingBeyondTheTable()
{
    QSet<Id> table;
    for (const VPID &row : DeviceTable::rows())
        table.insert(sysfsId(row.vid, row.pid));
    QCOMPARE(hidraw, table);
}

void UdevRulesTest::beforeTheSeatRules()
{
    // 73-seat-late.rules applies the uaccess tag; a tag added after it gives nobody access.
    const QString name = QFileInfo(QStringLiteral(VELMAR_UDEV_RULES)).fileName();
    QVERIFY(name.endsWith(QLatin1String(".rules")));
    bool isNumber = false;
    const int number = name.section(QLatin1Char('-'), 0, 0).toInt(&isNumber);
    QVERIFY(isNumber);
    QVERIFY2(number < 73, qPrintable(name));
}

QTEST_GUILESS_MAIN(UdevRulesTest)
#include "tst_udevrules.moc"
