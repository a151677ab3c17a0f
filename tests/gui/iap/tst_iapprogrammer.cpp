// The outside IAP programmer's command lines and markers, and its query and cleanup runs
// against the stand-in programmer.
#include "iap/iapprogrammer.h"
#include "processtree.h"
#include "vexloscenario.h"

#include <QProcess>
#include <QtTest>

#include <unistd.h>

// Checks IapProgrammer's pure helpers (link codes, rates, hex text, output parsing, arguments,
// progress markers). It also checks runQuery and killByName against the programmer binary beside
// the test, whose behaviour a VexloScenario script sets and whose runs it records.
class IapProgrammerTest : public QObject
{
    Q_OBJECT

private slots:
    void linkTypeCode_data();
    void linkTypeCode();
    void rates_data();
    void rates();
    void hexText_data();
    void hexText();
    void queryOutput_data();
    void queryOutput();
    void downloadArguments_data();
    void downloadArguments();
    void progress_data();
    void progress();
    void query();
    void hungQueryIsBounded();
    void missingProgrammer();
    void killByNameEndsOnlyOurProgrammer();

private:
    // The programmer is expected next to the test executable.
    const QString programmer = QCoreApplication::applicationDirPath() + QStringLiteral("/Vexlo.exe");
};

// Only the exact upper-case names map to their codes. Lower case, unknown and empty names all give
// 1, the same as USB.
void IapProgrammerTest::linkTypeCode_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("code");
    QTest::newRow("USART") << "USART" << 0;
    QTest::newRow("USB") << "USB" << 1;
    QTest::newRow("CAN") << "CAN" << 2;
    QTest::newRow("SPI") << "SPI" << 3;
    QTest::newRow("I2C") << "I2C" << 4;
    QTest::newRow("small letters") << "usart" << 1;
    QTest::newRow("unknown") << "UART" << 1;
    QTest::newRow("empty") << "" << 1;
}

void IapProgrammerTest::linkTypeCode()
{
    QFETCH(QString, type);
    QTEST(IapProgrammer::linkTypeCode(type), "code");
}

// count is the list length; first and last are its ends. USB has no rates, so both ends are
// expected empty.
void IapProgrammerTest::rates_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("last");
    QTest::newRow("USART") << "USART" << 19 << "110" << "1382400";
    QTest::newRow("CAN") << "CAN" << 4 << "1Mbit" << "125Kbit";
    QTest::newRow("SPI") << "SPI" << 5 << "13.5MHz" << "0.84375MHz";
    QTest::newRow("I2C") << "I2C" << 6 << "1M" << "10K";
    QTest::newRow("USB") << "USB" << 0 << "" << "";
}

void IapProgrammerTest::rates()
{
    QFETCH(QString, type);
    QFETCH(int, count);
    const QStringList rates = IapProgrammer::rates(type);
    QCOMPARE(rates.size(), count);
    QTEST(rates.value(0), "first");
    // For USB count - 1 is -1, and QStringList::value returns an empty string for an index out of
    // range, so the check still holds.
    QTEST(rates.value(count - 1), "last");
    // Picks out entries 11 to 13 of the USART list to pin down the order in its middle.
    if (type == QLatin1String("USART"))
        QCOMPARE(rates.mid(11, 3), (QStringList{"115200", "128000", "230400"}));
}

// Hex in lower case with no zero padding. The unset value -1 is written as "-1", not in hex.
void IapProgrammerTest::hexText_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("unset") << -1 << "-1";
    QTest::newRow("Kv094 vendor") << 0x3142 << "3142";
    QTest::newRow("Kv094 product, no padding") << 0x0038 << "38";
    QTest::newRow("Kv093 product, small letters") << 0x0A06 << "a06";
    QTest::newRow("zero") << 0 << "0";
}

void IapProgrammerTest::hexText()
{
    QFETCH(int, value);
    QTEST(IapProgrammer::hexText(value), "text");
}

