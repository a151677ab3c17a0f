// What the GUI reads from one run of the flashing tool: its own whole lines, in whatever
// chunks they arrive, and its exit status.
#include "upgrade/tooloutput.h"

#include <QtTest>

namespace {

// The image path each reader in this file is built with; the success rows expect a Burn line to
// count only when it names exactly this path.
const QString image = QStringLiteral("/tmp/VelmarV3TmpPath/run-42/tmp/dev.img");
// The tool's success line for that image, with a line feed on each side, so it stands as a whole
// line of its own after any earlier output.
const QString successLine = QStringLiteral("\nBurn ") + image + QStringLiteral(" successfully!\n");
// The not-ready error line exactly as the tool prints it, padding and letter case included; the
// result rows also feed it lower-cased to show that only the exact line counts.
const QString notReadyLine = QStringLiteral("[ERROR ]: morvast()293:                           Open upg device failed.\n");

} // namespace

// Every test builds a fresh ToolOutput::RunReader, feeds it standard output through feed or
// standard error through feedError, then asks for the progress, the result or the sudo refusal; no
// reader carries over between rows.
class ToolOutputTest : public QObject
{
    Q_OBJECT

private slots:
    void progress_data();
    void progress();
    void result_data();
    void result();
    void linesSplitAcrossChunks();
    void printsAsIs_data();
    void printsAsIs();
    void sudoRefusal_data();
    void sudoRefusal();
};

// Each row is one chunk fed to a new reader, with the value feed is expected to return; spl, env,
// os, rodata and data give 16, 32, 48, 64 and 80, and 0 means no component line was recognised.
void ToolOutputTest::progress_data()
{
    QTest::addColumn<QString>("chunk");
    QTest::addColumn<int>("progress");

    QTest::newRow("nothing") << "Get hardware info ...\n" << 0;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("spl") << "\nUpgrade fwc: image.target.spl, size 3000 ...\n" << 16;
    QTest::newRow("env") << "\nUpgrade fwc: image.target.env, size 4096 ...\n" << 32;
    QTest::newRow("os") << "\nUpgrade fwc: image.target.os, size 300000 ...\n" << 48;
    QTest::newRow("rodata") << "\nUpgrade fwc: image.target.rodata, size 1 ...\n" << 64;
    QTest::newRow("data") << "\nUpgrade fwc: image.target.data, size 1 ...\n" << 80;
    // With two whole component lines in one chunk, feed returns the later line's value: 80 for
    // data, not 48 for os.
    QTest::newRow("two components in one chunk: the later one")
        << "Upgrade fwc: image.target.os, size 1 ...\nUpgrade fwc: image.target.data, size 1 ...\n" << 80;
    QTest::newRow("a component the table does not know") << "Upgrade fwc: image.target.boot, size 1 ...\n" << 0;
    // The rows from here expect 0: a component line counts only when its name matches a known one
    // exactly and the line ends in its line feed.
    QTest::newRow("a name that only begins like one")
        << "Upgrade fwc: image.target.spl.extra, size 1 ...\n" << 0;
    QTest::newRow("a name holding a whole component line")
        << "Upgrade fwc: x Upgrade fwc: image.target.data, size 1 ..., size 2 ...\n" << 0;
    QTest::newRow("half a line is not the line") << "Upgrade fwc: image.target.rodata, size 1 ..." << 0;
}

// QTEST compares the value feed returns for the whole chunk with the row's progress column.
void ToolOutputTest::progress()
{
    QFETCH(QString, chunk);
    ToolOutput::RunReader reader(image);
    QTEST(reader.feed(chunk), "progress");
}

