#pragma once

#include "common/logsink.h"

#include <QNetworkReply>
#include <QObject>

#include <atomic>

class QFile;
class QNetworkAccessManager;

// Fetches one small file with a single GET and streams it to disk. Lives on the main
// thread; other threads start it with sigDownloadFile and poll downloadFinished.
class FileDownloaderHTTP : public QObject
{
    Q_OBJECT

public:
    FileDownloaderHTTP(QObject* parent, LogSink log);

    // Set only once the file of the current request is complete and closed.
    std::atomic<bool> downloadFinished{false};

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

    QNetworkAccessManager* m_manager;
    QNetworkReply* m_reply = nullptr;
    QFile* m_file = nullptr;
    LogSink m_log;
};
