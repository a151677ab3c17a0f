// What the GUI reads from the programs it runs: a chunk of the flashing tool's standard
// output, and the outside IAP programmer's query answer and download output. The rules the
// window relies on are checked on every input.
#include "iap/iapprogrammer.h"
#include "upgrade/tooloutput.h"

#include <stdlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Both are read as UTF-8, in chunks that may end inside a character.
    const QString chunk = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));

    const ToolOutput::Verdict verdict = ToolOutput::recognise(chunk);
    const int step = verdict.componentProgress;
    if (step != 0 && step != 16 && step != 32 && step != 48 && step != 64 && step != 80)
        abort();
    // The device not being there yet wins over anything else in the chunk.
    if (chunk.contains("Open upg device failed", Qt::CaseInsensitive)
        && verdict.runStatus != ToolOutput::DeviceNotReady)
        abort();
    if (verdict.runStatus == ToolOutput::Succeeded
        && !(chunk.contains("Burn", Qt::CaseInsensitive) && chunk.contains("successfully!", Qt::CaseInsensitive)))
        abort();

    const IAPArgs found = IapProgrammer::parseQueryOutput(chunk);
    for (const QStringList& names : {found.comList, found.deviceList})
        for (const QString& name : names)
            // Trimmed, one name each (a name of blanks alone is kept, as the empty text).
            if (name != name.trimmed() || name.contains(';'))
                abort();
    const std::optional<int> progress = IapProgrammer::progress(chunk);
    if (progress && *progress < 0)
        abort();
    IapProgrammer::reportsNoDevice(chunk);
    return 0;
}
