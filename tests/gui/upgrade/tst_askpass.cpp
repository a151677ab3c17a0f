// sudo really asks our askpass program: a test user whose sudo rule for the tool needs a
// password runs the runner (upgrade_child) on a virtual X display; the password dialog is
// answered, answered wrongly, cancelled or left open while the window closes, with xdotool as
// the user's hands.
#include "processtree.h"
#include "upgradetestsupport.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <unistd.h>

using UpgradeTest::EmulatedUpgradeDevice;

// The runner logs the tool side's error output chunk by chunk as it arrives, so a line of it
// may sit anywhere in a logged chunk: it counts when the entry holding it is an error message.
static bool errorLogCarries(const QByteArray &output, const QByteArray &line)
{
    const qsizetype at = output.indexOf(line);
    if (at < 0)
        return false;
    const qsizetype newline = output.lastIndexOf("\nlog: ", at);
    const qsizetype entry = newline < 0 ? 0 : newline + 1;
    return output.mid(entry).startsWith("log: !!!ERRORMESSAGE!!!: ");
}

class AskpassTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void passwordDialog_data();
    void passwordDialog();

private:
    // Types the password ("answer"), a wrong one ("wrong") or cancels ("cancel") in the dialog.
    void answer(const QByteArray &dialog, const QString &what);
    // Starts the runner as the test user and waits for the password dialog; its window id.
    QByteArray startAndWaitForDialog(QProcess &runner);
    QByteArray xdotool(const QStringList &arguments);
    // The dynamic loader drops LD_PRELOAD on the way through setuid sudo, so the tool gets the
    // emulation's variables from a file the sudo rule names.
    void passEmulationThroughSudo();

    QTemporaryDir dir;
    QTemporaryDir programFolder{QStringLiteral("/tmp/velmar-program-XXXXXX")};
    QTemporaryDir userFolder{QStringLiteral("/tmp/velmar-user-XXXXXX")}; // the user's image
    QString image;
    QString tool;
    UpgradeTest::VirtualDisplay screen;
    QString display;
    std::unique_ptr<UpgradeTest::TestUser> user;
    std::unique_ptr<UpgradeTest::SudoersDropIn> rules;
};

void AskpassTest::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP(VELMAR_NEEDS_ROOT "makes a user and a sudo rule");
    for (const char *program : {"Xvfb", "xdotool", "useradd"})
        if (!UpgradeTest::systemProgram(QString::fromLatin1(program)).startsWith(QLatin1Char('/')))
            QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QString::fromLatin1(program))));

    // The user runs Velmar's pieces from a program folder of their own, which the user may run
    // but not change: the build tree may be closed to other users.
    QVERIFY(programFolder.isValid());
    const QFile::Permissions runnable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
        | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    QVERIFY(QFile::setPermissions(programFolder.path(), runnable));
    for (const char *program : {"upgrade_child", "VelmarAskpass", "morvast"}) {
        const QString built = QFileInfo(QCoreApplication::applicationDirPath() + QLatin1Char('/')
                                        + QLatin1String(program))
                                  .canonicalFilePath();
        const QString copy = programFolder.filePath(QLatin1String(program));
        QVERIFY(QFile::copy(built, copy));
        QVERIFY(QFile::setPermissions(copy, runnable));
    }
    tool = programFolder.filePath(QStringLiteral("morvast"));

    user = std::make_unique<UpgradeTest::TestUser>();
    QVERIFY(user->created());
    // The tool reads the image with the rights of the user who ran sudo: it is the user's own.
    QVERIFY(userFolder.isValid());
    image = userFolder.filePath(QStringLiteral("fw.img"));
    QVERIFY(UpgradeTest::writeImage(image, testsupport::full_image()));
    for (const QString &path : {userFolder.path(), image})
        QVERIFY(::chown(QFile::encodeName(path).constData(), uid_t(user->uid), gid_t(user->gid)) == 0);
    // A password every time, for exactly the tool; a wrong one may be given again once. The
    // user is the test's own and may run nothing else through sudo, so its defaults reach no
    // other command.
    rules = std::make_unique<UpgradeTest::SudoersDropIn>(
        QStringLiteral("Defaults:%1 timestamp_timeout=0, passwd_tries=2, env_file=\"%2\"\n%1 ALL=(root) %3\n")
            .arg(user->name, dir.filePath(QStringLiteral("sudo-environment")), tool)
            .toUtf8());
    QVERIFY(rules->installed());

    display = screen.start(800, 600);
    QVERIFY(!display.isEmpty());
}

void AskpassTest::cleanupTestCase()
{
    rules.reset();
    // Whatever a failed case left running as the user would keep the account from going.
    if (user && user->created())
        for (qint64 pid : ProcessTree::ofUser(user->uid))
            ::kill(pid_t(pid), SIGKILL);
    user.reset();
}

QByteArray AskpassTest::xdotool(const QStringList &arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral("xdotool"), arguments);
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
    }
    return process.exitCode() == 0 ? process.readAllStandardOutput().trimmed() : QByteArray();
}