// Each row gives the whole standard output, the exit code, whether the process exited normally,
// and the value RunReader::result should return.
void ToolOutputTest::result_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("normalExit");
    QTest::addColumn<int>("result");

    // Held as ints so the enum values fit the int result column.
    const int ok = ToolOutput::Succeeded, notReady = ToolOutput::DeviceNotReady, none = ToolOutput::NothingRecognised;
    const QString burnFailed = "[ERROR ]: image_do_upgrade()596:               Burn " + image + " failed!, ret -1\n";
    QTest::newRow("success") << "\nThe Image file: " + image + ", size 9\n" + successLine + "Used time: 1.0 sec\n" << 0
                             << true << ok;
    QTest::newRow("success line without line end") << successLine.chopped(1) << 0 << true << ok;
    // Succeeded needs three things: the success line for this exact image as a whole line, exit
    // code 0 and a normal exit; a nonzero exit or a killed tool gives NothingRecognised.
    QTest::newRow("success line, but the tool failed") << successLine << 1 << true << none;
    QTest::newRow("success line, but the tool was killed") << successLine << 0 << false << none;
    QTest::newRow("success line for another image") << "\nBurn /tmp/other.img successfully!\n" << 0 << true << none;
    QTest::newRow("success words in other letter case") << successLine.toUpper() << 0 << true << none;
    QTest::newRow("success words within a longer line") << "x" + successLine.mid(1) << 0 << true << none;
    // The success words sit inside a component line here, so they are not the tool's success line
    // and the run is not read as a success.
    QTest::newRow("a component name holding the success words")
        << "\nUpgrade fwc: Burn successfully!, size 1 ...\n" + burnFailed << 1 << true << none;
    QTest::newRow("a component name holding the whole success line")
        << "\nUpgrade fwc: " + successLine + ", size 1 ...\n" + burnFailed << 1 << true << none;
    QTest::newRow("exit status 0 without the success line") << "Used time: 1.0 sec\n" << 0 << true << none;
    QTest::newRow("device not ready") << notReadyLine << 1 << true << notReady;
    QTest::newRow("device not ready, small letters are not the tool's line") << notReadyLine.toLower() << 1 << true
                                                                                << none;
    // The not-ready words appear only inside the echoed image path, so they are not the tool's
    // error line: the good flash gives Succeeded and the failed one NothingRecognised.
    QTest::newRow("not ready words in the echoed image path of a good flash")
        << "\nThe Image file: /x/Open upg device failed./fw.img, size 9\n" + successLine << 0 << true << ok;
    QTest::newRow("not ready words in the echoed image path of a failed one")
        << "\nThe Image file: /x/Open upg device failed./fw.img, size 9\n" + burnFailed << 1 << true << none;
    // When the not-ready line and the success line both appear and the exit code is 0, the
    // expected result is Succeeded.
    QTest::newRow("not ready line, but the tool succeeded") << notReadyLine + successLine << 0 << true << ok;
    QTest::newRow("burn failure") << burnFailed << 1 << true << none;
    // Sudo's refusal on standard output gives NothingRecognised here; refusals are read from
    // standard error, through feedError and sudoRefusal.
    QTest::newRow("sudo refused") << "sudo: no password was provided\n" << 1 << true << none;
}

void ToolOutputTest::result()
{
    QFETCH(QString, output);
    QFETCH(int, exitCode);
    QFETCH(bool, normalExit);
    ToolOutput::RunReader reader(image);
    reader.feed(output);
    QTEST(reader.result(exitCode, normalExit), "result");
}

void ToolOutputTest::linesSplitAcrossChunks()
{
    // One character at a time: lines are what the tool wrote, not what one read returned.
    const QString output = "\nUpgrade fwc: image.target.os, size 300000 ...\n" + successLine;
    ToolOutput::RunReader reader(image);
    QList<int> steps;
    // Each call passes a single QChar; feed returns 0 until a line is complete, so only the
    // nonzero returns are kept.
    for (const QChar c : output)
        if (const int progress = reader.feed(QString(c)))
            steps << progress;
    // Exactly one step is expected: 48, when the line feed that ends the os line arrives; the
    // success line adds no step but still makes result(0, true) Succeeded.
    QCOMPARE(steps, QList<int>{48});
    QCOMPARE(reader.result(0, true), int(ToolOutput::Succeeded));
}

