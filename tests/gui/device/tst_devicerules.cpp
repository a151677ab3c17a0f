// The device subsystem's decisions without a bus: the table, the control list, the
// recognition rules, the poll's outcome, the update-mode report.
#include "device/bootloadercommand.h"
#include "device/controllist.h"
#include "device/devicetable.h"
#include "device/duocontrol.h"
#include "device/recognition.h"

#include <QSet>
#include <QtTest>

using Recognition::RunMode;
using UsbIds = QList<DeviceTable::UsbId>;

// Registering both enums lets them serve as QTest data columns: RunMode in match_data and
// outcome_data, Action in outcome_data.
Q_DECLARE_METATYPE(RunMode)
Q_DECLARE_METATYPE(Recognition::Action)

class TestDeviceRules : public QObject
{
    Q_OBJECT

private slots:
    void tableShape();
    void tableRows_data();
    void tableRows();
    void modelGroups();
    void writeTypes_data();
    void writeTypes();
    void controlListLookup_data();
    void controlListLookup();
    void controlListFile();
    void match_data();
    void match();
    void recognisedDeviceTakesNothingFromTheLastOne();
    void outcome_data();
    void outcome();
    void updateModeReport_data();
    void updateModeReport();
    void reportWithoutHidPlaces_data();
    void reportWithoutHidPlaces();
    void duoInterfaces_data();
    void duoInterfaces();
};

void TestDeviceRules::tableShape()
{
    // Walks every row once, checking that no vid/pid pair repeats and that each row's iap flag
    // agrees with isIapModel on its name, while collecting Kv056's product ids in table order.
    const QList<VPID> rows = DeviceTable::rows();
    QCOMPARE(rows.size(), 103);
    QSet<QPair<int, int>> ids;
    QStringList kv056;
    for (const VPID &row : rows) {
        // The row's name is printed on failure so a duplicated pair can be found in the table.
        QVERIFY2(!ids.contains({row.vid, row.pid}), qPrintable(row.name));
        ids.insert({row.vid, row.pid});
        QCOMPARE(row.iap, DeviceTable::isIapModel(row.name));
        if (row.name == QLatin1String("Kv056"))
            kv056 << QString::number(row.pid, 16);
    }
    // Kv056 is expected on exactly two rows, first with pid 0x6781 and then with 0x1017, in that
    // order.
    QCOMPARE(kv056, QStringList({"6781", "1017"}));
    // The HID upgrade identity must be the table's final row, while the USB upgrade identity
    // 0x33C3:0x6677 must not be in the table at all; match_data relies on that for its "usb
    // upgrade device has no row" case.
    QCOMPARE((QPair<int, int>{rows.last().vid, rows.last().pid}), DeviceTable::hidUpgradeId());
    QCOMPARE(DeviceTable::hidUpgradeId(), (QPair<int, int>{0x33C3, 0x8899}));
    QCOMPARE(DeviceTable::usbUpgradeId(), (QPair<int, int>{0x33C3, 0x6677}));
    QVERIFY(!ids.contains(DeviceTable::usbUpgradeId()));
}

void TestDeviceRules::tableRows_data()
{
    // Row numbers are 1-based and tableRows subtracts one before indexing, so row 58 is index 57:
    // the second Kv056 identity, 0x5548:0x1017. Rows 93 and 102 are the IAP samples.
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("vid");
    QTest::addColumn<int>("pid");
    QTest::addColumn<bool>("iap");
    QTest::newRow("1") << 1 << "USB" << 0xEEEF << 0x2929 << false;
    QTest::newRow("3") << 3 << "USBHID" << 0x5500 << 0x1001 << false;
    QTest::newRow("31") << 31 << "Kv031" << 0x6603 << 0x1008 << false;
    QTest::newRow("47") << 47 << "Kv047" << 0x6603 << 0x1015 << false;
    QTest::newRow("58") << 58 << "Kv056" << 0x5548 << 0x1017 << false;
    QTest::newRow("78") << 78 << "Kv078" << 0x3142 << 0x0060 << false;
    QTest::newRow("93") << 93 << "Kv093" << 0x3142 << 0x0A06 << true;
    QTest::newRow("102") << 102 << "Kv102" << 0x5548 << 0x1019 << true;
}

void TestDeviceRules::tableRows()
{
    QFETCH(int, row);
    // The row number must lie in 1..103 or at() is given an index outside the list.
    const VPID device = DeviceTable::rows().at(row - 1);
    QTEST(device.name, "name");
    QTEST(device.vid, "vid");
    QTEST(device.pid, "pid");
    QTEST(device.iap, "iap");
}

