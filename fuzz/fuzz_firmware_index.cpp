// The firmware index as the content server sends it: the JSON document read from the
// downloaded file, the model's image address and digest looked up in it, and the model
// list of the chooser.
#include "firmware/firmwareindex.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <stdlib.h>

static QTemporaryDir* g_dir;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_dir = new QTemporaryDir;
    if (!g_dir->isValid())
        abort();
    // The lookups report to Qt's message output, which is of no interest here.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray document(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString path = g_dir->filePath("dev.jn");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(document) != document.size())
        abort();
    file.close();
    const QJsonObject index = FirmwareIndex::readFile(path, [](const QString&) {});
    FirmwareIndex::downloadUrlsOf(index);
    for (const char* model : {"Kv012", "kv0", ""}) {
        FirmwareIndex::imageUrlFor(index, model);
        FirmwareIndex::md5For(index, model);
    }
    return 0;
}