// Each "COM:" or "device:" entry runs to the next ";" and is trimmed. An entry with no closing ";"
// or an empty name is dropped, and the markers must match case exactly.
void IapProgrammerTest::queryOutput_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<QStringList>("devices");

    QTest::newRow("blanks around and between")
        << "COM: /dev/ttyUSB0;COM:/dev/ttyS1 ;device: Vexlo Link 2;"
        << QStringList{"/dev/ttyUSB0", "/dev/ttyS1"} << QStringList{"Vexlo Link 2"};
    QTest::newRow("lines and other text") << "scanning...\nCOM:\t/dev/ttyACM0;\ndevice:A;device: B ;\ndone"
                                          << QStringList{"/dev/ttyACM0"} << QStringList{"A", "B"};
    QTest::newRow("nothing") << "no ports" << QStringList() << QStringList();
    QTest::newRow("no closing semicolon") << "COM: /dev/ttyS0" << QStringList() << QStringList();
    QTest::newRow("empty name") << "COM:;device:;" << QStringList() << QStringList();
    QTest::newRow("markers are case-sensitive") << "com: /dev/ttyS0;Device: x;" << QStringList() << QStringList();
}

void IapProgrammerTest::queryOutput()
{
    QFETCH(QString, output);
    const IAPArgs found = IapProgrammer::parseQueryOutput(output);
    QTEST(found.comList, "ports");
    QTEST(found.deviceList, "devices");
    // Parsing fills only the two lists and leaves the port type and the file path empty.
    QVERIFY(found.portType.isEmpty() && found.filePath.isEmpty());
}

// The expected order is: "Start", link code, address, vid and pid as hex text, the port index
// twice, rate, application start, CRC flag as "true"/"false", file path.
void IapProgrammerTest::downloadArguments_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("vid");
    QTest::addColumn<int>("pid");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("portIndex");
    QTest::addColumn<QString>("rate");
    QTest::addColumn<bool>("crc");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("USART, Kv094")
        << "USART" << 0x3142 << 0x38 << "" << 1 << "115200" << false
        << QStringList{"Start", "0", "", "3142", "38", "1", "1", "115200", "08004000", "false", "/fw/app.bin"};
    // The address is passed even for USB, and an empty rate stays an empty argument.
    QTest::newRow("USB: empty rate, disabled address still passed")
        << "USB" << 0x3142 << 0x0A06 << "7f" << 0 << "" << true
        << QStringList{"Start", "1", "7f", "3142", "a06", "0", "0", "", "08004000", "true", "/fw/app.bin"};
    // vid and pid of -1 and a port index of -1 all pass through as "-1".
    QTest::newRow("no IAP model seen, empty port box")
        << "I2C" << -1 << -1 << "50" << -1 << "400K" << true
        << QStringList{"Start", "4", "50", "-1", "-1", "-1", "-1", "400K", "08004000", "true", "/fw/app.bin"};
}

void IapProgrammerTest::downloadArguments()
{
    QFETCH(QString, type);
    QFETCH(int, vid);
    QFETCH(int, pid);
    QFETCH(QString, address);
    QFETCH(int, portIndex);
    QFETCH(QString, rate);
    QFETCH(bool, crc);

    IAPArgs args;
    args.portType = type;
    args.vid = vid;
    args.pid = pid;
    args.filePath = QStringLiteral("/fw/app.bin");
    IapLinkSettings settings;
    settings.address = address;
    settings.portIndex = portIndex;
    settings.rate = rate;
    settings.appStart = QStringLiteral("08004000");
    settings.crcVerify = crc;
    QTEST(IapProgrammer::downloadArguments(args, settings), "expected");
}

