#pragma once

#include "common/logsink.h"
#include "firmware/retrypolicy.h"

#include <QElapsedTimer>
#include <QNetworkReply>
#include <QObject>
#include <QUrl>

#include <atomic>

class QFile;
class QNetworkAccessManager;
class QTimer;

// Fetches one small file with a GET and streams it to disk; a failure that asking again
// could mend is asked again a few times, within a window that the caller's wait outlasts.
// Lives on the main thread; other threads start it with startDownload and poll
// downloadFinished.
class FileDownloaderHTTP : public QObject
{
    Q_OBJECT

public:
    FileDownloaderHTTP(QObject* parent, LogSink log);

    // Starts a download on the downloader's thread, from any thread (one caller at a time),
    // through sigDownloadFile. Returns the number that names this download.
    quint64 startDownload(const QString& url, const QString& savePath);
    // True only once the file of download `request` is complete and closed. An earlier
    // download that ends late never counts for a later one.
    bool downloadFinished(quint64 request) const { return m_finished == request; }
    // True once download `request` has failed for good, so that its caller stops waiting.
    bool downloadFailed(quint64 request) const { return m_failed == request; }
    // Why download `request` failed, in one line; read it only once downloadFailed().
    QString failureLine(quint64 request) const { return m_failed == request ? m_failureLine : QString(); }

    // At most this many requests follow the first of a download, none later than the
    // window after its start: the index is small, and the lookup waits 20 s for it.
    static constexpr int kMaxRetries = 3;
    static constexpr int kRetryWindowMs = 15000;
    // The product waits 500 ms after the first failure, longer after each further one, or
    // as long as the server asks (Retry-After); tests shorten it.
    void setRetryDelay(int milliseconds) { m_retryDelayMs = milliseconds; }

signals:
    void sigDownloadFile(const QString& url, const QString& savePath);

public slots:
    void onReadyRead();
    void onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void onDownloadFinished();
    void onDownloadFile(const QString& url, const QString& savePath);
    void onError(QNetworkReply::NetworkError code);

private:
    void sendRequest();
    // Schedules the next request of the running download; false when none may follow.
    bool retryLater(const RequestFailure& cause);
    bool isCurrentReply(const QObject* sender) const;
    void abandonRunningDownload();
    void discardOutputFile();
    void reportFailure(const QString& line);

    QNetworkAccessManager* m_manager;
    QTimer* m_retryTimer;
    QUrl m_address;    // of the running download
    QString m_savePath;
    int m_retries = 0; // of the running download
    int m_retryDelayMs = 500;
    QElapsedTimer m_sinceStart;
    QNetworkReply* m_reply = nullptr;
    QFile* m_file = nullptr;
    QString m_writeError; // why the body could not be written, if it could not
    LogSink m_log;
    std::atomic<quint64> m_requested{0}; // numbers handed out by startDownload
    quint64 m_started = 0;               // downloads begun, on the downloader's thread
    quint64 m_current = 0;               // the number of the download running now
    std::atomic<quint64> m_finished{0};  // the number of the last download that completed
    std::atomic<quint64> m_failed{0};    // the number of the last download that failed
    QString m_failureLine;               // written before m_failed names its download
};
