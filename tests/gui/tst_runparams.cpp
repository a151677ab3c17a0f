/*
 * Tests parseRunParams on argument lists, and how the shell ends for each case when run in a child
 * process. The first list entry is the program name. The second picks a mode only on an exact,
 * case-sensitive match, and a device name is taken from the third only in the KorvaneUpDate mode.
 * The child cases start the shell_child helper beside the test binary, select its behaviour
 * through SHELL_CHILD_MODE, and compare what it prints on standard output.
 */
#include "shell/runparams.h"

#include <QMessageBox>
#include <QProcess>
#include <QProcessEnvironment>
#include <QtTest>

class TestRunParams : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void endingCasesInChild_data();
    void endingCasesInChild();
    void closingBackdropDuringWorkEndsAtOnce();

private:
    QProcess *startChild(const QByteArray &mode, const QStringList &arguments);
};

void TestRunParams::parse_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("kv031");
    QTest::addColumn<bool>("korvane");
    QTest::addColumn<QString>("device");
    QTest::addColumn<bool>("lacksDeviceName");

    // lacksDeviceName is true only for KorvaneUpDate with no third word or an empty one;
    // Kv031UpDate ignores the third word entirely.
    QTest::newRow("no argument") << QStringList{"Velmar"} << false << false << "" << false;
    QTest::newRow("Kv031 with an extra word")
        << QStringList{"Velmar", "Kv031UpDate", "Kv012"} << true << false << "" << false;
    QTest::newRow("Korvane alone") << QStringList{"Velmar", "KorvaneUpDate"} << false << true << "" << true;
    QTest::newRow("Korvane with empty word")
        << QStringList{"Velmar", "KorvaneUpDate", ""} << false << true << "" << true;
    QTest::newRow("Korvane with Kv012")
        << QStringList{"Velmar", "KorvaneUpDate", "Kv012", "more"} << false << true << "Kv012" << false;
    QTest::newRow("Korvane in other case")
        << QStringList{"Velmar", "korvaneupdate", "Kv012"} << false << false << "" << false;
    QTest::newRow("Kv031 in other case") << QStringList{"Velmar", "KV031UPDATE"} << false << false << "" << false;
    QTest::newRow("unknown word") << QStringList{"Velmar", "--help"} << false << false << "" << false;
    // The name passes through unchanged, including non-ASCII text and a space.
    QTest::newRow("model name not decoded away")
        << QStringList{"Velmar", "KorvaneUpDate", "型号 7"} << false << true << "型号 7" << false;
}

void TestRunParams::parse()
{
    QFETCH(QStringList, arguments);
    const RunParams params = parseRunParams(arguments);
    QTEST(params.isKv031Mode, "kv031");
    QTEST(params.isKorvaneMode, "korvane");
    QTEST(params.deviceName, "device");
    QTEST(params.lacksDeviceName(), "lacksDeviceName");
}

QProcess *TestRunParams::startChild(const QByteArray &mode, const QStringList &arguments)
{
    // Parented to the test object, so each child is deleted together with it and not at the end of
    // its own case.
    auto *child = new QProcess(this);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("SHELL_CHILD_MODE"), QString::fromLatin1(mode));
    // The offscreen platform lets the child build widgets without a display.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child->setProcessEnvironment(environment);
    child->setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/shell_child"));
    child->setArguments(arguments);
    child->start();
    return child;
}

void TestRunParams::endingCasesInChild_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expectedOutput");

    // The exact line the child prints for the error box: its title, its text, the icon as the
    // numeric value of Information, one button, and no parent.
    const QString errorBox = QStringLiteral("box title=[Error] text=[KorvaneDev isNull.!] icon=%1 buttons=1 "
                                            "parent=none\n")
                                 .arg(int(QMessageBox::Information));
    QTest::newRow("Korvane alone") << QStringList{"KorvaneUpDate"} << errorBox;
    QTest::newRow("Korvane with empty word") << QStringList{"KorvaneUpDate", ""} << errorBox;
    QTest::newRow("Korvane with Kv012")
        << QStringList{"KorvaneUpDate", "Kv012"} << QStringLiteral("params kv031=0 korvane=1 device=[Kv012]\n");
    QTest::newRow("Korvane with a UTF-8 name")
        << QStringList{"KorvaneUpDate", "型号7"} << QStringLiteral("params kv031=0 korvane=1 device=[型号7]\n");
    // Only the first word picks the mode, so KorvaneUpDate as the second word is ignored and no
    // device name is taken.
    QTest::newRow("Kv031 with extra word")
        << QStringList{"Kv031UpDate", "KorvaneUpDate"} << QStringLiteral("params kv031=1 korvane=0 device=[]\n");
}

// The error box ends the process with status 0 once the user closes it; other modes go on.
void TestRunParams::endingCasesInChild()
{
    QFETCH(QStringList, arguments);
    QProcess *child = startChild("runparams", arguments);
    // waitForFinished returns false after the timeout, so a child that never ends fails here
    // instead of hanging the run.
    QVERIFY2(child->waitForFinished(60000), "child did not end");
    QCOMPARE(child->exitStatus(), QProcess::NormalExit);
    QCOMPARE(child->exitCode(), 0);
    QTEST(QString::fromUtf8(child->readAllStandardOutput()), "expectedOutput");
}

void TestRunParams::closingBackdropDuringWorkEndsAtOnce()
{
    // In busyclose mode the child closes the backdrop while work is in progress; the process must
    // end normally with status 0 and print only the closing line.
    QProcess *child = startChild("busyclose", {});
    QVERIFY2(child->waitForFinished(60000), "closing the backdrop did not end the process");
    QCOMPARE(child->exitStatus(), QProcess::NormalExit);
    QCOMPARE(child->exitCode(), 0);
    QCOMPARE(QString::fromUtf8(child->readAllStandardOutput()), QStringLiteral("closing\n"));
}

QTEST_GUILESS_MAIN(TestRunParams)
#include "tst_runparams.moc"
