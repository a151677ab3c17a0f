// The start-up driver step with real child processes: missing programs on this system, a
// catalog builder that works, a stale catalog, and pnputil's output in the log window.
#include "shell/backgroundwidget.h"
#include "shell/bringtoforeground.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

namespace {

void writeScript(const QString &path, const QByteArray &body)
{
    // Prepends a sh shebang and makes the file owner-executable so it can be started as a program.
    // A QVERIFY failure here returns only from this helper, so the calling test records the
    // failure but keeps running.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n" + body);
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

} // namespace

class TestDriverStep : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void constructionOnThisSystem();
    void steps_data();
    void steps();

private:
    QStringList logWindowLines() const
    {
        // Empty lines are dropped, so blank separators in the window never reach a comparison.
        return window->textWindow->textEdit->toPlainText().split('\n', Qt::SkipEmptyParts);
    }

    // init makes this folder the current directory, so the UPDLog.txt that
    // constructionOnThisSystem reads is the one written during the test.
    QTemporaryDir workDir;
    std::unique_ptr<BackgroundWidget> backdrop;
    bringToForeground *window = nullptr;
    // PATH is saved in init and restored in cleanup, because steps prepends its own script folder
    // to it.
    QByteArray savedPath;
};

void TestDriverStep::init()
{
    QVERIFY(QDir::setCurrent(workDir.path()));
    savedPath = qgetenv("PATH");
    backdrop = std::make_unique<BackgroundWidget>();
    window = new bringToForeground(backdrop.get(), false, false, QString());
    // Stopping the connect timer keeps its timeouts out of the test while the window's lines are
    // read.
    window->checkConnectTimer->stop();
}

void TestDriverStep::cleanup()
{
    qputenv("PATH", savedPath);
    backdrop.reset();
}

void TestDriverStep::constructionOnThisSystem()
{
    // Neither program exists here: the log window starts with the step's own lines.
    const QStringList expected{"Check Driver Running State...", "Try Create Cat And Inf...",
                               "Try Create Cat And Inf Faild!", "Try Install Inf...",
                               "driver libusbK Is Not Running!", "Try To Start Driver..."};
    // Only the first six lines are compared, so any lines added after the step do not fail the
    // check.
    QCOMPARE(logWindowLines().mid(0, expected.size()), expected);
    QFile log(QStringLiteral("UPDLog.txt"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString file = QString::fromUtf8(log.readAll());
    // Logged lines reach the file, appended ones only the window.
    QVERIFY(file.contains(QStringLiteral("] Try Create Cat And Inf Faild!\n")));
    QVERIFY(!file.contains(QStringLiteral("Check Driver Running State")));
}

void TestDriverStep::steps_data()
{
    QTest::addColumn<QByteArray>("dpscat");  // script body, empty: no program
    QTest::addColumn<QByteArray>("pnputil"); // script body, empty: no program
    QTest::addColumn<bool>("staleCatalog");
    QTest::addColumn<QStringList>("expected");
    const QString head = QStringLiteral("Check Driver Running State...|Try Create Cat And Inf...");
    QTest::newRow("nothing there, stale catalog deleted")
        << QByteArray() << QByteArray() << true
        << (head + "|Try Create Cat And Inf Faild!|Try Install Inf...|driver libusbK Is Not Running!|Try To Start Driver...")
               .split('|');
    // The fake builder creates the catalog only when its first argument is /PATH, and it puts the
    // catalog in the folder given as its second argument, so this row also checks the arguments
    // the step passes.
    QTest::newRow("catalog built")
        << QByteArray("[ \"$1\" = /PATH ] && touch \"$2/Quenlor_SoC.cat\"\n") << QByteArray() << false
        << (head + "|Try Create Cat And Inf Success|Try Install Inf...|driver libusbK Is Not Running!|Try To Start Driver...")
               .split('|');
    // The builder exits 0 but writes nothing, and the stale catalog is gone afterwards, so the
    // step removes an old catalog first and judges success by the file alone.
    QTest::newRow("builder runs but makes no catalog")
        << QByteArray("exit 0\n") << QByteArray() << true
        << (head + "|Try Create Cat And Inf Faild!|Try Install Inf...|driver libusbK Is Not Running!|Try To Start Driver...")
               .split('|');
    // The fake pnputil's standard output lines appear as they are and its error line appears
    // prefixed "ERR: ", between the install line and the driver lines.
    QTest::newRow("pnputil output")
        << QByteArray() << QByteArray("echo \"added $1 $2 $(basename $3)\"; echo oops >&2; sleep 0.2\n") << false
        << (head + "|Try Create Cat And Inf Faild!|Try Install Inf...|added -i -a Quenlor_SoC.inf|ERR: oops"
                   "|driver libusbK Is Not Running!|Try To Start Driver...")
               .split('|');
}

void TestDriverStep::steps()
{
    QFETCH(QByteArray, dpscat);
    QFETCH(QByteArray, pnputil);
    QFETCH(bool, staleCatalog);
    QTemporaryDir programDir;
    QTemporaryDir binDir;
    if (!dpscat.isEmpty())
        writeScript(programDir.filePath(QStringLiteral("dpscat.exe")), dpscat);
    if (!pnputil.isEmpty())
        writeScript(binDir.filePath(QStringLiteral("pnputil")), pnputil);
    // Putting binDir first means a fake pnputil is found ahead of any other on PATH, using the ':'
    // separator.
    qputenv("PATH", binDir.path().toLocal8Bit() + ':' + savedPath);
    const QString catalog = programDir.filePath(QStringLiteral("Quenlor_SoC.cat"));
    if (staleCatalog) {
        QFile stale(catalog);
        QVERIFY(stale.open(QIODevice::WriteOnly));
    }

    // Pending events run and the window is cleared before the step, so lines left from
    // construction stay out of the comparison.
    QCoreApplication::processEvents();
    window->textWindow->textEdit->clear();
    window->InitCheckDeviceAndInstallDevice(programDir.path());
    QStringList lines = logWindowLines();
    for (QString &line : lines)
        line = line.trimmed();
    QTEST(lines, "expected");
    // Afterwards the catalog exists only when a builder that touches it ran; in every other row,
    // stale or not, it is absent.
    QCOMPARE(QFile::exists(catalog), !dpscat.isEmpty() && dpscat.contains("touch"));
}

QTEST_MAIN(TestDriverStep)
#include "tst_driverstep.moc"
