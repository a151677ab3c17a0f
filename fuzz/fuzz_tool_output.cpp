// What the GUI reads from the programs it runs: the flashing tool's standard output and exit
// status, and the outside IAP programmer's query answer and download output. The rules the
// window relies on are checked on every input.
#include "iap/iapprogrammer.h"
#include "upgrade/tooloutput.h"

#include <stdlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Both are read as UTF-8, in chunks that may end inside a character.
    const QString chunk = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));

    // The flashing tool's output, in chunks of the length the first byte says; the second
    // byte is its exit status.
    if (size >= 2) {
        const QString image = QStringLiteral("/tmp/fw.img");
        const qsizetype chunkLength = data[0] % 64 + 1;
        const int exitCode = data[1];
        const QString output = QString::fromUtf8(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));
        ToolOutput::RunReader reader(image);
        for (qsizetype at = 0; at < output.size(); at += chunkLength) {
            const int step = reader.feed(output.mid(at, chunkLength));
            if (step != 0 && step != 16 && step != 32 && step != 48 && step != 64 && step != 80)
                abort();
        }
        const int result = reader.result(exitCode, true);
        // A run of the tool that failed never ends as a success, whatever it printed.
        if (exitCode != 0 && result == ToolOutput::Succeeded)
            abort();
        // A good run is a success only when the tool said so for this image, in a line of its own.
        if (result == ToolOutput::Succeeded
            && !(output.startsWith(QStringLiteral("Burn /tmp/fw.img successfully!\n"))
                 || output.contains(QStringLiteral("\nBurn /tmp/fw.img successfully!\n"))
                 || output == QStringLiteral("Burn /tmp/fw.img successfully!")
                 || output.endsWith(QStringLiteral("\nBurn /tmp/fw.img successfully!"))))
            abort();
        if (exitCode == 0 && result == ToolOutput::DeviceNotReady)
            abort();
    }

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