void TestDeviceRules::modelGroups()
{
    // Counts group membership over all rows, expecting 8 names in the first duo group and 22 in
    // the second, and that no duo model is also an IAP model.
    int first = 0, second = 0;
    for (const VPID &row : DeviceTable::rows()) {
        first += DeviceTable::isDuoModelFirstGroup(row.name);
        second += DeviceTable::isDuoModelSecondGroup(row.name);
        QVERIFY(!(DeviceTable::isDuoModel(row.name) && row.iap));
    }
    QCOMPARE(first, 8);
    QCOMPARE(second, 22);
    // Name checks compare whole names and case: Kv047 and Kv048 use a report number but the prefix
    // Kv04 does not, lowercase kv019 is not a duo model (Kv019 is, see duoInterfaces), and Kv0933
    // is not IAP although Kv093 is.
    QVERIFY(DeviceTable::usesReportNumber(QStringLiteral("Kv047")));
    QVERIFY(DeviceTable::usesReportNumber(QStringLiteral("Kv048")));
    QVERIFY(!DeviceTable::usesReportNumber(QStringLiteral("Kv04")));
    QVERIFY(!DeviceTable::isDuoModel(QStringLiteral("kv019")));
    QVERIFY(!DeviceTable::isIapModel(QStringLiteral("Kv0933")));
}

void TestDeviceRules::writeTypes_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("usb");
    QTest::addColumn<bool>("hid");
    QTest::addColumn<QStringList>("items");
    // Offered types are listed in USB-then-HID order, and whenever neither is on, writeTypeItems
    // falls back to {"USB"}.
    QTest::newRow("both on") << QByteArray(R"({"WriteType":[{"id":"USB","is_on":true},{"id":"HID","is_on":true}]})")
                             << true << true << QStringList{"USB", "HID"};
    QTest::newRow("usb only") << QByteArray(R"({"WriteType":[{"id":"USB","is_on":true},{"id":"HID","is_on":false}]})")
                              << true << false << QStringList{"USB"};
    QTest::newRow("hid only") << QByteArray(R"({"WriteType":[{"id":"HID","is_on":true}]})") << false << true
                              << QStringList{"HID"};
    // HID on and then off leaves hid false: for this list the last entry for an id decides, unlike
    // the device list, where the first one does.
    QTest::newRow("last entry wins") << QByteArray(R"({"WriteType":[{"id":"HID","is_on":true},{"id":"HID","is_on":false}]})")
                                     << false << false << QStringList{"USB"};
    // Ids match only in capitals, is_on counts only as a JSON boolean, and the top level must be
    // an object; any of these failing, or unparseable input, leaves both flags false.
    QTest::newRow("small letters set nothing") << QByteArray(R"({"WriteType":[{"id":"usb","is_on":true}]})") << false
                                               << false << QStringList{"USB"};
    QTest::newRow("is_on not a boolean") << QByteArray(R"({"WriteType":[{"id":"USB","is_on":"true"}]})") << false
                                         << false << QStringList{"USB"};
    QTest::newRow("top level array") << QByteArray(R"([{"WriteType":[{"id":"USB","is_on":true}]}])") << false << false
                                     << QStringList{"USB"};
    QTest::newRow("not json") << QByteArray("{WriteType") << false << false << QStringList{"USB"};
}

void TestDeviceRules::writeTypes()
{
    QFETCH(QByteArray, json);
    const ControlList::WriteTypes offered = ControlList::parseWriteTypes(json);
    QTEST(offered.usb, "usb");
    QTEST(offered.hid, "hid");
    QTEST(ControlList::writeTypeItems(offered), "items");
}

