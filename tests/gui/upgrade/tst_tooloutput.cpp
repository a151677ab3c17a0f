// What the GUI reads from one chunk of the flashing tool's output.
#include "upgrade/tooloutput.h"

#include <QtTest>

class ToolOutputTest : public QObject
{
    Q_OBJECT

private slots:
    void recognise_data();
    void recognise();
};

void ToolOutputTest::recognise_data()
{
    QTest::addColumn<QString>("chunk");
    QTest::addColumn<int>("runStatus"); // 99: the chunk leaves the run's status as it was
    QTest::addColumn<int>("componentProgress");

    const int unchanged = 99;
    QTest::newRow("nothing") << "Get hardware info ...\n" << unchanged << 0;
    QTest::newRow("empty") << "" << unchanged << 0;
    QTest::newRow("spl") << "Upgrade fwc: image.target.spl, size 3000 ...\n" << unchanged << 16;
    QTest::newRow("env") << "Upgrade fwc: image.target.env, size 4096 ...\n" << unchanged << 32;
    QTest::newRow("os") << "Upgrade fwc: image.target.os, size 300000 ...\n" << unchanged << 48;
    QTest::newRow("rodata") << "Upgrade fwc: image.target.rodata, size 1 ...\n" << unchanged << 64;
    QTest::newRow("data") << "Upgrade fwc: image.target.data, size 1 ...\n" << unchanged << 80;
    QTest::newRow("component in other letter case") << "UPGRADE FWC: IMAGE.TARGET.ENV, size 1\n" << unchanged << 32;
    QTest::newRow("os and data in one chunk: first in table order")
        << "Upgrade fwc: image.target.data, size 1 ...\nUpgrade fwc: image.target.os, size 1 ...\n" << unchanged << 48;
    QTest::newRow("success") << "Burn /tmp/fw.img successfully!\n" << 0 << 0;
    QTest::newRow("success in capitals") << "BURN /tmp/fw.img SUCCESSFULLY!\n" << 0 << 0;
    QTest::newRow("success in small letters") << "burn done, successfully!\n" << 0 << 0;
    QTest::newRow("success words in separate lines") << "Burn x\nall went successfully!\n" << 0 << 0;
    QTest::newRow("burn failed is no success") << "Burn /tmp/fw.img failed!, ret -1\n" << unchanged << 0;
    QTest::newRow("successfully without burn") << "Written successfully!\n" << unchanged << 0;
    QTest::newRow("success needs the exclamation mark") << "Burn /tmp/fw.img successfully\n" << unchanged << 0;
    QTest::newRow("success and a component") << "Upgrade fwc: image.target.rodata, size 1 ...\nBurn x successfully!\n"
                                             << 0 << 64;
    QTest::newRow("device not ready") << "[ERROR ]: morvast()286:   Open upg device failed.\n" << -3 << 0;
    QTest::newRow("device not ready in small letters") << "open upg device failed, h = 0x0\n" << -3 << 0;
    QTest::newRow("device not ready wins over success in one chunk")
        << "Burn x successfully!\nOpen upg device failed.\n" << -3 << 0;
    QTest::newRow("device not ready wins over a component")
        << "Upgrade fwc: image.target.spl, size 1 ...\nOpen upg device failed.\n" << -3 << 0;
    QTest::newRow("half a line is not the line") << "Upgrade fwc: image.target.r" << unchanged << 0;
}

void ToolOutputTest::recognise()
{
    QFETCH(QString, chunk);
    QFETCH(int, runStatus);
    QFETCH(int, componentProgress);

    const ToolOutput::Verdict verdict = ToolOutput::recognise(chunk);
    QCOMPARE(verdict.runStatus.value_or(99), runStatus);
    QCOMPARE(verdict.componentProgress, componentProgress);
}

QTEST_GUILESS_MAIN(ToolOutputTest)
#include "tst_tooloutput.moc"