// value is the number of the first progress marker, or -1 when progress() returns no value.
void IapProgrammerTest::progress_data()
{
    QTest::addColumn<QString>("chunk");
    QTest::addColumn<int>("value"); // -1: no progress marker
    QTest::addColumn<bool>("noDevice");

    QTest::newRow("blank before the number") << "SetProgress: 42" << 42 << false;
    QTest::newRow("no blank") << "SetProgress:100" << 100 << false;
    QTest::newRow("first of several") << "SetProgress:10\nSetProgress:20" << 10 << false;
    // A number too large for int gives 0 rather than no value.
    QTest::newRow("beyond int") << "SetProgress: 99999999999" << 0 << false;
    QTest::newRow("marker is case-sensitive") << "setprogress: 5" << -1 << false;
    QTest::newRow("no number") << "SetProgress: done" << -1 << false;
    QTest::newRow("no device") << "No USB IAP device!" << -1 << true;
    // The no-device message is found in any case, unlike the progress marker.
    QTest::newRow("no device in small letters") << "error: no usb iap device!" << -1 << true;
    QTest::newRow("progress and no device") << "SetProgress: 10\nNo USB IAP device!" << 10 << true;
}

void IapProgrammerTest::progress()
{
    QFETCH(QString, chunk);
    QFETCH(int, value);
    QCOMPARE(IapProgrammer::progress(chunk).value_or(-1), value);
    QTEST(IapProgrammer::reportsNoDevice(chunk), "noDevice");
}

// The scenario makes the programmer print one line for "GetData". runQuery returns that output
// without the trailing blanks. The recorded run shows vid and pid passed as hex text.
void IapProgrammerTest::query()
{
    VexloScenario vexlo("[GetData]\nprint   COM: /dev/ttyS0;device: Link;  \n");
    QCOMPARE(IapProgrammer::runQuery(programmer, 0x3142, 0x0A06),
             std::optional<QString>(QStringLiteral("COM: /dev/ttyS0;device: Link;")));
    QCOMPARE(vexlo.runs(), (QList<QStringList>{{"GetData", "3142", "a06"}}));
}

// The programmer prints a line and then hangs. runQuery still returns no value within bounded
// time, and no child process of this test remains afterwards.
void IapProgrammerTest::hungQueryIsBounded()
{
    VexloScenario vexlo("[GetData]\nprint COM: /dev/ttyS0;\nhang\n");
    QCOMPARE(IapProgrammer::runQuery(programmer, -1, -1), std::nullopt);
    QCOMPARE(vexlo.runs(), (QList<QStringList>{{"GetData", "-1", "-1"}}));
    QVERIFY(ProcessTree::descendants(::getpid()).isEmpty());
}

void IapProgrammerTest::missingProgrammer()
{
    // A programmer path that does not exist gives no value rather than an error output.
    QCOMPARE(IapProgrammer::runQuery(programmer + QStringLiteral(".missing"), -1, -1), std::nullopt);
}

// The second call finds nothing left to end and returns false. The bystander, still alive, is
// ended by the test itself.
void IapProgrammerTest::killByNameEndsOnlyOurProgrammer()
{
    VexloScenario vexlo("[Start]\nhang\n");
    QProcess ours;
    ours.start(programmer, {QStringLiteral("Start")});
    // Names the programmer in its command line without being it.
    QProcess bystander;
    bystander.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("sleep 60; true"), programmer});
    QVERIFY(ours.waitForStarted() && bystander.waitForStarted());
    // Waits until the programmer has recorded its run, so it is surely running before killByName
    // looks for it.
    QTRY_COMPARE(vexlo.runs().size(), 1);

    QVERIFY(IapProgrammer::killByName(programmer));
    QVERIFY(ours.waitForFinished(10000));
    QVERIFY(!bystander.waitForFinished(1000));
    QVERIFY(!IapProgrammer::killByName(programmer));
    bystander.kill();
    bystander.waitForFinished();
}

QTEST_GUILESS_MAIN(IapProgrammerTest)
#include "tst_iapprogrammer.moc"