void TestDeviceRules::controlListLookup_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("model");
    QTest::addColumn<bool>("on");
    QTest::addColumn<QStringList>("log");
    // The list mixes non-object entries, two Kv012 objects with opposite flags, an entry without
    // is_on, an empty id and a numeric is_on, so each lookup rule is checked against one document.
    const QByteArray list = R"({"devices":[7,"Kv012",{"id":"Kv009","is_on":true},{"id":"Kv012","is_on":false},
                                 {"id":"Kv012","is_on":true},{"id":"Kv031"},{"id":"","is_on":true},
                                 {"id":"Kv044","is_on":1}]})";
    QTest::newRow("on") << list << "Kv009" << true << QStringList{"Find dev for json dev: Kv009"};
    // The first Kv012 object says false and the second true, so false shows that the lookup stops
    // at the first matching id, logging it once.
    QTest::newRow("first entry decides") << list << "Kv012" << false << QStringList{"Find dev for json dev: Kv012"};
    QTest::newRow("is_on missing") << list << "Kv031" << false << QStringList{"Find dev for json dev: Kv031"};
    QTest::newRow("is_on not a boolean") << list << "Kv044" << false << QStringList{"Find dev for json dev: Kv044"};
    // A model that is not in the list, or differs only in case, returns false and logs nothing.
    QTest::newRow("missing") << list << "Kv010" << false << QStringList{};
    QTest::newRow("case matters") << list << "kv009" << false << QStringList{};
    // An empty model name is not special: it matches the entry whose id is the empty string, which
    // is on.
    QTest::newRow("empty name matches the empty id") << list << "" << true << QStringList{"Find dev for json dev: "};
    // The log line tells the failures apart: a non-object or unparseable document gives "Invalid
    // JSON format!", and an object without a "devices" array gives the "No devices" line. Both
    // return false.
    QTest::newRow("top level array") << QByteArray(R"([{"id":"Kv009","is_on":true}])") << "Kv009" << false
                                     << QStringList{"Invalid JSON format!"};
    QTest::newRow("invalid") << QByteArray("{\"devices\": [") << "Kv009" << false
                             << QStringList{"Invalid JSON format!"};
    QTest::newRow("no devices") << QByteArray(R"({"device":[{"id":"Kv009","is_on":true}]})") << "Kv009" << false
                                << QStringList{"No devices found in the JSON data.!"};
    QTest::newRow("devices not an array") << QByteArray(R"({"devices":{"id":"Kv009","is_on":true}})") << "Kv009"
                                          << false << QStringList{"No devices found in the JSON data.!"};
}

void TestDeviceRules::controlListLookup()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, model);
    QStringList log;
    // The lambda collects each line the parser reports, so the log column can be compared exactly,
    // including the cases where nothing is logged.
    QTEST(ControlList::parseDevices(json, model, [&](const QString &line) { log << line; }), "on");
    QTEST(log, "log");
}

void TestDeviceRules::controlListFile()
{
    QTemporaryDir dir;
    QStringList log;
    const auto sink = [&](const QString &line) { log << line; };
    // The path is built as qmake/ControlDevList.json under the given folder; before that folder
    // exists the open fails, findDevice returns false and logs only the open failure.
    const QString path = ControlList::filePath(dir.path());
    QCOMPARE(path, dir.path() + "/qmake/ControlDevList.json");
    QVERIFY(!ControlList::findDevice(path, QStringLiteral("Kv009"), sink));
    QCOMPARE(log, QStringList{"Failed to open file: dev json.!"});

    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("qmake")));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(R"({"devices":[{"id":"Kv009","is_on":true}]})");
    file.close();
    // Clearing the log means the second comparison sees only the lines from the second lookup,
    // which follows the same rules as parseDevices.
    log.clear();
    QVERIFY(ControlList::findDevice(path, QStringLiteral("Kv009"), sink));
    QCOMPARE(log, QStringList{"Find dev for json dev: Kv009"});
}

void TestDeviceRules::match_data()
{
    QTest::addColumn<UsbIds>("bus");
    QTest::addColumn<RunMode>("mode");
    QTest::addColumn<QString>("runDevice");
    QTest::addColumn<QString>("expected"); // model name, empty: none
    // kv056a and kv056b are the two rows named Kv056, while hub and 0x1234:0x5678 are ids absent
    // from the table.
    const DeviceTable::UsbId kv009{0x6602, 0x1001}, kv031{0x6603, 0x1008}, kv012{0x0300, 0x1010},
        kv056a{0x33C3, 0x6781}, kv056b{0x5548, 0x1017}, hub{0x1d6b, 0x0002}, usbUpgrade{0x33C3, 0x6677};
    QTest::newRow("empty bus") << UsbIds{} << RunMode::normal << "" << "";
    QTest::newRow("unknown devices") << UsbIds{hub, {0x1234, 0x5678}} << RunMode::normal << "" << "";
    QTest::newRow("usb upgrade device has no row") << UsbIds{usbUpgrade} << RunMode::normal << "" << "";
    QTest::newRow("one model") << UsbIds{hub, kv009} << RunMode::normal << "" << "Kv009";
    // With Kv012 ahead of Kv009 on the bus, Kv012 is matched: the device that comes first on the
    // bus is the one reported.
    QTest::newRow("first on the bus decides") << UsbIds{kv012, kv009} << RunMode::normal << "" << "Kv012";
    QTest::newRow("Kv056 first identity") << UsbIds{kv056a} << RunMode::normal << "" << "Kv056";
    QTest::newRow("Kv056 second identity") << UsbIds{kv056b} << RunMode::normal << "" << "Kv056";
    // In kv031 mode only a Kv031 is accepted: a lone Kv009 gives no match, and with Kv009 ahead of
    // Kv031 the later Kv031 is still found.
    QTest::newRow("Kv031 mode ignores Kv009") << UsbIds{kv009} << RunMode::kv031 << "" << "";
    QTest::newRow("Kv031 mode finds Kv031 behind Kv009") << UsbIds{kv009, kv031} << RunMode::kv031 << "" << "Kv031";
    // Korvane mode looks only for the row named by runDevice, compared as a whole name, so "Kv01"
    // finds nothing even with Kv012 on the bus.
    QTest::newRow("Korvane mode, named model") << UsbIds{kv009, kv012} << RunMode::korvane << "Kv012" << "Kv012";
    QTest::newRow("Korvane mode, model absent") << UsbIds{kv009} << RunMode::korvane << "Kv012" << "";
    QTest::newRow("Korvane mode, name compared whole") << UsbIds{kv012} << RunMode::korvane << "Kv01" << "";
}

