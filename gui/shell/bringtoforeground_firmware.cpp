// The main window's firmware members: thin calls into the widget-free units.
#include "shell/bringtoforeground.h"

#include "firmware/filedownloaderhttp.h"
#include "firmware/firmwareindex.h"
#include "firmware/md5check.h"
#include "firmware/tlssetup.h"
#include "upgrade/workfolders.h"


// Reports TLS support first, then adds certificates named by the environment.
void bringToForeground::InitOpenSSL()
{
    TlsSetup::reportSupport();
    TlsSetup::trustCertificatesFromEnvironment();
}

// Looks up the image for upgradeRun.device.name, which InterMode may have set from the user's
// choice. It fills index for the later digest check.
QString bringToForeground::TryGetDevImgFileUrl(FileDownloaderHTTP *downloader, QJsonObject &index)
{
    return FirmwareIndex::fetchImageUrl(downloader, firmwareIndexUrl, WorkFolders::indexCopyPath(), upgradeRun.device.name,
                                        index, logSink());
}

QJsonObject bringToForeground::GetFile2Json(QString filePath)
{
    return FirmwareIndex::readFile(filePath, logSink());
}

QString bringToForeground::JSON_GetDevInfo(QJsonObject index, QString modelName)
{
    return FirmwareIndex::imageUrlFor(index, modelName);
}

QString bringToForeground::md5ForDevice(QJsonObject index, QString modelName)
{
    return FirmwareIndex::md5For(index, modelName);
}

// Checks against the same run's model name that chose the image.
bool bringToForeground::CheckFileMd5(QString filePath, QJsonObject index)
{
    return checkImageMd5(filePath, index, upgradeRun.device.name, logSink());
}

// The returned function captures this, so it must not be called after the window is gone.
LogSink bringToForeground::logSink()
{
    // Safe from any thread: the signal reaches the log window queued.
    return [this](const QString &line) { emit sigAppendLog(textWindow, line); };
}
