#include "upgrade/tooloutput.h"

namespace ToolOutput {

namespace {

struct ComponentStep {
    const char *line;
    int progress;
};

// In the order the tool writes them; the first one found in a chunk counts.
const ComponentStep componentSteps[] = {
    {"Upgrade fwc: image.target.spl", 16},
    {"Upgrade fwc: image.target.env", 32},
    {"Upgrade fwc: image.target.os", 48},
    {"Upgrade fwc: image.target.rodata", 64},
    {"Upgrade fwc: image.target.data", 80},
};

bool holds(const QString &chunk, const char *text)
{
    return chunk.contains(QLatin1String(text), Qt::CaseInsensitive);
}

} // namespace

Verdict recognise(const QString &chunk)
{
    Verdict verdict;
    if (holds(chunk, "Open upg device failed")) {
        verdict.runStatus = DeviceNotReady;
        return verdict;
    }
    if (holds(chunk, "Burn") && holds(chunk, "successfully!"))
        verdict.runStatus = Succeeded;
    for (const ComponentStep &step : componentSteps) {
        if (holds(chunk, step.line)) {
            verdict.componentProgress = step.progress;
            break;
        }
    }
    return verdict;
}

} // namespace ToolOutput
