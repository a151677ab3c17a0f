#pragma once

#include "common/logsink.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

// Computes file digests: MD5 as 32 lower-case hexadecimal digits.
class md5Check : public QObject
{
    Q_OBJECT

public:
    static md5Check* instance();

    // Empty when the file cannot be read.
    QString fileMd5(const QString& filePath);

private:
    md5Check() = default;
};

// Compares the digest of a downloaded image with the one the index publishes for the
// model (exact name, case-sensitive digits). True only when both exist and are equal.
bool checkImageMd5(const QString& filePath, const QJsonObject& index, const QString& modelName,
                   const LogSink& log);
