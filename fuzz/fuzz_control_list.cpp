// The control list beside the program ("qmake/ControlDevList.json"), as the deployment may
// have written it: the write types and the lookup of models, with the rules they must keep.
#include "device/controllist.h"

#include <QCoreApplication>

#include <stdlib.h>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The lookup reports to Qt's message output, which is of no interest here.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray contents(reinterpret_cast<const char*>(data), qsizetype(size));
    const ControlList::WriteTypes offered = ControlList::parseWriteTypes(contents);
    // The write-type box is never empty and offers only what the list allows, "USB" first.
    const QStringList items = ControlList::writeTypeItems(offered);
    if (items.isEmpty() || (items.contains("HID") && !offered.hid) || (items.size() == 2 && items.first() != "USB"))
        abort();
    int lines = 0;
    const auto count = [&lines](const QString&) { ++lines; };
    for (const char* model : {"Kv012", "Kv056", "USB", ""}) {
        lines = 0;
        ControlList::parseDevices(contents, QString::fromLatin1(model), count);
        // One log line at most per lookup.
        if (lines > 1)
            abort();
    }
    return 0;
}
