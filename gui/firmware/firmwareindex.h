#pragma once

#include "common/logsink.h"

#include <QJsonObject>
#include <QMap>
#include <QString>

class FileDownloaderHTTP;

// The maker's firmware index: "CurrentVersion" maps model names to objects with
// "fileURL", "md5" and "downloadURL".
namespace FirmwareIndex {

// The product waits this long for the index download.
constexpr int kDownloadWaitMs = 20000;

// Downloads the index to localPath through the downloader (which lives on another
// thread), waits for it and parses it into index. Blocks the calling thread; never call it
// on the downloader's thread.
bool fetchIndex(FileDownloaderHTTP* downloader, const QString& indexUrl, const QString& localPath, QJsonObject& index,
                const LogSink& log);

// The model's image address in the index, with its log line; empty when there is none.
QString lookUpImageUrl(const QJsonObject& index, const QString& modelName, const LogSink& log);

// fetchIndex, then lookUpImageUrl.
QString fetchImageUrl(FileDownloaderHTTP* downloader, const QString& indexUrl, const QString& localPath,
                      const QString& modelName, QJsonObject& index, const LogSink& log);

QJsonObject readFile(const QString& filePath, const LogSink& log);

// Address lookup: first member name, in sorted order, that contains modelName
// ignoring letter case and has a "fileURL".
QString imageUrlFor(const QJsonObject& index, const QString& modelName);

// Digest lookup: exact member name only.
QString md5For(const QJsonObject& index, const QString& modelName);

// Model name -> "downloadURL" of the index, in name order: what the chooser lists.
QMap<QString, QString> downloadUrlsOf(const QJsonObject& index);

} // namespace FirmwareIndex
