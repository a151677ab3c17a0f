#include "upgrade/tooloutput.h"

#include <QRegularExpression>

namespace ToolOutput {

namespace {

struct ComponentStep {
    const char *name;
    int progress;
};

const ComponentStep componentSteps[] = {
    {"spl", 16}, {"env", 32}, {"os", 48}, {"rodata", 64}, {"data", 80},
};

// "Upgrade fwc: image.target.os, size 300000 ..." as the tool writes it before a component.
const QRegularExpression &componentLine()
{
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

} // namespace

RunReader::RunReader(const QString &image)
    : successLine(QStringLiteral("Burn ") + image + QStringLiteral(" successfully!"))
{
}

int RunReader::feed(const QString &chunk)
{
    int progress = 0;
    partialLine += chunk;
    qsizetype end;
    while ((end = partialLine.indexOf(QLatin1Char('\n'))) >= 0) {
        readLine(partialLine.left(end), progress);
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

int RunReader::result(int exitCode, bool normalExit)
{
    if (!partialLine.isEmpty()) {
        int ignored = 0;
        readLine(partialLine, ignored);
        partialLine.clear();
    }
    const bool exitedWell = normalExit && exitCode == 0;
    if (sawSuccess && exitedWell)
        return Succeeded;
    if (sawDeviceNotReady && !exitedWell)
        return DeviceNotReady;
    return NothingRecognised;
}

} // namespace ToolOutput
