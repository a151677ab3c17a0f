// The privilege step: the askpass script's text and the refusals of its writer, and how a
// command is wrapped into sudo -A.
#include "upgrade/privilegestep.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Returns the marker "(unreadable)" when the file can't be opened, so a missing file fails the
// comparisons with a readable value instead of matching empty content.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// Creates or truncates the file, then sets its mode; a failed check returns from this helper only,
// and the calling test goes on but is already marked failed.
void writeFile(const QString &path, const QByteArray &content, QFile::Permissions permissions)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), content.size());
    file.close();
    QVERIFY(file.setPermissions(permissions));
}

// lstat reports a symbolic link's own mode, not its target's; the mask keeps the permission,
// setuid, setgid and sticky bits, and a path that can't be examined gives 0, which never equals
// the expected 0700.
mode_t modeOf(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

} // namespace

class PrivilegeStepTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void scriptIsTheFiveLines();
    void scriptWrittenPrivately_data();
    void scriptWrittenPrivately();
    void scriptRefused_data();
    void scriptRefused();
    void wrappedIntoSudo();
    void withoutAskpassRunsUnwrapped();

private:
    // One temporary folder is shared by every slot; scriptWrittenPrivately removes its file before
    // each row, so no row sees the script of the row before.
    QTemporaryDir dir;
};

// A skip here skips every slot of the class, not only this one.
void PrivilegeStepTest::initTestCase()
{
    // A planted script is given to another user.
    if (::geteuid() != 0)
        QSKIP(VELMAR_NEEDS_ROOT "gives a file to another user");
}

void PrivilegeStepTest::scriptIsTheFiveLines()
{
    const QByteArray script = PrivilegeStep::askpassScript();
    // The five lines measure 20, 6, 119, 34 and 7 bytes; with a newline after each, that is 186 +
    // 5 = 191.
    QCOMPARE(script.size(), 191);
    const QList<QByteArray> lines = script.split('\n');
    // Splitting on the newlines gives six pieces with an empty last one only if the script ends
    // with a newline and has no other line breaks.
    QCOMPARE(lines.size(), 6);
    QCOMPARE(lines[0], QByteArray("#!/usr/bin/osascript"));
    QCOMPARE(lines[1], QByteArray("on run"));
    QCOMPARE(lines[2], QByteArray("    display dialog \"Enter administrator password:\" default answer \"\" with hidden "
                                  "answer buttons {\"OK\"} default button 1"));
    QCOMPARE(lines[3], QByteArray("    return text returned of result"));
    QCOMPARE(lines[4], QByteArray("end run"));
    QCOMPARE(lines[5], QByteArray());
}

void PrivilegeStepTest::scriptWrittenPrivately_data()
{
    QTest::addColumn<QByteArray>("leftOver"); // empty: no file yet
    QTest::addColumn<int>("leftOverMode");

    QTest::newRow("new file") << QByteArray() << 0;
    // The 400-byte left-over is longer than the 191-byte script, so the exact content match shows
    // the writer truncated it and didn't just overwrite its start.
    QTest::newRow("longer file of an earlier run") << QByteArray(400, 'x') << 0644;
    QTest::newRow("file others could write") << QByteArray("echo planted") << 0666;
    // Every row expects the same 0700 result, so the writer must set the mode whatever mode it
    // found, even none at all.
    QTest::newRow("file without rights") << QByteArray("old") << 0000;
}

void PrivilegeStepTest::scriptWrittenPrivately()
{
    QFETCH(QByteArray, leftOver);
    QFETCH(int, leftOverMode);

    const QString path = dir.filePath(QStringLiteral("qt_askpass.scpt"));
    QFile::remove(path);
    if (!leftOver.isEmpty()) {
        writeFile(path, leftOver, QFile::ReadOwner | QFile::WriteOwner);
        // The file is first written with owner-only rights, then chmod gives it the row's exact
        // octal mode.
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(leftOverMode)), 0);
    }
    QVERIFY(PrivilegeStep::writeAskpassScript(path));
    QCOMPARE(contentOf(path), PrivilegeStep::askpassScript());
    QCOMPARE(modeOf(path), mode_t(0700));
}

void PrivilegeStepTest::scriptRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("symbolic link to a file of ours") << "symlink";
    QTest::newRow("dangling symbolic link") << "dangling";
    QTest::newRow("second name of another file") << "hardlink";
    QTest::newRow("FIFO nobody reads") << "fifo";
    QTest::newRow("FIFO someone reads") << "fifo-read";
    QTest::newRow("folder") << "folder";
    QTest::newRow("file of another user") << "foreign";
    QTest::newRow("in a folder everyone may write, not sticky") << "open-folder";
}