void AskpassTest::passEmulationThroughSudo()
{
    QFile file(dir.filePath(QStringLiteral("sudo-environment")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    for (const char *name : {"LD_PRELOAD", "UMOCKDEV_DIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (qEnvironmentVariableIsSet(name))
            file.write(QByteArray(name) + '=' + qgetenv(name) + '\n');
}

QByteArray AskpassTest::startAndWaitForDialog(QProcess &runner)
{
    passEmulationThroughSudo();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_QPA_PLATFORM")); // the dialog must show on the display
    environment.insert(QStringLiteral("DISPLAY"), display);
    // The runner keeps its state for the password dialog in the user's temporary folder.
    environment.insert(QStringLiteral("TMPDIR"), userFolder.path());
    runner.setProcessEnvironment(environment);
    runner.setWorkingDirectory(QStringLiteral("/"));
    user->runAs(runner);
    runner.start(programFolder.filePath(QStringLiteral("upgrade_child")),
                 {QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("flash"), tool, image,
                  QString::fromStdString(devsim::usb_place_text(devsim::UsbPlace()))});
    if (!runner.waitForStarted())
        return QByteArray();
    return xdotool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                    QStringLiteral("--class"), QStringLiteral("VelmarAskpass")});
}

void AskpassTest::passwordDialog_data()
{
    QTest::addColumn<QString>("user"); // what the user does with the dialog
    QTest::addColumn<QByteArray>("result"); // the runner's, none when the window was closed
    QTest::addColumn<QByteArray>("status"); // the window's status key afterwards

    QTest::newRow("answered") << "answer" << QByteArray("\nresult 0\n")
                              << QByteArray("Current Status: Upgrade Successful");
    QTest::newRow("answered wrongly, then rightly") << "wrong, answer" << QByteArray("\nresult 0\n")
                                                    << QByteArray("Current Status: Upgrade Successful");
    QTest::newRow("answered wrongly twice") << "wrong, wrong" << QByteArray("\nresult 1\n")
                                            << QByteArray("Current Status: Upgrade Failed - Wrong Password");
    QTest::newRow("cancelled") << "cancel" << QByteArray("\nresult 1\n")
                               << QByteArray("Current Status: Upgrade Failed - No Password Given");
    QTest::newRow("answered wrongly, then cancelled") << "wrong, cancel" << QByteArray("\nresult 1\n")
                                                      << QByteArray("Current Status: Upgrade Failed - No Password Given");
    QTest::newRow("window closed during the prompt") << "close" << QByteArray() << QByteArray();
}

void AskpassTest::answer(const QByteArray &dialog, const QString &what)
{
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::fromLatin1(dialog)});
    if (what != QLatin1String("cancel"))
        xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
                 what == QLatin1String("answer") ? user->password : QStringLiteral("not-") + user->password});
    xdotool({QStringLiteral("key"), what == QLatin1String("cancel") ? QStringLiteral("Escape") : QStringLiteral("Return")});
}

void AskpassTest::passwordDialog()
{
    QFETCH(QString, user);
    QFETCH(QByteArray, result);
    QFETCH(QByteArray, status);

    EmulatedUpgradeDevice device;
    device.plug();
    QProcess runner;
    const QByteArray dialog = startAndWaitForDialog(runner);
    QVERIFY(!dialog.isEmpty());
    // The first dialog of a run asks plainly.
    const QByteArray firstTitle = xdotool({QStringLiteral("getwindowname"), QString::fromLatin1(dialog)});
    QCOMPARE(firstTitle, QByteArray("Velmar"));

    const QStringList steps = user.split(QStringLiteral(", "));
    if (user == QLatin1String("close")) {
        QVERIFY(!ProcessTree::ofUser(this->user->uid).isEmpty());
        runner.write("close\n");
    } else {
        answer(dialog, steps.first());
        if (steps.size() > 1) {
            // sudo asks again after the wrong password, and the dialog says why.
            const QByteArray retry = xdotool({QStringLiteral("search"), QStringLiteral("--sync"),
                                              QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                              QStringLiteral("Sorry, try again")});
            QVERIFY(!retry.isEmpty());
            answer(retry, steps.last());
        }
    }
    QVERIFY(runner.waitForFinished(90000));
    const QByteArray output = runner.readAllStandardOutput();
    QCOMPARE(runner.exitStatus(), QProcess::NormalExit);
    QCOMPARE(runner.exitCode(), 0);
    if (!result.isEmpty())
        QVERIFY2(output.contains(result), output.constData());
    if (!status.isEmpty())
        QVERIFY2(output.contains("\nstatus " + status + "\n"), output.constData());

    if (steps.last() == QLatin1String("answer")) {
        QVERIFY(output.contains("progress 100"));
        QVERIFY(UpgradeTest::deviceHolds(device.record(), testsupport::full_image()));
        return;
    }
    QVERIFY(!output.contains("progress"));
    QVERIFY(device.record().commands.empty());
    if (steps.last() == QLatin1String("cancel"))
        QVERIFY2(errorLogCarries(output, "sudo: no password was provided"), output.constData());
    if (user == QLatin1String("wrong, wrong"))
        QVERIFY2(errorLogCarries(output, "sudo: 2 incorrect password attempts"), output.constData());
    if (user == QLatin1String("close")) {
        QVERIFY2(output.contains("closing"), output.constData());
        // sudo holds the signal back while it waits for the password; the dialog goes by itself
        // once the window is gone, and sudo ends without running the tool.
        QTRY_VERIFY_WITH_TIMEOUT(ProcessTree::ofUser(this->user->uid).isEmpty(), 10000);
        QVERIFY(xdotool({QStringLiteral("search"), QStringLiteral("--class"), QStringLiteral("VelmarAskpass")}).isEmpty());
    }
}

QTEST_GUILESS_MAIN(AskpassTest)
#include "tst_askpass.moc"
