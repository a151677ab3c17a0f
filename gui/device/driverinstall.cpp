/*
 * Runs the two Windows driver tools through QProcess, each waiting at most programWaitMs.
 * runDpsCat judges success only by the catalog file appearing. installInf forwards pnputil's
 * output as it arrives and only logs whether the tool finished in time.
 */
#include "device/driverinstall.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QProcess>

namespace DriverInstall {

bool runDpsCat(const QString &programPath, const QString &folder)
{
    const QString catalog = QDir(folder).filePath(QStringLiteral("Quenlor_SoC.cat"));
    QFile::remove(catalog);
    QProcess process;
    process.start(programPath, {QStringLiteral("/PATH"), folder}, QIODevice::ReadWrite);
    // The exit code is ignored; after a timeout, the result depends only on whether the file
    // exists by then.
    process.waitForFinished(programWaitMs);
    return QFile::exists(catalog);
}

void installInf(const QString &infPath, const std::function<void(const QString &)> &windowLog)
{
    QProcess process;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [&] {
        // Standard output is decoded with the local 8-bit codec, while standard error is decoded
        // as UTF-8.
        const QString text = QString::fromLocal8Bit(process.readAllStandardOutput());
        qDebug() << "Standard Output:" << text;
        windowLog(text);
    });
    QObject::connect(&process, &QProcess::readyReadStandardError, [&] {
        const QString text = QString::fromUtf8(process.readAllStandardError());
        qDebug() << "Standard Error:" << text;
        windowLog(QStringLiteral("ERR: ") + text);
    });
    process.start(QStringLiteral("pnputil"), {QStringLiteral("-i"), QStringLiteral("-a"), infPath}, QIODevice::ReadWrite);
    if (process.waitForFinished(programWaitMs))
        qDebug() << "Process finished!";
    else
        qDebug() << "Error occurred while executing the command!";
}

} // namespace DriverInstall
