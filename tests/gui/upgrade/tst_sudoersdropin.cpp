// The tests' sudoers drop-ins: checked before sudo sees them, gone when the test is, those of
// killed tests removed by the next one, and the emulation's variables kept for the flashing
// tools of one program folder only, not for every command run through sudo.
#include "upgradetestsupport.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The tests write into sudo's folder of drop-ins directly, which is why every slot needs root.
const QString sudoers = QStringLiteral("/etc/sudoers.d");

QStringList ourDropIns()
{
    // Only names carrying this process's id are listed, so drop-ins of other test processes are
    // never counted; Hidden also lists names that start with a dot.
    return QDir(sudoers).entryList({QStringLiteral("velmar-test-%1x*").arg(QCoreApplication::applicationPid())},
                                   QDir::Files | QDir::Hidden);
}

// A script that prints a variable's value.
void writeScript(const QString &path)
{
    QFile script(path);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\necho \"LSAN_OPTIONS=$LSAN_OPTIONS\"\n");
    script.close();
    QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                  | QFile::ExeOther));
}

QByteArray throughSudo(const QString &program)
{
    QProcess sudo;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LSAN_OPTIONS"), QStringLiteral("kept-by-the-rule"));
    sudo.setProcessEnvironment(environment);
    // -n makes sudo fail at once instead of asking for a password, and the 30-second wait bounds a
    // hung sudo.
    sudo.start(QStringLiteral("/usr/bin/sudo"), {QStringLiteral("-n"), program});
    if (!sudo.waitForFinished(30000)) {
        sudo.kill();
        sudo.waitForFinished();
    }
    // The trimmed output is the script's one line, with nothing after "=" when sudo dropped the
    // variable; a failed sudo prints nothing, which matches neither expected line.
    return sudo.readAllStandardOutput().trimmed();
}

} // namespace

class SudoersDropInTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void inPlaceForItsLifeOnly();
    void refusedRulesLeaveNothing();
    void deadTestsDropInsGo();
    void emulationKeptForTheToolsOnly();
};

void SudoersDropInTest::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP(VELMAR_NEEDS_ROOT "writes sudo rules");
}

void SudoersDropInTest::inPlaceForItsLifeOnly()
{
    {
        // The inner block ends the drop-in's life before the last check, which expects its file
        // gone.
        UpgradeTest::SudoersDropIn rules("Defaults:nobody passwd_tries=1\n");
        QVERIFY(rules.installed());
        const QStringList names = ourDropIns();
        QCOMPARE(names.size(), 1);
        QVERIFY(!names.first().contains(QLatin1Char('.'))); // sudo reads it
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(sudoers + QLatin1Char('/') + names.first()).constData(), &st), 0);
        // 0440 and owner 0: readable by root and its group, writable by nobody.
        QCOMPARE(int(st.st_mode & 07777), 0440);
        QCOMPARE(int(st.st_uid), 0);
    }
    QCOMPARE(ourDropIns(), QStringList());
}

void SudoersDropInTest::refusedRulesLeaveNothing()
{
    // Holds both an unknown setting and a line that is no rule at all; installed() must be false
    // and no file may be left for sudo to read.
    UpgradeTest::SudoersDropIn rules("Defaults:nobody no_such_setting=1\nthis is no rule\n");
    QVERIFY(!rules.installed());
    QCOMPARE(ourDropIns(), QStringList());
}

void SudoersDropInTest::deadTestsDropInsGo()
{
    // Left by a test that was killed, and one of a test that still runs.
    QProcess ended;
    ended.start(QStringLiteral("true"));
    QVERIFY(ended.waitForStarted());
    // The id of a process that has already ended stands for a killed test; with pid 4242 its
    // drop-in would be velmar-test-4242x1.
    const qint64 endedPid = ended.processId();
    QVERIFY(ended.waitForFinished());
    QProcess running;
    running.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    QVERIFY(running.waitForStarted());
    const QString dead = sudoers + QStringLiteral("/velmar-test-%1x1").arg(endedPid);
    const QString alive = sudoers + QStringLiteral("/velmar-test-%1x1").arg(running.processId());
    // A name without the pid pattern belongs to no test and must be left alone.
    const QString other = sudoers + QStringLiteral("/velmar-test-notours");
    for (const QString &path : {dead, alive, other}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("Defaults:nobody passwd_tries=1\n");
        file.close();
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::ReadGroup));
    }
    // The guard kills sleep and removes all three files whether the checks below pass or fail.
    const auto cleanUp = qScopeGuard([&] {
        running.kill();
        running.waitForFinished();
        for (const QString &path : {dead, alive, other})
            QFile::remove(path);
    });

    // Installing a new drop-in is what sweeps: only the ended pid's file goes, while the running
    // pid's and the foreign-named one stay.
    UpgradeTest::SudoersDropIn rules("Defaults:nobody passwd_tries=1\n");
    QVERIFY(rules.installed());
    QVERIFY(!QFile::exists(dead));
    QVERIFY(QFile::exists(alive));
    QVERIFY(QFile::exists(other));
}

void SudoersDropInTest::emulationKeptForTheToolsOnly()
{
    QTemporaryDir programFolder;
    QTemporaryDir elsewhere;
    QVERIFY(programFolder.isValid() && elsewhere.isValid());
    // Three scripts in the program folder and one with a tool's name elsewhere; each prints what
    // it got in LSAN_OPTIONS.
    for (const QString &path : {programFolder.filePath(QStringLiteral("morvast")),
                                programFolder.filePath(QStringLiteral("morvastHid")),
                                programFolder.filePath(QStringLiteral("other-program")),
                                elsewhere.filePath(QStringLiteral("morvast"))})
        writeScript(path);
    // The window runs the tools through links in the test's own folder.
    const QString link = elsewhere.filePath(QStringLiteral("links"));
    QVERIFY(QDir().mkdir(link));
    QVERIFY(QFile::link(programFolder.filePath(QStringLiteral("morvast")), link + QStringLiteral("/morvast")));

    UpgradeTest::SudoersDropIn rules(UpgradeTest::keepEmulationRules(programFolder.path()));
    QVERIFY(rules.installed());
    const QByteArray kept("LSAN_OPTIONS=kept-by-the-rule");
    QCOMPARE(throughSudo(programFolder.filePath(QStringLiteral("morvast"))), kept);
    QCOMPARE(throughSudo(programFolder.filePath(QStringLiteral("morvastHid"))), kept);
    // The link lies outside the program folder, yet the variable is kept, so the rule matches the
    // file the link points to, not the path typed.
    QCOMPARE(throughSudo(link + QStringLiteral("/morvast")), kept);
    // The variable is dropped for another program in the same folder and for a tool's name in
    // another folder, so the rule needs both folder and name.
    QCOMPARE(throughSudo(programFolder.filePath(QStringLiteral("other-program"))), QByteArray("LSAN_OPTIONS="));
    QCOMPARE(throughSudo(elsewhere.filePath(QStringLiteral("morvast"))), QByteArray("LSAN_OPTIONS="));
}

QTEST_GUILESS_MAIN(SudoersDropInTest)
#include "tst_sudoersdropin.moc"
