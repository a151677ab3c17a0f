// The flash tool runner end to end on the upgrade worker's path: the main window's members
// called on another thread run the real morvast through the real /usr/bin/sudo -A against
// the simulated upgrade device on an emulated USB bus in this process.
#include "shell/backgroundwidget.h"
#include "shell/bringtoforeground.h"
#include "upgrade/flashtoolrunner.h"
#include "upgrade/privilegestep.h"
#include "upgrade/tooloutput.h"
#include "upgradetestsupport.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <unistd.h>

#include <functional>
#include <thread>

using UpgradeTest::EmulatedUpgradeDevice;

namespace {

// The progress values the window may show, in the order a run reaches them; flash() requires the
// values it records to climb through this list.
const QList<int> progressTable{16, 32, 48, 64, 80, 100};

// Counts occurrences, not lines: a line holding text twice adds 2.
int count(const QStringList &lines, const QString &text)
{
    int n = 0;
    for (const QString &line : lines)
        n += int(line.count(text));
    return n;
}

// A stand-in for the tool, a shell script in folder; with no askpass program beside it the
// runner starts it without sudo.
QString writeStandInTool(const QTemporaryDir &folder, const QString &name, const QByteArray &body)
{
    // Empty when the script cannot be written or made runnable; the body follows a /bin/sh shebang
    // line.
    const QString tool = folder.filePath(name);
    QFile script(tool);
    if (!script.open(QIODevice::WriteOnly) || script.write("#!/bin/sh\n" + body) < 0
        || !script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return QString();
    return tool;
}

} // namespace

// Calls the window's flashing members on a worker thread while this thread receives the window's
// signals, collecting them in progress, picture and log for the cases to check.
class FlashToolRunnerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void flash_data();
    void flash();
    void echoedTextDecidesNothing_data();
    void echoedTextDecidesNothing();
    void noTargetDeviceNoRun();
    void deviceAppearingLateIsWaitedFor();
    void deviceThatNeverAppearsEndsAfterTenRuns();
    void missingToolIsRunOnce();
    void programThatDoesNotStart();
    void outputDecodedAcrossReads();
    void pictureRepaintedOnlyWhenItChanges();
    void resetSendsItsText();
    void runProcessMacWrapsIntoSudo();

private:
    // Runs work on a thread of its own while this thread handles the window's events.
    void onWorkerThread(const std::function<void()> &work);

    // Holds the shared image and the per-case image folders for the whole test run.
    QTemporaryDir dir;
    QString imagePath;
    std::unique_ptr<UpgradeTest::SudoersDropIn> keepEmulation;
    // Rebuilt by init for every case and data row; cleanup drops it and then forgets window, so no
    // state passes from one case to the next.
    std::unique_ptr<BackgroundWidget> backdrop;
    bringToForeground *window = nullptr;
    // Cleared in init, so each holds only what one case produced.
    QList<int> progress;
    QList<double> picture;
    QStringList log;
};

void FlashToolRunnerTest::initTestCase()
{
    // Without root, initTestCase skips, and QtTest then runs no case at all.
    if (::geteuid() != 0)
        QSKIP(VELMAR_NEEDS_ROOT "runs the tool through sudo, which asks an ordinary user for a password");
    QVERIFY(dir.isValid());
    imagePath = dir.filePath(QStringLiteral("fw.img"));
    QVERIFY(UpgradeTest::writeImage(imagePath, testsupport::full_image()));
    // Kept for the whole run; if it is not installed the failed initTestCase stops every case.
    keepEmulation = std::make_unique<UpgradeTest::SudoersDropIn>(
        UpgradeTest::keepEmulationRules(QCoreApplication::applicationDirPath()));
    QVERIFY(keepEmulation->installed());
}

void FlashToolRunnerTest::init()
{
    backdrop = std::make_unique<BackgroundWidget>();
    // The window the cases drive; it is built with backdrop as its first argument.
    window = new bringToForeground(backdrop.get(), false, false, QString());
    window->imagePath = imagePath;
    // The place the flashing tool is aimed at, that of the emulated device; noTargetDeviceNoRun
    // clears it to check the refusal.
    window->upgradeRun.target = UpgradeTest::placeOf(devsim::UsbPlace());
    // As during an upgrade, the device poll is off: it would find the emulated upgrade
    // device and log that between the runner's lines.
    window->onStartCheckDeviceQTimer(false);
    progress.clear();
    picture.clear();
    log.clear();
    // Recorded on this thread, in the order the window receives them.
    connect(window, &bringToForeground::sigSetprogressBarValue, this, [this](int value) { progress << value; });
    connect(window->flashTab, &WidgetTab1::sigSetPicJD, this, [this](double value) { picture << value; });
    connect(window, &bringToForeground::sigAppendLog, this, [this](TextWindow *, QString line) { log << line; });
}