void TestDeviceRules::match()
{
    QFETCH(UsbIds, bus);
    QFETCH(RunMode, mode);
    QFETCH(QString, runDevice);
    QFETCH(QString, expected);
    const QList<VPID> table = DeviceTable::rows();
    const Recognition::Match found = Recognition::match(table, bus, mode, runDevice);
    // Match::row indexes the table passed to match, so the name is read from that same list; the
    // empty string means no match.
    QCOMPARE(found.found() ? table.at(found.row).name : QString(), expected);
}

void TestDeviceRules::recognisedDeviceTakesNothingFromTheLastOne()
{
    // The rows are built here rather than taken from the table, so the checks depend only on
    // recognisedDevice.
    const VPID iapRow{QStringLiteral("Kv094"), 0x3142, 0x0038, true};
    const VPID row{QStringLiteral("Kv031"), 0x6603, 0x1008, false};
    // The normal mode takes the row whole; the run modes flash with the tool whatever they
    // were named, so never hand an IAP model to the IAP dialog.
    QCOMPARE(Recognition::recognisedDevice(iapRow, RunMode::normal).iap, true);
    QCOMPARE(Recognition::recognisedDevice(row, RunMode::normal).iap, false);
    QCOMPARE(Recognition::recognisedDevice(iapRow, RunMode::kv031).iap, false);
    // Korvane mode clears iap but keeps the name and the pid, so only the iap flag is changed.
    const VPID korvane = Recognition::recognisedDevice(iapRow, RunMode::korvane);
    QCOMPARE(korvane.iap, false);
    QCOMPARE(korvane.name, QStringLiteral("Kv094"));
    QCOMPARE(korvane.pid, 0x0038);
}

void TestDeviceRules::outcome_data()
{
    QTest::addColumn<RunMode>("mode");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("listed");
    QTest::addColumn<bool>("iap");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("style");
    QTest::addColumn<bool>("showModel");
    QTest::addColumn<Recognition::Action>("action");
    using A = Recognition::Action;
    // In normal mode only a listed model counts as detected: a listed IAP model gets "IAP Device
    // Detected" and iapProfile, a listed plain model gets no action, and an unlisted one falls
    // back to "not detected" and clearDevice.
    QTest::newRow("nothing") << RunMode::normal << "" << false << false << "Device not detected" << "color: blue;"
                             << false << A::clearDevice;
    QTest::newRow("listed") << RunMode::normal << "Kv009" << true << false << "Device Detected" << "color: green;"
                            << true << A::none;
    QTest::newRow("not listed") << RunMode::normal << "Kv009" << false << false << "Device not detected"
                                << "color: blue;" << false << A::clearDevice;
    QTest::newRow("iap listed") << RunMode::normal << "Kv094" << true << true << "IAP Device Detected"
                                << "color: green;" << true << A::iapProfile;
    QTest::newRow("iap not listed") << RunMode::normal << "Kv094" << false << true << "Device not detected"
                                    << "color: blue;" << false << A::clearDevice;
    // In the run modes a named device is detected with clickStart whatever its list and iap flags
    // say, but an empty name is never detected, even when listed.
    QTest::newRow("Kv031 mode without list") << RunMode::kv031 << "Kv031" << false << false << "Device Detected"
                                             << "color: green;" << true << A::clickStart;
    QTest::newRow("Korvane mode without list") << RunMode::korvane << "Kv012" << false << true << "Device Detected"
                                               << "color: green;" << true << A::clickStart;
    QTest::newRow("Korvane mode, nothing") << RunMode::korvane << "" << true << false << "Device not detected"
                                           << "color: blue;" << false << A::clearDevice;
}

