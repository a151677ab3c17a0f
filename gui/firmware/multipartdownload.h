#pragma once

#include "common/logsink.h"
#include "firmware/imagecache.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class FileDownloader;
class RetryBudget;
class RetryPacer;

// Downloads an image in parallel byte ranges (one connection each) on the calling
// thread and joins the parts; from a server that ignores ranges, over one connection.
// With an image cache and the image's digest, an image the cache holds is copied from it
// instead, and a downloaded one is kept there. Status texts leave through setStateLabel.
class MultiPartDownload : public QObject
{
    Q_OBJECT

public:
    explicit MultiPartDownload(QObject* parent = nullptr);
    ~MultiPartDownload() override;

    // Downloads of images whose digest m_imageMd5 names go through the cache in folder.
    void useCache(const QString& folder, const ImageCache::Limits& limits = ImageCache::Limits());
    ImageCache* cache() const { return m_cache.get(); }

    // Blocks until the image is complete at m_savePath (true) or the download failed.
    bool run(int parts, const LogSink& log);

    // The last run stopped before any part was asked for: the target's disk has no room
    // for the image.
    bool lackedSpace() const { return m_lackedSpace; }

    // Rounded to the nearest whole percent, halves up.
    static int percentOf(qint64 done, qint64 size);
    // Joins the part files in order: the first is moved to the target where it can be,
    // the others are appended in the kernel where the system can (FileCopy), each removed
    // once it is joined.
    static bool mergeExeFiles(const QStringList& partPaths, const QString& target);

    // The product retries a part after 1000 ms at first, a size probe after 500 ms, and
    // spaces out all retries of a download by a quarter of the part delay; tests shorten them.
    void setPartRetryDelay(int milliseconds) { m_partRetryDelayMs = milliseconds; }
    void setProbeRetryDelay(int milliseconds) { m_probeRetryDelayMs = milliseconds; }

    // The retries all parts of one download may make together: each of ten parts can
    // resume three times on a link that drops, and a server that is down gets at most
    // 40 part requests from one client (without the budget, 21 for each part: 210).
    static constexpr int kPartRetryBudget = 30;

    QString m_downloadUrl;
    QString m_savePath;
    // The digest the index publishes for the image, if any: its name in the cache. Set by
    // the worker before each download; the image's own check stays the worker's.
    QString m_imageMd5;
    QList<FileDownloader*> m_downloaders;

signals:
    void setProgressBarValue(int value);
    void setStateLabel(const QString& text);

private:
    static QString translated(const QString& key, const QString& fallback);
    void showStatus(const QString& key, const QString& fallback);
    bool download(int parts, const LogSink& log);
    void startParts(int parts, qint64 size, bool ranged, RetryPacer* pacer, RetryBudget* budget);
    const FileDownloader* watchParts(qint64 size);
    void discardParts();

    std::unique_ptr<ImageCache> m_cache;
    bool m_lackedSpace = false;
    int m_partRetryDelayMs = 1000;
    int m_probeRetryDelayMs = 500;
};
