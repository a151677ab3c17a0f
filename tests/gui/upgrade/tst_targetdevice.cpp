// Which device an upgrade may write to, from what is on the bus.
#include "upgrade/switcheddevice.h"
#include "upgrade/targetdevice.h"

#include <QtTest>

namespace {

// Builds a device from its ids and its place: the bus number and the chain of ports from the root,
// such as bus 1 with ports {2, 1}.
UsbBus::Device device(int vid, int pid, int bus, QList<int> ports)
{
    UsbBus::Device d;
    d.id = {vid, pid};
    d.place.bus = bus;
    d.place.ports = ports;
    return d;
}

// product sits at 1:2-1 behind hub at 1:2, bulkUpgrade at 1:2-3 on the same hub, and hidUpgrade
// alone on bus 2.
const UsbBus::Device product = device(0x0300, 0x1010, 1, {2, 1});
const UsbBus::Device hub = device(0x1d6b, 0x0002, 1, {2});
const UsbBus::Device bulkUpgrade = device(0x33C3, 0x6677, 1, {2, 3});
const UsbBus::Device hidUpgrade = device(0x33C3, 0x8899, 2, {1});

} // namespace

// Registering these types lets them be data columns and be read back with QFETCH.
Q_DECLARE_METATYPE(UsbBus::Place)
Q_DECLARE_METATYPE(QList<UsbBus::Device>)
Q_DECLARE_METATYPE(QList<UsbBus::Place>)

class TargetDeviceTest : public QObject
{
    Q_OBJECT

private slots:
    void choose_data();
    void choose();
    void switchedDevice_data();
    void switchedDevice();
    void toolArgument();
};

void TargetDeviceTest::choose_data()
{
    QTest::addColumn<bool>("fromUpgradeMode");
    QTest::addColumn<UsbBus::Place>("recognised");
    QTest::addColumn<QList<UsbBus::Device>>("bus");
    QTest::addColumn<QList<UsbBus::Place>>("claimedElsewhere"); // by other instances
    QTest::addColumn<UsbBus::Place>("expected"); // unknown: refused
    QTest::addColumn<bool>("several");

    const UsbBus::Place none;
    const QList<UsbBus::Place> noClaims;
    // Outside upgrade mode the recognised place wins, even with two upgrade devices on the bus.
    QTest::newRow("the recognised product, upgrade devices elsewhere")
        << false << product.place << QList<UsbBus::Device>{hub, bulkUpgrade, product, hidUpgrade} << noClaims
        << product.place << false;
    // Outside upgrade mode and without a recorded place, nothing is chosen even though the product
    // is present.
    QTest::newRow("no place recorded") << false << none << QList<UsbBus::Device>{product} << noClaims << none << false;
    // From upgrade mode the one upgrade device is chosen, whichever kind it is, and the product on
    // the bus is ignored.
    QTest::newRow("the only upgrade device, bulk") << true << none << QList<UsbBus::Device>{hub, product, bulkUpgrade}
                                                   << noClaims << bulkUpgrade.place << false;
    QTest::newRow("the only upgrade device, HID") << true << none << QList<UsbBus::Device>{hidUpgrade, product}
                                                  << noClaims << hidUpgrade.place << false;
    // Two candidates are refused and flagged as several, never guessed between.
    QTest::newRow("two upgrade devices") << true << none << QList<UsbBus::Device>{bulkUpgrade, hidUpgrade} << noClaims
                                         << none << true;
    // Other instances' claims are removed before counting: two devices minus one claimed leaves
    // hidUpgrade alone.
    QTest::newRow("two upgrade devices, one another instance's")
        << true << none << QList<UsbBus::Device>{bulkUpgrade, hidUpgrade} << QList<UsbBus::Place>{bulkUpgrade.place}
        << hidUpgrade.place << false;
    // A refusal because the only device is claimed is not flagged as several.
    QTest::newRow("the only upgrade device is another instance's")
        << true << none << QList<UsbBus::Device>{product, hidUpgrade} << QList<UsbBus::Place>{hidUpgrade.place} << none
        << false;
    QTest::newRow("no upgrade device any more") << true << none << QList<UsbBus::Device>{hub, product} << noClaims
                                                << none << false;
}

void TargetDeviceTest::choose()
{
    QFETCH(bool, fromUpgradeMode);
    QFETCH(UsbBus::Place, recognised);
    QFETCH(QList<UsbBus::Device>, bus);
    QFETCH(QList<UsbBus::Place>, claimedElsewhere);
    QFETCH(UsbBus::Place, expected);
    const TargetDevice::Choice choice = TargetDevice::choose(
        fromUpgradeMode, recognised, bus, [&](const UsbBus::Place &place) { return claimedElsewhere.contains(place); });
    // Places are compared through toolArgument, so a refused choice must give the same text as an
    // unknown place.
    QCOMPARE(choice.place.toolArgument(), expected.toolArgument());
    QCOMPARE(choice.found(), expected.isKnown());
    // A refusal text is present exactly when no device was found.
    QCOMPARE(choice.refusal.isEmpty(), expected.isKnown());
    QTEST(choice.severalDevices, "several");
}

