#pragma once

#include <QString>

// What the GUI recognises in the flashing tool's standard output. The tool echoes text that
// is not its own (the image path, the component names stored in the image), so only whole
// lines that the tool itself writes count, and the run's result needs its exit status too.
namespace ToolOutput {

// Results of one tool run.
enum RunStatus {
    Succeeded = 0,
    DeviceNotReady = -3, // the upgrade device is not enumerated yet: run again
    NothingRecognised = 1,
    NotStarted = -1,
    DidNotFinish = -2,
};

// Why sudo did not run the tool, as it says on standard error.
enum class SudoRefusal {
    none,
    noPassword,    // "sudo: no password was provided": the password dialog was cancelled
    wrongPassword, // "sudo: 3 incorrect password attempts"
};

// False when text holds characters the tool shows as escapes wherever it prints a path or a
// name (C0 and C1 controls, DEL, the Unicode line and paragraph separators): its success line
// would no longer name such an image, so a good flash would read as failed.
bool printsAsIs(const QString &text);

// text as the tool prints it: those characters as \n, \r, \t, \x1b, \u0085, \u2028 and the
// like; for log lines that must stay one line.
QString printable(const QString &text);

// Reads one "image" run's standard output in the chunks the reads return; a chunk may hold
// several lines or end inside one.
class RunReader
{
public:
    // image: the path the tool was given, which its success line names.
    explicit RunReader(const QString &image);

    // The progress (16 ... 80) of the last component line the chunk completed, 0 when it
    // completed none.
    int feed(const QString &chunk);

    // Once the tool ended: Succeeded when it wrote its success line for this image and exited
    // with 0; DeviceNotReady when it wrote its line for a device it could not open and
    // exited with a failure; NothingRecognised otherwise. A last line without line end
    // counts too.
    int result(int exitCode, bool normalExit);

    // The run's standard error, in the chunks the reads return.
    void feedError(const QString &chunk);
    // What sudo said when it refused to run the tool; none when it said nothing of the kind.
    SudoRefusal sudoRefusal() const { return refusal; }

private:
    void readLine(const QString &line, int &progress);

    const QString successLine;
    QString partialLine;
    QString partialErrorLine;
    SudoRefusal refusal = SudoRefusal::none;
    bool sawSuccess = false;
    bool sawDeviceNotReady = false;
};

} // namespace ToolOutput
