#include "common/logfile.h"

#include <QDebug>
#include <QFile>

namespace LogFile {

QString formatRecord(const QDateTime &time, const QString &text)
{
    // One substitution pass for both markers, so markers inside text survive.
    return QStringLiteral("[%1] %2").arg(time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), text);
}

bool appendLine(const QString &filePath, const QString &content)
{
    QFile file(filePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        qWarning() << "无法打开文件进行写入";
        return false;
    }
    file.write(content.toUtf8());
    file.write("\n");
    file.close();
    return true;
}

} // namespace LogFile
