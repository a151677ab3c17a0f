/*
 * Checks the application log two ways: LogFile::formatRecord on its own, and the window's
 * sigAppendLog path. Each line emitted through sigAppendLog is appended with a "[yyyy-MM-dd
 * HH:mm:ss] " stamp to UPDLog.txt in the current working folder, and is shown unstamped in the log
 * text window. Each case runs in a fresh temporary working folder with a new window, whose
 * construction log lines are cleared and whose file is deleted first. Emissions from a worker
 * thread, a hidden window and a folder that cannot be written are covered too.
 */
#include "shell/backgroundwidget.h"
#include "shell/bringtoforeground.h"
#include "common/logfile.h"

#include <QCheckBox>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QThread>
#include <QtTest>

namespace {
// Reset by the case that counts, then compared against the number of lines emitted.
int openFailureWarnings = 0;

// Counts only warnings whose text matches exactly. Installed handlers do not forward, so any other
// message is dropped while this one is active.
void countOpenFailures(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtWarningMsg && message == QStringLiteral("无法打开文件进行写入"))
        ++openFailureWarnings;
}

// Reads UPDLog.txt relative to the current folder, and a missing file gives an empty list. The
// final newline would leave an empty last entry, which is removed: "a\nb\n" gives ["a", "b"].
QStringList logFileLines()
{
    QFile file(QStringLiteral("UPDLog.txt"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}
} // namespace

class TestAppLog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void formatRecord_data();
    void formatRecord();
    void recordInFile_data();
    void recordInFile();
    void keepsEarlierRuns();
    void workerLinesKeepTheirOrder();
    void hiddenWindowShowsEarlierLinesLater();
    void closingLogWindowUnchecksLog();
    void unwritableWorkingFolder();

private:
    QString windowText() const { return window->textWindow->textEdit->toPlainText(); }

    QString startDir;
    std::unique_ptr<QTemporaryDir> workDir;
    std::unique_ptr<BackgroundWidget> backdrop;
    bringToForeground *window = nullptr;
};

void TestAppLog::initTestCase()
{
    // cleanup switches back here before the temporary folder is deleted.
    startDir = QDir::currentPath();
}

void TestAppLog::init()
{
    workDir = std::make_unique<QTemporaryDir>();
    // Must come before the window is built, so the log file is created inside the temporary
    // folder.
    QVERIFY(QDir::setCurrent(workDir->path()));
    backdrop = std::make_unique<BackgroundWidget>();
    window = new bringToForeground(backdrop.get(), false, false, QString());
    backdrop->show();
    window->show();
    // The window logs its own construction (the IAP dialog); each case starts after it.
    QTRY_VERIFY(windowText().endsWith(QStringLiteral("create IAPUpDate Mode done.")));
    window->textWindow->textEdit->clear();
    // Verified rather than ignored, because construction has already written the file. Each case
    // then starts with no file.
    QVERIFY(QFile::remove(QStringLiteral("UPDLog.txt")));
}

void TestAppLog::cleanup()
{
    // The log window is deleted here on its own, apart from the backdrop.
    delete window->textWindow;
    backdrop.reset();
    QDir::setCurrent(startDir);
    workDir.reset();
}

void TestAppLog::formatRecord_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plain") << "Download Success" << "[2024-05-02 14:03:07] Download Success";
    // The %1 and %2 markers come through untouched, and an empty text still leaves the space after
    // the stamp.
    QTest::newRow("markers survive") << "part %1 of %2 done" << "[2024-05-02 14:03:07] part %1 of %2 done";
    QTest::newRow("chinese") << "删除 %1" << "[2024-05-02 14:03:07] 删除 %1";
    QTest::newRow("empty") << "" << "[2024-05-02 14:03:07] ";
}

void TestAppLog::formatRecord()
{
    QFETCH(QString, text);
    const QDateTime time(QDate(2024, 5, 2), QTime(14, 3, 7));
    QTEST(LogFile::formatRecord(time, text), "expected");
}

void TestAppLog::recordInFile_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("plain") << "Download Success";
    QTest::newRow("markers") << "value %1 and %2 stay";
    QTest::newRow("chinese") << "当前状态: 合并文件...";
}

void TestAppLog::recordInFile()
{
    QFETCH(QString, text);
    // Stamps have whole-second precision, so one second of slack keeps a truncated stamp inside
    // the range.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    emit window->sigAppendLog(window->textWindow, text);
    QTRY_COMPARE(logFileLines().size(), 1);
    const QDateTime after = QDateTime::currentDateTime();

    static const QRegularExpression record(QStringLiteral("^\\[(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)\\] (.*)$"),
                                           QRegularExpression::DotMatchesEverythingOption);
    const auto match = record.match(logFileLines().first());
    QVERIFY2(match.hasMatch(), qPrintable(logFileLines().first()));
    QCOMPARE(match.captured(2), text);
    const QDateTime stamp = QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    QVERIFY(stamp >= before && stamp <= after);
    // The window shows the text alone, without the stamp.
    QCOMPARE(windowText(), text);
}

