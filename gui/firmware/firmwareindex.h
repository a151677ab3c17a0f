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
// thread), waits for it, parses it into index and returns the model's image address.
// Blocks the calling thread; never call it on the downloader's thread.
QString fetchImageUrl(FileDownloaderHTTP* downloader, const QString& indexUrl, const QString& localPath,
                      const QString& modelName, QJsonObject& index, const LogSink& log);

QJsonObject readFile(const QString& filePath, const LogSink& log);

// Address lookup: first member name, in sorted order, that contains modelName
// ignoring letter case and has a "fileURL".
QString imageUrlFor(const QJsonObject& index, const QString& modelName);

// Digest lookup: exact member name only.
QString md5For(const QJsonObject& index, const QString& modelName);

// Model name -> "downloadURL" of a raw index document; empty when it is not an object.
QMap<QString, QString> downloadUrlsFrom(const QByteArray& document);

// GETs the index and lists its models; gives up after timeoutMs.
QMap<QString, QString> fetchModelList(const QString& indexUrl, int timeoutMs);

} // namespace FirmwareIndex