void FlashToolRunnerTest::cleanup()
{
    backdrop.reset();
    window = nullptr;
}

// The work blocks for a whole tool run, so it cannot run on this thread, which must stay free to
// deliver the queued signals that fill progress, picture and log.
void FlashToolRunnerTest::onWorkerThread(const std::function<void()> &work)
{
    std::unique_ptr<QThread> worker(QThread::create(work));
    worker->start();
    // QTRY_VERIFY keeps the event loop turning while it waits, up to 100 seconds, so signals
    // arrive as the worker emits them.
    QTRY_VERIFY_WITH_TIMEOUT(worker->isFinished(), 100000);
    QCoreApplication::processEvents(); // the last queued signals
}

void FlashToolRunnerTest::flash_data()
{
    QTest::addColumn<QString>("writeType");
    QTest::addColumn<bool>("hidIdentity");
    QTest::addColumn<bool>("ready");
    QTest::addColumn<QString>("deviceName");
    QTest::addColumn<QString>("failingBurn"); // a component the device refuses to burn
    QTest::addColumn<bool>("flashed");

    // The gate: a row flashes when ready is true, or when the device named "USB" is written in USB
    // mode, as in the second row.
    QTest::newRow("USB write type") << "USB" << false << true << "Kv012" << "" << true;
    QTest::newRow("USB upgrade device present, no bootloader command") << "USB" << false << false << "USB" << "" << true;
    QTest::newRow("HID write type through morvastHid") << "HID" << true << true << "Kv012" << "" << true;
    QTest::newRow("burn failure reported by the device") << "USB" << false << true << "Kv012" << "image.target.os"
                                                          << false;
    QTest::newRow("USB without upgrade mode") << "USB" << false << false << "Kv012" << "" << false;
    // HID with ready false is refused even under the name "USB": gateClosed below is true for it.
    QTest::newRow("HID without upgrade mode, even as the USB device") << "HID" << true << false << "USB" << "" << false;
}

void FlashToolRunnerTest::flash()
{
    QFETCH(QString, writeType);
    QFETCH(bool, hidIdentity);
    QFETCH(bool, ready);
    QFETCH(QString, deviceName);
    QFETCH(QString, failingBurn);
    QFETCH(bool, flashed);

    devsim::DeviceConfig config;
    if (!failingBurn.isEmpty()) {
        // A nonzero burn result, for that one component only.
        config.faults.burn_result = 5;
        config.faults.burn_result_for = failingBurn.toStdString();
    }
    EmulatedUpgradeDevice device(config, hidIdentity ? devsim::UsbIdentity::hid : devsim::UsbIdentity::bulk);
    device.plug();
    window->upgradeRun.device.name = deviceName;

    bool burnOk = false;
    onWorkerThread([&] {
        if (writeType == QLatin1String("USB"))
            window->IsUsbWriteMode(burnOk, ready);
        else
            window->IsHidWriteMode(burnOk, ready);
    });
    const devsim::DeviceRecord record = device.record();

    // burnOk is set on the worker thread; onWorkerThread has joined it, so it is read here safely
    // in order.
    QCOMPARE(burnOk, flashed);
    if (flashed) {
        QVERIFY(UpgradeTest::deviceHolds(record, testsupport::full_image()));
        QVERIFY2(count(log, QStringLiteral("successfully!")) == 1, qPrintable(log.join('\n')));
        QCOMPARE(picture.last(), 100.0);
        QCOMPARE(window->flashTab->JD, 100.0);
        QVERIFY(progress.contains(100));
    } else {
        QVERIFY(!progress.contains(100));
        QVERIFY(!picture.contains(100.0));
    }
    // Steps of the table, in the order the tool writes them (a chunk may hold several lines).
    int last = -1;
    for (int value : std::as_const(progress)) {
        QVERIFY2(progressTable.indexOf(value) > progressTable.indexOf(last), qPrintable(QString::number(value)));
        last = value;
    }

    // Example: ready false, name "Kv012", USB gives true; ready false, name "USB", USB gives
    // false; ready false, name "USB", HID gives true again.
    const bool gateClosed = !ready && (deviceName != QLatin1String("USB") || writeType == QLatin1String("HID"));
    if (gateClosed) {
        // A single line and no device commands: the tool was never started.
        QCOMPARE(log, QStringList{QStringLiteral("try to bootloader err.")});
        QVERIFY(record.commands.empty());
    }
    if (!failingBurn.isEmpty()) {
        QVERIFY(log.join(QString()).contains(QStringLiteral("failed!, ret")));
        // Nothing was stored under the refused component's name.
        QVERIFY(record.flash.count(failingBurn.toStdString()) == 0);
    }
}