Q_DECLARE_METATYPE(SwitchedDevice::Sighting::Kind)

void TargetDeviceTest::switchedDevice_data()
{
    using Kind = SwitchedDevice::Sighting::Kind;
    QTest::addColumn<QList<UsbBus::Place>>("before"); // upgrade devices when the report went out
    QTest::addColumn<QList<UsbBus::Device>>("now");
    QTest::addColumn<QList<UsbBus::Place>>("claimedElsewhere");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<UsbBus::Place>("place");

    // The product was recognised at 1:2-1 (product.place).
    const UsbBus::Device backHome = device(0x33C3, 0x6677, 1, {2, 1});
    // companionBus has the product's ports on bus 3; behindHub hangs one port deeper under the
    // product's place.
    const UsbBus::Device companionBus = device(0x33C3, 0x6677, 3, {2, 1});
    const UsbBus::Device behindHub = device(0x33C3, 0x8899, 1, {2, 1, 4});
    const UsbBus::Device otherNewcomer = device(0x33C3, 0x6677, 3, {4});
    const QList<UsbBus::Place> none;
    const UsbBus::Place nowhere;

    // bulkUpgrade is also a newcomer here, yet the device at the product's own place is taken as
    // atPlace.
    QTest::newRow("back at its place") << none << QList<UsbBus::Device>{hub, bulkUpgrade, backHome} << none
                                       << Kind::atPlace << backHome.place;
    QTest::newRow("its place wins over a newcomer") << none << QList<UsbBus::Device>{companionBus, backHome} << none
                                                    << Kind::atPlace << backHome.place;
    // The product still at its place and no newcomer mean it hasn't switched yet.
    QTest::newRow("still in its application") << none << QList<UsbBus::Device>{hub, product} << none << Kind::notYet
                                              << nowhere;
    QTest::newRow("on the companion bus") << none << QList<UsbBus::Device>{hub, companionBus} << none
                                          << Kind::elsewhere << companionBus.place;
    QTest::newRow("deeper, behind a hub") << none << QList<UsbBus::Device>{hub, behindHub} << none << Kind::elsewhere
                                          << behindHub.place;
    // A device listed in before was already there when the report went out, so it isn't the
    // switched product.
    QTest::newRow("an upgrade device that was there before is not it")
        << QList<UsbBus::Place>{bulkUpgrade.place} << QList<UsbBus::Device>{bulkUpgrade} << none << Kind::notYet
        << nowhere;
    QTest::newRow("a newcomer another instance claimed is not it")
        << none << QList<UsbBus::Device>{companionBus} << QList<UsbBus::Place>{companionBus.place} << Kind::notYet
        << nowhere;
    // Of three upgrade devices, bulkUpgrade was there before and otherNewcomer is claimed, leaving
    // companionBus as the one newcomer.
    QTest::newRow("one newcomer besides one another instance claimed")
        << QList<UsbBus::Place>{bulkUpgrade.place} << QList<UsbBus::Device>{bulkUpgrade, otherNewcomer, companionBus}
        << QList<UsbBus::Place>{otherNewcomer.place} << Kind::elsewhere << companionBus.place;
    // Two unclaimed newcomers give several with no place, and switchedDevice checks that both are
    // listed.
    QTest::newRow("two newcomers at once") << none << QList<UsbBus::Device>{companionBus, otherNewcomer} << none
                                           << Kind::several << nowhere;
}

void TargetDeviceTest::switchedDevice()
{
    QFETCH(QList<UsbBus::Place>, before);
    QFETCH(QList<UsbBus::Device>, now);
    QFETCH(QList<UsbBus::Place>, claimedElsewhere);
    // Every row looks for the product recognised at product.place.
    const SwitchedDevice::Sighting sighting = SwitchedDevice::look(
        product.place, before, now, [&](const UsbBus::Place &place) { return claimedElsewhere.contains(place); });
    QTEST(sighting.kind, "kind");
    QFETCH(UsbBus::Place, place);
    QCOMPARE(sighting.place.toolArgument(), place.toolArgument());
    if (sighting.kind == SwitchedDevice::Sighting::several)
        QCOMPARE(sighting.newcomers.size(), 2);
}

void TargetDeviceTest::toolArgument()
{
    // The bus, a colon, then the ports joined by dashes; port 12 stays one two-digit number.
    QCOMPARE(device(0, 0, 3, {1, 12, 4}).place.toolArgument(), QStringLiteral("3:1-12-4"));
}

QTEST_GUILESS_MAIN(TargetDeviceTest)
#include "tst_targetdevice.moc"