void TestAppLog::keepsEarlierRuns()
{
    QFile earlier(QStringLiteral("UPDLog.txt"));
    QVERIFY(earlier.open(QIODevice::WriteOnly));
    // Written before the case's line, so the next append must keep this earlier line rather than
    // replace the file.
    earlier.write("[2020-01-01 00:00:00] from an earlier run\n");
    earlier.close();

    emit window->sigAppendLog(window->textWindow, QStringLiteral("this run"));
    QTRY_COMPARE(logFileLines().size(), 2);
    QCOMPARE(logFileLines().at(0), QStringLiteral("[2020-01-01 00:00:00] from an earlier run"));
    QVERIFY(logFileLines().at(1).endsWith(QStringLiteral("] this run")));
}

void TestAppLog::workerLinesKeepTheirOrder()
{
    QStringList sent;
    for (int i = 0; i < 200; ++i)
        sent << QStringLiteral("worker line %1").arg(i);

    // 200 lines from one non-GUI thread must arrive in the file and the window in the order sent.
    QThread *worker = QThread::create([this, &sent] {
        for (const QString &line : sent)
            emit window->sigAppendLog(window->textWindow, line);
    });
    worker->start();
    QVERIFY(worker->wait(30000));
    delete worker;

    QTRY_COMPARE(logFileLines().size(), sent.size());
    QStringList filed;
    for (const QString &line : logFileLines())
        filed << line.section(QStringLiteral("] "), 1);
    QCOMPARE(filed, sent);
    QCOMPARE(windowText().split('\n'), sent);
}

void TestAppLog::hiddenWindowShowsEarlierLinesLater()
{
    QVERIFY(window->textWindow->isHidden());
    emit window->sigAppendLog(window->textWindow, QStringLiteral("logged while hidden"));
    QTRY_COMPARE(logFileLines().size(), 1);
    // Logging to a hidden window keeps it hidden.
    QVERIFY(window->textWindow->isHidden());

    window->logCheckBox->setChecked(true);
    QVERIFY(window->textWindow->isVisible());
    // The window opens 490 pixels below windowGlobalPos.
    QCOMPARE(window->textWindow->pos(), QPoint(window->windowGlobalPos.x(), window->windowGlobalPos.y() + 490));
    QCOMPARE(windowText(), QStringLiteral("logged while hidden"));

    window->logCheckBox->setChecked(false);
    QVERIFY(window->textWindow->isHidden());
}

void TestAppLog::closingLogWindowUnchecksLog()
{
    emit window->sigAppendLog(window->textWindow, QStringLiteral("kept"));
    QTRY_COMPARE(windowText(), QStringLiteral("kept"));
    window->logCheckBox->setChecked(true);
    QVERIFY(window->textWindow->isVisible());

    QPointer<TextWindow> logWindow = window->textWindow;
    // close() returns false: the window refuses, hides, stays alive and unchecks the box, so
    // checking it again shows the same text.
    QVERIFY(!logWindow->close());
    QVERIFY(logWindow);
    QVERIFY(!window->logCheckBox->isChecked());
    QVERIFY(logWindow->isHidden());

    window->logCheckBox->setChecked(true);
    QVERIFY(logWindow->isVisible());
    QCOMPARE(windowText(), QStringLiteral("kept"));
}

// Even root cannot create a file in a folder that no longer exists.
void TestAppLog::unwritableWorkingFolder()
{
    QTemporaryDir gone;
    QVERIFY(QDir::setCurrent(gone.path()));
    // Deletes the current working folder, so opening UPDLog.txt fails whatever the permissions.
    QVERIFY(gone.remove());

    openFailureWarnings = 0;
    QtMessageHandler previous = qInstallMessageHandler(countOpenFailures);
    const QStringList lines{QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")};
    for (const QString &line : lines)
        emit window->sigAppendLog(window->textWindow, line);
    QTRY_COMPARE(windowText().split('\n'), lines);
    qInstallMessageHandler(previous);

    // One warning per emitted line, while the window still shows every line.
    QCOMPARE(openFailureWarnings, lines.size());
    QVERIFY(!QFile::exists(gone.path() + QStringLiteral("/UPDLog.txt")));
}

QTEST_MAIN(TestAppLog)
#include "tst_applog.moc"