void FlashToolRunnerTest::echoedTextDecidesNothing_data()
{
    QTest::addColumn<QString>("folder");    // of the image, below the test's folder
    QTest::addColumn<QString>("component"); // the name the image gives its os component
    QTest::addColumn<bool>("burnFails");    // the device refuses to burn that component
    QTest::addColumn<bool>("flashed");

    // Each row plants text that the tool echoes back, in a component name or the image path, that
    // looks like the runner's success or device-not-ready lines; the verdict must still follow
    // what the device did.
    QTest::newRow("component named like the success line, its burn failing")
        << "plain" << "Burn it successfully!" << true << false;
    QTest::newRow("component name holding a line break and the device-not-ready line, its burn failing")
        << "plain" << "image.target.os\n[ERROR ]: x()1: Open upg device failed.\n" << true << false;
    QTest::newRow("image path holding the success words, its burn failing")
        << "Burn successfully!" << "image.target.os" << true << false;
    QTest::newRow("image path holding the device-not-ready words, a good flash")
        << "Open upg device failed" << "image.target.os" << false << true;
    // Five folders of 240 characters joined by '/' make 1204 characters, so the image path alone
    // is over 1000 bytes.
    QTest::newRow("image path over 1000 bytes, a good flash")
        << QStringList{QString(240, 'a'), QString(240, 'b'), QString(240, 'c'), QString(240, 'e'), QString(240, 'f')}
               .join('/')
        << "image.target.os" << false << true;
}

void FlashToolRunnerTest::echoedTextDecidesNothing()
{
    QFETCH(QString, folder);
    QFETCH(QString, component);
    QFETCH(bool, burnFails);
    QFETCH(bool, flashed);

    // Only the os component is renamed; the rest of the image stays as in full_image.
    std::vector<imgpack::Component> components = testsupport::full_image();
    for (imgpack::Component &c : components)
        if (c.name == "image.target.os")
            c.name = component.toStdString();
    // mkpath makes each nested folder of the row's path below the test's folder.
    QVERIFY(QDir(dir.path()).mkpath(folder));
    const QString image = dir.filePath(folder + QStringLiteral("/fw.img"));
    QVERIFY(UpgradeTest::writeImage(image, components));
    window->imagePath = image;

    devsim::DeviceConfig config;
    if (burnFails) {
        config.faults.burn_result = 5;
        config.faults.burn_result_for = component.toStdString();
    }
    EmulatedUpgradeDevice device(config);
    device.plug();
    window->upgradeRun.device.name = QStringLiteral("Kv012");
    bool burnOk = false;
    onWorkerThread([&] { window->IsUsbWriteMode(burnOk, true); });

    QCOMPARE(burnOk, flashed);
    // One run: the echoed path never makes a good flash look like a device not yet there.
    QCOMPARE(count(log, QStringLiteral("The Image file: ")), 1);
    QCOMPARE(UpgradeTest::deviceHolds(device.record(), components), flashed);
    QCOMPARE(progress.contains(100), flashed);
    // A failed burn must not leave the picture at 100.
    QCOMPARE(picture.last() == 100.0, flashed);
}

void FlashToolRunnerTest::noTargetDeviceNoRun()
{
    // Without the place of the device that was switched the tool would take whichever
    // upgrade device it finds first.
    EmulatedUpgradeDevice device;
    device.plug();
    // An empty Place: no bus and no ports.
    window->upgradeRun.target = UsbBus::Place();
    bool burnOk = false;
    onWorkerThread([&] { window->IsUsbWriteMode(burnOk, true); });
    int reset = 0;
    onWorkerThread([&] { reset = window->RunCmdReSet(window->toolPath, window->textWindow); });

    QVERIFY(!burnOk);
    QCOMPARE(reset, int(ToolOutput::NotStarted));
    // Two calls, two refusals, each logging the line once.
    QCOMPARE(count(log, QStringLiteral("No target device for the flashing tool: it is not run.")), 2);
    QVERIFY(device.record().commands.empty());
}

