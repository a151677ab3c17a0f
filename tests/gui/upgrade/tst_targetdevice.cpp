// Which device an upgrade may write to, from what is on the bus.
#include "upgrade/targetdevice.h"

#include <QtTest>

namespace {

UsbBus::Device device(int vid, int pid, int bus, QList<int> ports)
{
    UsbBus::Device d;
    d.id = {vid, pid};
    d.place.bus = bus;
    d.place.ports = ports;
    return d;
}

const UsbBus::Device product = device(0x0300, 0x1010, 1, {2, 1});
const UsbBus::Device hub = device(0x1d6b, 0x0002, 1, {2});
const UsbBus::Device bulkUpgrade = device(0x33C3, 0x6677, 1, {2, 3});
const UsbBus::Device hidUpgrade = device(0x33C3, 0x8899, 2, {1});

} // namespace

Q_DECLARE_METATYPE(UsbBus::Place)
Q_DECLARE_METATYPE(QList<UsbBus::Device>)

class TargetDeviceTest : public QObject
{
    Q_OBJECT

private slots:
    void choose_data();
    void choose();
    void toolArgument();
};

void TargetDeviceTest::choose_data()
{
    QTest::addColumn<bool>("fromUpgradeMode");
    QTest::addColumn<UsbBus::Place>("recognised");
    QTest::addColumn<QList<UsbBus::Device>>("bus");
    QTest::addColumn<UsbBus::Place>("expected"); // unknown: refused
    QTest::addColumn<bool>("several");

    const UsbBus::Place none;
    QTest::newRow("the recognised product, upgrade devices elsewhere")
        << false << product.place << QList<UsbBus::Device>{hub, bulkUpgrade, product, hidUpgrade} << product.place
        << false;
    QTest::newRow("no place recorded") << false << none << QList<UsbBus::Device>{product} << none << false;
    QTest::newRow("the only upgrade device, bulk") << true << none << QList<UsbBus::Device>{hub, product, bulkUpgrade}
                                                   << bulkUpgrade.place << false;
    QTest::newRow("the only upgrade device, HID") << true << none << QList<UsbBus::Device>{hidUpgrade, product}
                                                  << hidUpgrade.place << false;
    QTest::newRow("two upgrade devices") << true << none << QList<UsbBus::Device>{bulkUpgrade, hidUpgrade} << none
                                         << true;
    QTest::newRow("no upgrade device any more") << true << none << QList<UsbBus::Device>{hub, product} << none << false;
}

void TargetDeviceTest::choose()
{
    QFETCH(bool, fromUpgradeMode);
    QFETCH(UsbBus::Place, recognised);
    QFETCH(QList<UsbBus::Device>, bus);
    QFETCH(UsbBus::Place, expected);
    const TargetDevice::Choice choice = TargetDevice::choose(fromUpgradeMode, recognised, bus);
    QCOMPARE(choice.place.toolArgument(), expected.toolArgument());
    QCOMPARE(choice.found(), expected.isKnown());
    QCOMPARE(choice.refusal.isEmpty(), expected.isKnown());
    QTEST(choice.severalDevices, "several");
}

void TargetDeviceTest::toolArgument()
{
    QCOMPARE(device(0, 0, 3, {1, 12, 4}).place.toolArgument(), QStringLiteral("3:1-12-4"));
}

QTEST_GUILESS_MAIN(TargetDeviceTest)
#include "tst_targetdevice.moc"
