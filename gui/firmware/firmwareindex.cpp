/*
 * Fetches the firmware index through a FileDownloaderHTTP that runs on another thread, polling it
 * every 100 ms until the download finishes, fails or the wait runs out, then parses the saved file
 * into a JSON object. The lookups all read the "CurrentVersion" member: imageUrlFor matches model
 * names loosely, md5For matches them exactly, and downloadUrlsOf lists every model. fetchImageUrl
 * chains fetchIndex and lookUpImageUrl, so an image address is looked up only in an index that
 * parsed to a non-empty object.
 */
#include "firmware/firmwareindex.h"

#include "firmware/filedownloaderhttp.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QThread>

namespace FirmwareIndex {

namespace {

const char kModels[] = "CurrentVersion";
constexpr int kPollIntervalMs = 100;

} // namespace

bool fetchIndex(FileDownloaderHTTP* downloader, const QString& indexUrl, const QString& localPath, QJsonObject& index,
                const LogSink& log)
{
    // The number returned names this download, and every poll below asks about that number, so the
    // outcome of an older download is never taken for this one.
    const quint64 request = downloader->startDownload(indexUrl, localPath);

    QElapsedTimer clock;
    clock.start();
    bool finished = false;
    // Each pass checks success before failure and sleeps only when neither is known yet; a 20000
    // ms wait with sleeps of at least 100 ms gives roughly 200 passes at most.
    do {
        finished = downloader->downloadFinished(request);
        if (finished)
            break;
        if (downloader->downloadFailed(request)) {
            // A failure that came at once is told at once, with its cause.
            log(downloader->failureLine(request));
            return false;
        }
        QThread::msleep(kPollIntervalMs);
    } while (clock.elapsed() < kDownloadWaitMs);

    if (!finished) {
        qWarning() << "Timeout reached!";
        // A download that completed during the last sleep still counts.
        if (!downloader->downloadFinished(request)) {
            qDebug() << "Download failed due to timeout.";
            log("Download failed due to timeout.");
            return false;
        }
    }
    qDebug() << "Download succeeded.";
    log("Json Download succeeded.");

    // An unreadable file, invalid JSON and a document whose top is an array or an empty object all
    // come back as an empty object, so each of them fails here.
    index = readFile(localPath, log);
    qDebug() << "devjson: " << index;
    if (index.isEmpty()) {
        qDebug() << "无效的json格式";
        log("JSON Failed1!");
        return false;
    }
    qDebug() << "尝试解析json文件";
    log("Try To parse json...");
    return true;
}

QString lookUpImageUrl(const QJsonObject& index, const QString& modelName, const LogSink& log)
{
    // An empty address stands for no match, so an entry whose fileURL is an empty string or not a
    // string at all also counts as no image.
    const QString url = imageUrlFor(index, modelName);
    if (url.isEmpty()) {
        qDebug() << "解析json失败";
        log("parse json Failed!");
        return QString();
    }
    qDebug() << "解析json成功: " << url;
    log("parse json Success: " + url);
    return url;
}

QString fetchImageUrl(FileDownloaderHTTP* downloader, const QString& indexUrl, const QString& localPath,
                      const QString& modelName, QJsonObject& index, const LogSink& log)
{
    return fetchIndex(downloader, indexUrl, localPath, index, log) ? lookUpImageUrl(index, modelName, log) : QString();
}

QJsonObject readFile(const QString& filePath, const LogSink& log)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        qDebug() << "Error: Cannot open file for reading" << file.errorString();
        log("Error: Cannot open file for reading");
        return QJsonObject();
    }
    const QByteArray content = file.readAll();
    file.close();
    // fromJson gives a null document only on a parse error; a valid top-level array passes this
    // check and becomes an empty object below.
    const QJsonDocument document = QJsonDocument::fromJson(content);
    if (document.isNull()) {
        qDebug() << "Error: Failed to parse JSON!";
        log("Error: Failed to parse JSON!");
        return QJsonObject();
    }
    return document.object();
}

QString imageUrlFor(const QJsonObject& index, const QString& modelName)
{
    const QJsonValue models = index.value(kModels);
    if (!models.isObject()) {
        qCritical() << "'CurrentVersion' is not an object.";
        return QString();
    }
    const QJsonObject entries = models.toObject();
    qDebug() << "Keys under 'CurrentVersion':";
    // keys() comes sorted, so the first match in that order wins: for modelName "pro", members
    // "Pro" and "ProMax" both match and "Pro" is taken. A match that lacks an object value or a
    // fileURL is skipped, and the search goes on.
    for (const QString& name : entries.keys()) {
        qDebug() << name;
        if (!name.contains(modelName, Qt::CaseInsensitive))
            continue;
        const QJsonValue entry = entries.value(name);
        if (!entry.isObject()) {
            qCritical() << "Value for key" << name << "is not an object.";
            continue;
        }
        if (!entry.toObject().contains("fileURL")) {
            qCritical() << "Key" << name << "does not contain 'fileURL'.";
            continue;
        }
        const QString url = entry.toObject().value("fileURL").toString();
        qDebug() << "Found fileURL for" << name << ":" << url;
        return url;
    }
    return QString();
}

QString md5For(const QJsonObject& index, const QString& modelName)
{
    // Each missing level turns into an empty object or string, so a name that is not an exact
    // member yields an empty digest, even where imageUrlFor finds a loose match.
    return index.value(kModels).toObject().value(modelName).toObject().value("md5").toString();
}

QMap<QString, QString> downloadUrlsOf(const QJsonObject& index)
{
    QMap<QString, QString> urls;
    const QJsonObject models = index.value(kModels).toObject();
    // A model whose value is not an object, or that has no string downloadURL, still gets a key,
    // mapped to an empty address.
    for (auto it = models.begin(); it != models.end(); ++it)
        urls.insert(it.key(), it.value().toObject().value("downloadURL").toString());
    qDebug() << "设备名称及其下载地址:";
    for (auto it = urls.cbegin(); it != urls.cend(); ++it)
        qDebug() << "设备名称:" << it.key() << " -> 下载链接:" << it.value();
    return urls;
}

} // namespace FirmwareIndex