void TestDeviceRules::outcome()
{
    QFETCH(RunMode, mode);
    QFETCH(QString, name);
    QFETCH(bool, listed);
    QFETCH(bool, iap);
    const Recognition::Outcome result = Recognition::outcome(mode, name, listed, iap);
    // key and style come back as byte strings and are converted to compare with the QString
    // columns.
    QTEST(QString::fromUtf8(result.key), "key");
    QTEST(QString::fromUtf8(result.style), "style");
    QTEST(result.showModel, "showModel");
    QTEST(result.action, "action");
}

void TestDeviceRules::updateModeReport_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QByteArray>("head");
    // The explicit length 11 keeps both embedded zero bytes, which the C-string constructor would
    // stop at.
    const QByteArray command("CRT\0\0APPNEW", 11);
    QTest::newRow("plain model") << "Kv009" << command;
    QTest::newRow("USB row") << "USB" << command;
    // Models that use a report number get one leading 0x04 byte ahead of the same command; the USB
    // row gets none.
    QTest::newRow("Kv047") << "Kv047" << QByteArray("\x04", 1) + command;
    QTest::newRow("Kv048") << "Kv048" << QByteArray("\x04", 1) + command;
}

void TestDeviceRules::updateModeReport()
{
    QFETCH(QString, model);
    QFETCH(QByteArray, head);
    const QByteArray report = BootloaderCommand::updateModeReport(model);
    // The report is always 513 bytes and zero after the head: for Kv047 that is 1 + 11 = 12 head
    // bytes, then 501 zeros.
    QCOMPARE(report.size(), 513);
    QCOMPARE(report.left(head.size()), head);
    QCOMPARE(report.mid(head.size()), QByteArray(513 - head.size(), '\0'));
}

void TestDeviceRules::reportWithoutHidPlaces_data()
{
    QTest::addColumn<bool>("placesReadable");
    QTest::addColumn<int>("productsWithIds");
    QTest::addColumn<bool>("refused");
    // A refusal comes only when the places cannot be read and two or more products carry ids. With
    // one product, or with readable places, the empty string means flashing goes ahead.
    QTest::newRow("places told, two products") << true << 2 << false;
    QTest::newRow("places not told, one product") << false << 1 << false;
    QTest::newRow("places not told, two products") << false << 2 << true;
    QTest::newRow("places not told, three products") << false << 3 << true;
}

void TestDeviceRules::reportWithoutHidPlaces()
{
    QFETCH(bool, placesReadable);
    QFETCH(int, productsWithIds);
    QFETCH(bool, refused);
    const VPID kv012{QStringLiteral("Kv012"), 0x0300, 0x1010, false};
    const QString refusal = BootloaderCommand::refusalWithoutPlaces(kv012, placesReadable, productsWithIds);
    QCOMPARE(!refusal.isEmpty(), refused);
    if (refused) {
        // The refusal must name the device as vid:pid in four hex digits each, 0300:1010 for
        // Kv012, and say that nothing is flashed.
        QVERIFY2(refusal.contains(QStringLiteral("0300:1010")), qPrintable(refusal));
        QVERIFY2(refusal.contains(QStringLiteral("nothing is flashed")), qPrintable(refusal));
    }
}

void TestDeviceRules::duoInterfaces_data()
{
    QTest::addColumn<QString>("model");
    // Interfaces 0, 1 and 2 are tried. Kv047 qualifies only on 1, Kv048 on 0 and 1, Kv019 and the
    // second-group Kv009 only on 0, and a model outside the duo groups on none.
    QTest::addColumn<QList<int>>("qualifying"); // among interfaces 0..2
    QTest::newRow("Kv047") << "Kv047" << QList<int>{1};
    QTest::newRow("Kv048") << "Kv048" << QList<int>{0, 1};
    QTest::newRow("Kv019") << "Kv019" << QList<int>{0};
    QTest::newRow("second group") << "Kv009" << QList<int>{0};
    QTest::newRow("not a duo model") << "Kv031" << QList<int>{};
}

void TestDeviceRules::duoInterfaces()
{
    QFETCH(QString, model);
    QList<int> qualifying;
    for (int interface = 0; interface <= 2; interface++)
        if (DuoControl::interfaceQualifies(model, interface))
            qualifying << interface;
    QTEST(qualifying, "qualifying");
}

// QTEST_GUILESS_MAIN suffices because none of these checks creates a widget.
QTEST_GUILESS_MAIN(TestDeviceRules)
#include "tst_devicerules.moc"