void FlashToolRunnerTest::deviceAppearingLateIsWaitedFor()
{
    EmulatedUpgradeDevice device;
    std::thread lateDevice([&device] {
        // 3.5 seconds after the start, while the runner is still retrying a device that is not
        // there.
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        device.plug();
    });
    bool burnOk = false;
    onWorkerThread([&] { window->IsUsbWriteMode(burnOk, true); });
    lateDevice.join();

    QVERIFY(burnOk);
    const int refused = count(log, QStringLiteral("Open upg device failed"));
    // At least one run found no device, and fewer than the ten after which
    // deviceThatNeverAppearsEndsAfterTenRuns gives up.
    QVERIFY2(refused >= 1 && refused <= 9, qPrintable(QString::number(refused)));
    QVERIFY(UpgradeTest::deviceHolds(device.record(), testsupport::full_image()));
}

void FlashToolRunnerTest::deviceThatNeverAppearsEndsAfterTenRuns()
{
    EmulatedUpgradeDevice device; // never plugged
    bool burnOk = false;
    onWorkerThread([&] { window->IsUsbWriteMode(burnOk, true); });

    QVERIFY(!burnOk);
    // Exactly ten runs, each refused once, before the run is given up.
    QCOMPARE(count(log, QStringLiteral("Open upg device failed")), 10);
    QVERIFY(!progress.contains(100));
}

// The program started is sudo, which itself starts and then reports the missing tool, so the
// result is NothingRecognised rather than NotStarted.
void FlashToolRunnerTest::missingToolIsRunOnce()
{
    window->toolPath = dir.filePath(QStringLiteral("no-such-morvast"));
    int result = 0;
    onWorkerThread([&] { result = window->RunProcess(window->toolPath, imagePath, window->textWindow); });
    // The complaint arrives on standard error, logged with the error prefix and holding the tool's
    // path.
    QCOMPARE(result, int(ToolOutput::NothingRecognised));
    QVERIFY2(count(log, QStringLiteral("!!!ERRORMESSAGE!!!: ")) >= 1, qPrintable(log.join('\n')));
    QVERIFY(log.join(QString()).contains(window->toolPath));

    log.clear();
    bool burnOk = false;
    onWorkerThread([&] { window->IsUsbWriteMode(burnOk, true); });
    QVERIFY(!burnOk);
    // Once: unlike a device that is not there yet, a missing tool is not run again.
    QCOMPARE(count(log, QStringLiteral("command not found")), 1);
}

// The empty temporary folder stands where the askpass program would be, so the tool is started
// directly.
void FlashToolRunnerTest::programThatDoesNotStart()
{
    // Without an askpass program the tool runs without sudo, and this one is not there.
    QTemporaryDir noAskpass;
    QStringList lines;
    FlashToolReport report;
    report.log = [&lines](const QString &line) { lines << line; };
    report.setProgress = [](int) {};
    report.setPicture = [](double) {};
    report.repaintPicture = [] {};
    const int result = FlashTool::runImage(dir.filePath(QStringLiteral("no-such-morvast")),
                                           UpgradeTest::placeOf(devsim::UsbPlace()), imagePath, noAskpass.path(),
                                           report);
    // Nothing started, so nothing was read and no line was logged.
    QCOMPARE(result, int(ToolOutput::NotStarted));
    QVERIFY(lines.isEmpty());
}

void FlashToolRunnerTest::outputDecodedAcrossReads()
{
    // A stand-in for the tool writes its success line for an image path with Chinese
    // characters, and a line on standard error, each broken inside the character 固 (e5 9b ba)
    // with a pause between the two writes.
    QTemporaryDir noAskpass;
    // The first writes end inside the character: on standard output after its first two bytes, on
    // standard error after its first byte, so decoding each read on its own would give replacement
    // characters.
    const QString tool =
        writeStandInTool(noAskpass, QStringLiteral("split-tool"),
                         "printf '\\nBurn /tmp/\\345\\233'; printf 'sudo: \\345' >&2\n"
                         "sleep 0.3\n"
                         "printf '\\272\\344\\273\\266/fw.img successfully!\\n'; printf '\\233\\272\\344\\273\\266\\n' >&2\n");
    QVERIFY(!tool.isEmpty());

    QStringList lines;
    QList<int> steps;
    FlashToolReport report;
    report.log = [&lines](const QString &line) { lines << line; };
    report.setProgress = [&steps](int value) { steps << value; };
    report.setPicture = [](double) {};
    report.repaintPicture = [] {};
    const int result = FlashTool::runImage(tool, UpgradeTest::placeOf(devsim::UsbPlace()),
                                           QStringLiteral("/tmp/固件/fw.img"), noAskpass.path(), report);

    QCOMPARE(result, int(ToolOutput::Succeeded));
    // The script prints no component lines, so the success line is the only progress step.
    QCOMPARE(steps, QList<int>{100});
    QString output, errors;
    for (const QString &line : std::as_const(lines)) {
        QVERIFY2(!line.contains(QChar::ReplacementCharacter), qPrintable(line));
        // The error prefix is 20 characters, which mid(20) strips; each stream's pieces are joined
        // so a character split across reads is compared whole.
        if (line.startsWith(QStringLiteral("!!!ERRORMESSAGE!!!: ")))
            errors += line.mid(20);
        else
            output += line;
    }
    QCOMPARE(output, QStringLiteral("\nBurn /tmp/固件/fw.img successfully!\n"));
    // Standard error is decoded across reads just as standard output is.
    QCOMPARE(errors, QStringLiteral("sudo: 固件\n"));
}

