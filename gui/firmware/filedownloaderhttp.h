#pragma once

#include "common/logsink.h"

#include <QNetworkReply>
#include <QObject>

#include <atomic>

class QFile;
class QNetworkAccessManager;

// Fetches one small file with a single GET and streams it to disk. Lives on the main
// thread; other threads start it with startDownload and poll downloadFinished.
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

signals:
    void sigDownloadFile(const QString& url, const QString& savePath);

public slots:
    void onReadyRead();
    void onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void onDownloadFinished();
    void onDownloadFile(const QString& url, const QString& savePath);
    void onError(QNetworkReply::NetworkError code);

private:
    bool isCurrentReply(const QObject* sender) const;
    void abandonRunningDownload();
    void discardOutputFile();
    void reportFailure(const QString& line);

    QNetworkAccessManager* m_manager;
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
