#pragma once

#include <QDateTime>
#include <QString>

namespace LogFile {

// "[yyyy-MM-dd HH:mm:ss] text"; a "%1" inside text stays as it is.
QString formatRecord(const QDateTime &time, const QString &text);

// Appends content and a line end as UTF-8; opened and closed for every call.
// On failure: one warning line, false.
bool appendLine(const QString &filePath, const QString &content);

} // namespace LogFile
