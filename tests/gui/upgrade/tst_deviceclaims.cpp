// One product, one instance: claims held by other processes (upgrade_child claim), given up
// when such a process is killed, and an instance that cannot keep claims works alone.
#include "upgrade/deviceclaims.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

namespace {

UsbBus::Place place(int bus, QList<int> ports)
{
    UsbBus::Place p;
    p.bus = bus;
    p.ports = ports;
    return p;
}

const UsbBus::Place first = place(1, {2, 3});
const UsbBus::Place second = place(1, {2, 4});
const UsbBus::Place companion = place(3, {2, 3}); // same ports, another bus

} // namespace

class DeviceClaimsTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void anotherInstancesClaimKeepsThisOneOff();
    void aKilledInstanceLeavesNothingClaimed();
    void releasedClaimsGoToOthers();
    void unknownPlacesCannotBeClaimed();
    void aFolderNotOursMeansWorkingAlone();

private:
    // Starts another instance that claims at; its answer: "claimed" or "refused".
    QString claimInAnotherProcess(const UsbBus::Place &at, const QString &folder = QString());

    std::unique_ptr<QTemporaryDir> dir;
    QString folder;
    std::vector<std::unique_ptr<QProcess>> others;
};

void DeviceClaimsTest::init()
{
    dir = std::make_unique<QTemporaryDir>();
    folder = dir->filePath(QStringLiteral("claims"));
}

void DeviceClaimsTest::cleanup()
{
    for (auto &other : others) {
        other->kill();
        other->waitForFinished(10000);
    }
    others.clear();
}

QString DeviceClaimsTest::claimInAnotherProcess(const UsbBus::Place &at, const QString &claimFolder)
{
    auto child = std::make_unique<QProcess>();
    child->setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/upgrade_child"));
    child->setArguments({QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("claim"),
                         claimFolder.isEmpty() ? folder : claimFolder, at.toolArgument()});
    child->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child->start();
    QByteArray output;
    QElapsedTimer waited;
    waited.start();
    while (!output.contains('\n') && waited.elapsed() < 30000 && child->state() != QProcess::NotRunning) {
        child->waitForReadyRead(200);
        output += child->readAllStandardOutput();
    }
    others.push_back(std::move(child));
    return QString::fromUtf8(output).trimmed();
}

void DeviceClaimsTest::anotherInstancesClaimKeepsThisOneOff()
{
    QCOMPARE(claimInAnotherProcess(first), QStringLiteral("claimed"));
    DeviceClaims mine(folder);
    QVERIFY(mine.claimedElsewhere(first));
    QVERIFY(!mine.claim(first));
    QVERIFY(!mine.holds(first));
    // Places are whole: the same ports on another bus, or a sibling port, are other products.
    QVERIFY(!mine.claimedElsewhere(companion));
    QVERIFY(mine.claim(second));
    QVERIFY(mine.claim(second)); // again: still ours
    QVERIFY(!mine.claimedElsewhere(second));
    QCOMPARE(claimInAnotherProcess(second), QStringLiteral("refused"));
    QVERIFY(mine.problem().isEmpty());
}

void DeviceClaimsTest::aKilledInstanceLeavesNothingClaimed()
{
    QCOMPARE(claimInAnotherProcess(first), QStringLiteral("claimed"));
    DeviceClaims mine(folder);
    QVERIFY(!mine.claim(first));
    others.back()->kill(); // SIGKILL: the instance has no chance to give anything up
    QVERIFY(others.back()->waitForFinished(10000));
    QVERIFY(!mine.claimedElsewhere(first));
    QVERIFY(mine.claim(first));
}

void DeviceClaimsTest::releasedClaimsGoToOthers()
{
    {
        DeviceClaims mine(folder);
        QVERIFY(mine.claim(first));
        QVERIFY(mine.claim(second));
        mine.releaseAllBut(first);
        QVERIFY(mine.holds(first));
        QVERIFY(!mine.holds(second));
        QCOMPARE(claimInAnotherProcess(second), QStringLiteral("claimed"));
        QCOMPARE(claimInAnotherProcess(first), QStringLiteral("refused"));
    }
    // Gone with the object, as with an instance that ends.
    QCOMPARE(claimInAnotherProcess(first), QStringLiteral("claimed"));
}

void DeviceClaimsTest::unknownPlacesCannotBeClaimed()
{
    DeviceClaims mine(folder);
    QVERIFY(!mine.claim(UsbBus::Place()));
    QVERIFY(!mine.claim(place(1, {})));
    QVERIFY(!mine.claimedElsewhere(UsbBus::Place()));
}

void DeviceClaimsTest::aFolderNotOursMeansWorkingAlone()
{
    // A link planted under the folder's name could hand us someone else's locks.
    QTemporaryDir elsewhere;
    QVERIFY(QFile::link(elsewhere.path(), folder));
    DeviceClaims mine(folder);
    QVERIFY(!mine.problem().isEmpty());
    QVERIFY(mine.problem().contains(folder));
    QVERIFY(mine.claim(first));
    QVERIFY(!mine.claimedElsewhere(first));
    QVERIFY(QDir(elsewhere.path()).entryList(QDir::Files).isEmpty());
}

QTEST_GUILESS_MAIN(DeviceClaimsTest)
#include "tst_deviceclaims.moc"
