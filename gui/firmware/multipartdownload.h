#pragma once

#include "common/logsink.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class FileDownloader;

// Downloads an image in parallel byte ranges (one connection each) on the calling
// thread and joins the parts. Status texts leave through setStateLabel.
class MultiPartDownload : public QObject
{
    Q_OBJECT

public:
    explicit MultiPartDownload(QObject* parent = nullptr);

    // Blocks until the image is complete at m_savePath (true) or the download failed.
    bool run(int parts, const LogSink& log);

    // Rounded to the nearest whole percent, halves up.
    static int percentOf(qint64 done, qint64 size);
    // Joins the part files in order; reads one block at a time.
    static bool mergeExeFiles(const QStringList& partPaths, const QString& target);

    // The product retries a part after 1000 ms; tests shorten it.
    void setPartRetryDelay(int milliseconds) { m_partRetryDelayMs = milliseconds; }

    QString m_downloadUrl;
    QString m_savePath;
    QList<FileDownloader*> m_downloaders;

signals:
    void setProgressBarValue(int value);
    void setStateLabel(const QString& text);

private:
    static QString translated(const QString& key, const QString& fallback);
    void showStatus(const QString& key, const QString& fallback);
    void startParts(int parts, qint64 size);
    const FileDownloader* watchParts(qint64 size);
    void discardParts();

    int m_partRetryDelayMs = 1000;
};
