/*
 * Hashes a file by reading it in 1 MiB blocks, and compares a downloaded image's digest with the
 * digest the firmware index publishes for a model. The file side comes from the shared md5Check
 * instance, the published side from FirmwareIndex::md5For, and the result goes to the log sink.
 */
#include "firmware/md5check.h"

#include "firmware/firmwareindex.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QJsonDocument>

namespace {

constexpr qint64 kBlockSize = 1048576;

} // namespace

md5Check* md5Check::instance()
{
    // Created on the first call and never deleted.
    static md5Check* const single = new md5Check;
    return single;
}

QString md5Check::fileMd5(const QString& filePath)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Md5);
    QByteArray block(kBlockSize, Qt::Uninitialized);
    for (;;) {
        const qint64 count = file.read(block.data(), block.size());
        // A read error part way through returns empty rather than the digest of a partial file.
        if (count < 0)
            return QString();
        if (count == 0)
            break;
        // Only the bytes actually read are hashed, since the last block is usually short.
        hash.addData(QByteArrayView(block.constData(), count));
    }
    // toHex gives lower-case digits, so a published digest written in upper case never matches.
    return QString::fromLatin1(hash.result().toHex());
}

bool checkImageMd5(const QString& filePath, const QJsonObject& index, const QString& modelName,
                   const LogSink& log)
{
    log("now check downloadfile md5..");
    if (filePath.isEmpty())
        return false;

    const QString fileDigest = md5Check::instance()->fileMd5(filePath);
    const QString publishedDigest = FirmwareIndex::md5For(index, modelName);
    qDebug() << "DownloadFileMd5: " << fileDigest;
    qDebug() << "ServerFileMd5: " << publishedDigest;
    qDebug() << "serverjson: " << QJsonDocument(index).toJson(QJsonDocument::Compact);

    if (fileDigest.isEmpty() || publishedDigest.isEmpty()) {
        log("get file md5 failed.!");
        return false;
    }
    if (fileDigest == publishedDigest) {
        log("File MD5 verified successfully.");
        return true;
    }
    log("File MD5 mismatch.");
    return false;
}