void FlashToolRunnerTest::pictureRepaintedOnlyWhenItChanges()
{
    // A stand-in for the tool writes two component lines and its success line, with pauses
    // the wait loop ticks through.
    QTemporaryDir noAskpass;
    const QString tool = writeStandInTool(noAskpass, QStringLiteral("slow-tool"),
                                          "sleep 0.2; echo 'Upgrade fwc: image.target.spl, size 10 ...'\n"
                                          "sleep 0.2; echo 'Upgrade fwc: image.target.os, size 10 ...'\n"
                                          "sleep 0.2; echo \"Burn $4 successfully!\"\n");
    QVERIFY(!tool.isEmpty());

    QStringList events;
    FlashToolReport report;
    report.log = [](const QString &) {};
    report.setProgress = [](int) {};
    report.setPicture = [&events](double value) { events << QString::number(value); };
    report.repaintPicture = [&events] { events << QStringLiteral("repaint"); };
    const int result = FlashTool::runImage(tool, UpgradeTest::placeOf(devsim::UsbPlace()),
                                           QStringLiteral("/tmp/fw.img"), noAskpass.path(), report);
    // The pauses give the wait loop ticks with no new output; none of them adds a repaint.
    QCOMPARE(result, int(ToolOutput::Succeeded));
    // Each value is shown at once; an unchanged picture is never painted again.
    QCOMPARE(events, (QStringList{"0", "repaint", "16", "repaint", "48", "repaint", "100", "repaint"}));
}

// With the device plugged, the reset reaches it as a shell command.
void FlashToolRunnerTest::resetSendsItsText()
{
    EmulatedUpgradeDevice device;
    device.plug();
    int result = -9;
    onWorkerThread([&] { result = window->RunCmdReSet(window->toolPath, window->textWindow); });

    QCOMPARE(result, 0);
    QCOMPARE(log, (QStringList{QStringLiteral("try to RunCmdReset..."), QStringLiteral("RunCmdReset Done.")}));
    const devsim::DeviceRecord record = device.record();
    // One command only, byte for byte "reset " with the trailing blank.
    QCOMPARE(record.shell_commands.size(), size_t(1));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(record.shell_commands[0].data()),
                        int(record.shell_commands[0].size())),
             QByteArray("reset "));
}

// RunProcess_Mac rewrites program and arguments through its references; only the rewritten values
// and the environment are checked, with no device plugged.
void FlashToolRunnerTest::runProcessMacWrapsIntoSudo()
{
    QString program = window->toolPath;
    QStringList arguments{QStringLiteral("image"), imagePath};
    QProcess process;
    window->RunProcess_Mac(program, arguments, &process, QStringList{program} + arguments, window->textWindow);

    QCOMPARE(program, QStringLiteral("/usr/bin/sudo"));
    // The original program becomes sudo's first operand after -A, followed by its own arguments
    // unchanged.
    QCOMPARE(arguments, (QStringList{QStringLiteral("-A"), window->toolPath, QStringLiteral("image"), imagePath}));
    QCOMPARE(process.processEnvironment().value(QStringLiteral("SUDO_ASKPASS")),
             QCoreApplication::applicationDirPath() + QLatin1Char('/')
                 + QLatin1String(PrivilegeStep::askpassProgramName));
}

// QTEST_MAIN rather than the guiless form: the cases build widgets, which need a QApplication.
QTEST_MAIN(FlashToolRunnerTest)
#include "tst_flashtoolrunner.moc"
