/*
 * Turns the flashing tool's standard output and sudo's standard error into run results. RunReader
 * buffers each stream separately up to a newline and then matches whole lines only. It looks for
 * the exact success line built from the image path, the device-not-ready error, and component
 * headers that map to fixed progress steps. Standard-error lines set the sudo refusal. result
 * reads a last unterminated output line and combines the flags with the exit status. printsAsIs
 * and printable share one test for escaped characters.
 */
#include "upgrade/tooloutput.h"

#include <QRegularExpression>

#include <algorithm>

namespace ToolOutput {

namespace {

struct ComponentStep {
    const char *name;
    int progress;
};

// A component name not listed here leaves progress unchanged; image.target.kernel, for example,
// yields nothing.
const ComponentStep componentSteps[] = {
    {"spl", 16}, {"env", 32}, {"os", 48}, {"rodata", 64}, {"data", 80},
};

// "Upgrade fwc: image.target.os, size 300000 ..." as the tool writes it before a component.
const QRegularExpression &componentLine()
{
    // Anchored at both ends, so echoed text holding this phrase mid-line never matches. \w+
    // captures the name, e.g. os from image.target.os.
    static const QRegularExpression line(QStringLiteral(R"(^Upgrade fwc: image\.target\.(\w+), size -?\d+ \.\.\.$)"));
    return line;
}

// The tool's own error line when it cannot open the upgrade device:
// "[ERROR ]: morvast()293:      Open upg device failed."
const QRegularExpression &deviceNotReadyLine()
{
    static const QRegularExpression line(QStringLiteral(R"(^\[ERROR \]: \w+\(\)\d+: +Open upg device failed\.$)"));
    return line;
}

// sudo's lines when it gives up on the password (Velmar runs it in the C locale).
const QRegularExpression &wrongPasswordLine()
{
    // attempts? accepts both the singular and the plural count.
    static const QRegularExpression line(QStringLiteral(R"(^sudo: \d+ incorrect password attempts?$)"));
    return line;
}

bool isEscaped(QChar c)
{
    // Other_Control covers C0, DEL and C1. The two separators are added because they are not in
    // that category.
    return c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
}

} // namespace

bool printsAsIs(const QString &text)
{
    return std::none_of(text.cbegin(), text.cend(), isEscaped);
}

QString printable(const QString &text)
{
    QString shown;
    for (const QChar c : text) {
        if (!isEscaped(c))
            shown += c;
        else if (c == QLatin1Char('\n'))
            shown += QStringLiteral("\\n");
        else if (c == QLatin1Char('\r'))
            shown += QStringLiteral("\\r");
        else if (c == QLatin1Char('\t'))
            shown += QStringLiteral("\\t");
        else if (c.unicode() < 0x80)
            shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            shown += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    }
    return shown;
}

RunReader::RunReader(const QString &image)
    : successLine(QStringLiteral("Burn ") + image + QStringLiteral(" successfully!"))
{
}

int RunReader::feed(const QString &chunk)
{
    // Only the last component line completed in this chunk counts, so a chunk finishing both the
    // os and rodata lines returns 64.
    int progress = 0;
    partialLine += chunk;
    qsizetype end;
    while ((end = partialLine.indexOf(QLatin1Char('\n'))) >= 0) {
        readLine(partialLine.left(end), progress);
        // Removing consumed text lets a line split across chunks match once it is whole. Feeding
        // "Upgrade fwc: ima" and then "ge.target.env, size 5 ...\n" returns 0 and then 32.
        partialLine.remove(0, end + 1);
    }
    return progress;
}

void RunReader::readLine(const QString &line, int &progress)
{
    if (line == successLine) {
        sawSuccess = true;
        return;
    }
    if (deviceNotReadyLine().match(line).hasMatch()) {
        sawDeviceNotReady = true;
        return;
    }
    const QRegularExpressionMatch component = componentLine().match(line);
    if (!component.hasMatch())
        return;
    for (const ComponentStep &step : componentSteps)
        if (component.captured(1) == QLatin1String(step.name))
            progress = step.progress;
}

void RunReader::feedError(const QString &chunk)
{
    partialErrorLine += chunk;
    qsizetype end;
    while ((end = partialErrorLine.indexOf(QLatin1Char('\n'))) >= 0) {
        const QString line = partialErrorLine.left(end);
        // Each line replaces the refusal independently, so a no-password line overrides an earlier
        // wrong-password one but not the reverse.
        partialErrorLine.remove(0, end + 1);
        // A dialog cancelled after a wrong password: sudo counts the wrong one last, but the
        // user's last word was the cancel.
        if (line == QLatin1String("sudo: no password was provided"))
            refusal = SudoRefusal::noPassword;
        else if (wrongPasswordLine().match(line).hasMatch() && refusal == SudoRefusal::none)
            refusal = SudoRefusal::wrongPassword;
    }
}

int RunReader::result(int exitCode, bool normalExit)
{
    if (!partialLine.isEmpty()) {
        int ignored = 0;
        // Progress from this last line is discarded because no caller can report it any more.
        readLine(partialLine, ignored);
        partialLine.clear();
    }
    const bool exitedWell = normalExit && exitCode == 0;
    // Success needs both the line and exit 0, so a success line followed by a failing exit is
    // NothingRecognised.
    if (sawSuccess && exitedWell)
        return Succeeded;
    // A not-ready line counts only with a failing exit; with exit 0 and no success line the run is
    // NothingRecognised.
    if (sawDeviceNotReady && !exitedWell)
        return DeviceNotReady;
    return NothingRecognised;
}

} // namespace ToolOutput