void PrivilegeStepTest::scriptRefused()
{
    QFETCH(QString, kind);

    // Each row gets its own folder, so one row's traps never reach another and all of them are
    // deleted with the folder.
    QTemporaryDir place;
    QString folder = place.path();
    if (kind == QLatin1String("open-folder")) {
        folder = place.filePath(QStringLiteral("open"));
        QVERIFY(QDir().mkdir(folder));
        // A folder made with mkdir has no sticky bit, so after chmod 0777 any user may rename or
        // replace the entries in it.
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    }
    const QString path = QDir(folder).filePath(QStringLiteral("qt_askpass.scpt"));
    // victim lies outside the script's name; its content changes only if the writer follows a link
    // or writes through a second name.
    const QString victim = place.filePath(QStringLiteral("victim"));
    const QByteArray victimContent("keep me");
    writeFile(victim, victimContent, QFile::ReadOwner | QFile::WriteOwner);
    const QByteArray encoded = QFile::encodeName(path);
    QProcess reader;

    if (kind == QLatin1String("symlink")) {
        QVERIFY(QFile::link(victim, path));
    } else if (kind == QLatin1String("dangling")) {
        QVERIFY(QFile::link(place.filePath(QStringLiteral("created-through-link")), path));
    } else if (kind == QLatin1String("hardlink")) {
        // A hard link makes path a second name of victim's inode, so writing to path would rewrite
        // victim.
        QCOMPARE(::link(QFile::encodeName(victim).constData(), encoded.constData()), 0);
    } else if (kind.startsWith(QLatin1String("fifo"))) {
        // With nobody reading, opening a FIFO for writing blocks, so this row also shows the
        // writer returns instead of hanging; fifo-read keeps cat reading, so such an open would
        // succeed.
        QCOMPARE(::mkfifo(encoded.constData(), 0600), 0);
        if (kind == QLatin1String("fifo-read")) {
            reader.start(QStringLiteral("cat"), {path});
            QVERIFY(reader.waitForStarted());
        }
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkdir(path));
    } else if (kind == QLatin1String("foreign")) {
        writeFile(path, "planted", QFile::ReadOwner | QFile::WriteOwner);
        QCOMPARE(::chmod(encoded.constData(), 0666), 0);
        QCOMPARE(::chown(encoded.constData(), 65534, 65534), 0); // nobody
    } else if (kind == QLatin1String("open-folder")) {
        writeFile(path, "planted", QFile::ReadOwner | QFile::WriteOwner);
    }

    // Every kind must be refused, and the checks that follow show nothing outside was written:
    // victim keeps its content and nothing appears at the dangling link's target.
    QVERIFY(!PrivilegeStep::writeAskpassScript(path));
    QCOMPARE(contentOf(victim), victimContent);
    QVERIFY(!QFile::exists(place.filePath(QStringLiteral("created-through-link"))));
    if (kind == QLatin1String("foreign") || kind == QLatin1String("open-folder"))
        QCOMPARE(contentOf(path), QByteArray("planted"));
    // cat may still be blocked opening the FIFO when the writer never opened it, so it is killed
    // and reaped here.
    if (reader.state() != QProcess::NotRunning) {
        reader.kill();
        reader.waitForFinished();
    }
}

void PrivilegeStepTest::wrappedIntoSudo()
{
    // wrapInSudo looks the askpass up by its program name inside the folder it is given; an
    // owner-executable shell script is enough to be found.
    const QString askpass = dir.filePath(QString::fromLatin1(PrivilegeStep::askpassProgramName));
    writeFile(askpass, "#!/bin/sh\n", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    const QStringList command{QStringLiteral("/opt/velmar/morvast"), QStringLiteral("image"),
                              QStringLiteral("/tmp/a b.img")};
    QString program = command[0];
    QStringList arguments = command.mid(1);
    QProcess process;
    PrivilegeStep::wrapInSudo(program, arguments, &process, command, dir.path());

    QCOMPARE(program, QStringLiteral("/usr/bin/sudo"));
    // sudo -A gets the original program as its first argument; "/tmp/a b.img" stays a single
    // argument because QProcess passes a list and no shell splits it.
    QCOMPARE(arguments, QStringList{QStringLiteral("-A")} + command);
    QCOMPARE(process.processEnvironment().value(QStringLiteral("SUDO_ASKPASS")), askpass);
    // PATH still matches the test's own, so the environment set on the process keeps the inherited
    // variables besides SUDO_ASKPASS.
    QCOMPARE(process.processEnvironment().value(QStringLiteral("PATH")), qEnvironmentVariable("PATH"));
}

void PrivilegeStepTest::withoutAskpassRunsUnwrapped()
{
    QTemporaryDir emptyFolder;
    const QStringList command{QStringLiteral("/opt/velmar/morvast"), QStringLiteral("shcmd"), QStringLiteral("reset")};
    QString program = command[0];
    QStringList arguments = command.mid(1);
    QProcess process;
    // The folder holds no askpass program, so the command must be left as it is.
    PrivilegeStep::wrapInSudo(program, arguments, &process, command, emptyFolder.path());

    QCOMPARE(program, command[0]);
    QCOMPARE(arguments, command.mid(1));
    // An empty processEnvironment means none was set, so the process inherits the test's
    // environment unchanged.
    QVERIFY(process.processEnvironment().isEmpty());
}

QTEST_GUILESS_MAIN(PrivilegeStepTest)
#include "tst_privilegestep.moc"
