// Closing the window ends the child processes at once: the flashing tool under sudo (sudo
// passes the signal on) and the IAP programmer. The window runs in a child of its own
// (upgrade_child); this process becomes the reaper of what it leaves behind.
#include "processtree.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/prctl.h>
#include <unistd.h>

class ChildProcessesTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void closingEndsTheFlashingTool();
    void closingEndsTheProgrammer();

private:
    // Starts upgrade_child and waits until its output holds marker.
    bool startChild(QProcess &child, const QStringList &arguments, const QByteArray &marker);
    // Closes the window and checks that none of what ran below it is left.
    void closeAndExpectNothingLeft(QProcess &child, const QString &mustHaveRun);

    QTemporaryDir dir;
    QString programDir;
};

void ChildProcessesTest::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP(VELMAR_NEEDS_ROOT "runs the tool through sudo, which asks an ordinary user for a password");
    // Orphans come to this process, which can then see when they end.
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    programDir = QCoreApplication::applicationDirPath();
}

bool ChildProcessesTest::startChild(QProcess &child, const QStringList &arguments, const QByteArray &marker)
{
    child.setProgram(programDir + QStringLiteral("/upgrade_child"));
    child.setArguments(QStringList{QStringLiteral("-platform"), QStringLiteral("offscreen")} + arguments);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start();
    QByteArray output;
    QElapsedTimer waited;
    waited.start();
    while (!output.contains(marker) && waited.elapsed() < 60000 && child.state() != QProcess::NotRunning) {
        child.waitForReadyRead(200);
        output += child.readAllStandardOutput();
    }
    if (!output.contains(marker))
        qWarning("no \"%s\" in:\n%s", marker.constData(), output.constData());
    return output.contains(marker);
}

void ChildProcessesTest::closeAndExpectNothingLeft(QProcess &child, const QString &mustHaveRun)
{
    const QList<qint64> below = ProcessTree::descendants(child.processId());
    QStringList commands;
    for (qint64 pid : below)
        commands << ProcessTree::commandLine(pid);
    QVERIFY2(commands.join('\n').contains(mustHaveRun), qPrintable(commands.join('\n')));

    child.write("close\n");
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    QVERIFY(child.readAllStandardOutput().contains("closing"));

    // Left to themselves they would go on for many more seconds.
    for (qint64 pid : below)
        QTRY_VERIFY2_WITH_TIMEOUT(!ProcessTree::alive(pid), qPrintable(ProcessTree::commandLine(pid)), 8000);
}

void ChildProcessesTest::closingEndsTheFlashingTool()
{
    // A tool burning a large component prints nothing for a long time: only the signal that
    // sudo passes on can end it (a tool that writes dies of the broken pipe by itself).
    const QString tool = dir.filePath(QStringLiteral("burning-tool"));
    QFile script(tool);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\necho 'Upgrade fwc: image.target.os, size 300000 ...'\nexec sleep 120\n");
    script.close();
    QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    QProcess child;
    QVERIFY(startChild(child, {QStringLiteral("flash"), tool, dir.filePath(QStringLiteral("fw.img")), QStringLiteral("1:1")},
                       "progress 48"));
    closeAndExpectNothingLeft(child, QStringLiteral("sleep 120"));
}

void ChildProcessesTest::closingEndsTheProgrammer()
{
    const QString scenario = dir.filePath(QStringLiteral("hang.txt"));
    QFile file(scenario);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[Start]\nprint SetProgress: 10\nhang\n");
    file.close();
    qputenv("VEXLO_SCENARIO", QFile::encodeName(scenario));

    QProcess child;
    const QString programmer = programDir + QStringLiteral("/Vexlo.exe");
    QVERIFY(startChild(child, {QStringLiteral("iap"), programmer, dir.filePath(QStringLiteral("app.bin"))},
                       "progress 10"));
    closeAndExpectNothingLeft(child, programmer);
}

QTEST_GUILESS_MAIN(ChildProcessesTest)
#include "tst_childprocesses.moc"