// Rows give a path, whether printsAsIs accepts it, and the form printable is expected to give it.
void ToolOutputTest::printsAsIs_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("asIs");
    QTest::addColumn<QString>("printed"); // as the tool prints it

    QTest::newRow("plain") << "/home/u/fw.img" << true << "/home/u/fw.img";
    QTest::newRow("Chinese, spaces and a backslash") << "/home/u/固件 新/a\\b.img" << true << "/home/u/固件 新/a\\b.img";
    // Control characters with a short C escape are expected as that escape; others below 0x80,
    // such as escape and delete, as \x with two hex digits.
    QTest::newRow("line feed") << "/x/a\nb.img" << false << "/x/a\\nb.img";
    QTest::newRow("carriage return") << "/x/a\rb.img" << false << "/x/a\\rb.img";
    QTest::newRow("tab") << "/x/a\tb.img" << false << "/x/a\\tb.img";
    QTest::newRow("escape") << "/x/\x1b[2J.img" << false << "/x/\\x1b[2J.img";
    QTest::newRow("delete") << "/x/\x7f.img" << false << "/x/\\x7f.img";
    QTest::newRow("next line, a C1 control") << QString("/x/a") + QChar(0x85) + "b.img" << false << "/x/a\\u0085b.img";
    QTest::newRow("line separator") << QString("/x/a") + QChar(0x2028) + "b.img" << false << "/x/a\\u2028b.img";
    QTest::newRow("paragraph separator") << QString("/x/a") + QChar(0x2029) + "b.img" << false << "/x/a\\u2029b.img";
    // A no-break space counts as ordinary text and is printed unchanged.
    QTest::newRow("no-break space is text") << QString("/x/a") + QChar(0xa0) + "b.img" << true
                                            << QString("/x/a") + QChar(0xa0) + "b.img";
}

void ToolOutputTest::printsAsIs()
{
    QFETCH(QString, path);
    // In every row the path is printed unchanged exactly where asIs is true.
    QTEST(ToolOutput::printsAsIs(path), "asIs");
    QTEST(ToolOutput::printable(path), "printed");
}

// Each row lists standard-error chunks fed in order, and the refusal expected once all of them are
// read.
void ToolOutputTest::sudoRefusal_data()
{
    QTest::addColumn<QStringList>("chunks"); // of standard error
    QTest::addColumn<int>("refusal");

    const int none = int(ToolOutput::SudoRefusal::none);
    const int noPassword = int(ToolOutput::SudoRefusal::noPassword);
    const int wrongPassword = int(ToolOutput::SudoRefusal::wrongPassword);
    QTest::newRow("nothing") << QStringList{} << none;
    QTest::newRow("cancelled") << QStringList{"sudo: no password was provided\n"} << noPassword;
    QTest::newRow("cancelled, the line in two reads") << QStringList{"sudo: no pass", "word was provided\n"}
                                                      << noPassword;
    // When sudo prints both the no-password line and a count of wrong attempts, noPassword is
    // expected.
    QTest::newRow("cancelled after a wrong one: sudo counts the wrong one last")
        << QStringList{"Sorry, try again.\n", "sudo: no password was provided\nsudo: 1 incorrect password attempt\n"}
        << noPassword;
    QTest::newRow("one wrong password") << QStringList{"sudo: 1 incorrect password attempt\n"} << wrongPassword;
    QTest::newRow("three wrong passwords")
        << QStringList{"Sorry, try again.\nSorry, try again.\nsudo: 3 incorrect password attempts\n"} << wrongPassword;
    // A "Sorry, try again." line alone is not a refusal; the row stands for a later right
    // password.
    QTest::newRow("a wrong one, then the right one") << QStringList{"Sorry, try again.\n"} << none;
    // The refusal lines count only as whole lines of their own: inside a longer line, or without a
    // line end, they give none.
    QTest::newRow("the words within a longer line")
        << QStringList{"[ERROR ]: x()1: sudo: no password was provided\n"} << none;
    QTest::newRow("a line without its end is not yet a line") << QStringList{"sudo: no password was provided"}
                                                              << none;
    // Other sudo errors, such as the tool not being found, give none.
    QTest::newRow("the tool missing") << QStringList{"sudo: /x/morvast: command not found\n"} << none;
}

void ToolOutputTest::sudoRefusal()
{
    QFETCH(QStringList, chunks);
    ToolOutput::RunReader reader(image);
    // std::as_const stops the range-for from detaching the QStringList's shared data.
    for (const QString &chunk : std::as_const(chunks))
        reader.feedError(chunk);
    // Cast to int to compare with the int column.
    QTEST(int(reader.sudoRefusal()), "refusal");
}

QTEST_GUILESS_MAIN(ToolOutputTest)
#include "tst_tooloutput.moc"
