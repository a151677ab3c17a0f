#pragma once

#include "firmware/retrypolicy.h"

#include <QNetworkReply>
#include <QObject>
#include <QUrl>

#include <memory>

class QFile;
class QNetworkAccessManager;

// Downloads one byte range [m_rangeStart, m_rangeEnd) of a remote file into a part
// file, resuming from what the file already holds and retrying after errors with a
// growing delay; a definite answer (404, 403, 410, a refused redirect, a server that
// ignores the range) and a part file that cannot be written end it at once. The driver
// polls the public fields; there are no signals.
class FileDownloader : public QObject
{
    Q_OBJECT

public:
    enum State { Downloading = 0, Finished = 1, Paused = 2, Failed = -1 };

    FileDownloader(const QUrl& url, const QString& savePath, QObject* parent = nullptr);
    ~FileDownloader() override;

    void start();
    void PauseOrResume();

    // Failed with no retry left: the part will never finish.
    bool hasFailedForGood() const { return m_failedForGood; }
    // Why the last request failed; kind None when none did.
    const RequestFailure& lastFailure() const { return m_lastFailure; }
    QString savePath() const { return m_savePath; }
    // The product waits 1000 ms after the first failure, longer after each further one
    // without progress, or as long as the server asks (Retry-After); tests shorten it. A
    // pacer shared by the parts of one download spaces out their retries, and a budget
    // shared by them bounds their retries together (a part alone may retry 20 times).
    void setRetryDelay(int milliseconds) { m_retryDelayMs = milliseconds; }
    void setPacer(RetryPacer* pacer) { m_pacer = pacer; }
    void setBudget(RetryBudget* budget) { m_budget = budget; }

    qint64 m_currentPackDownloadSize = 0; // bytes of this part on disk
    qint64 m_rangeStart = 0;
    qint64 m_rangeEnd = 0; // one past the last byte; 0 means the whole file
    int m_state = Downloading;
    qint64 m_totalSize = 0; // as the last answer announced it; diagnostic only

public slots:
    void onReadyRead();
    void onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void onMetaDataChanged();
    void onFinished(QNetworkReply* reply);
    void retryDownload();
    void onErrorOccurred(QNetworkReply::NetworkError code);
    void pause();
    void resume();

private:
    bool isRanged() const { return m_rangeEnd > 0; }
    qint64 partLength() const { return m_rangeEnd - m_rangeStart; }
    bool answerMatchesRequest(QNetworkReply* reply) const;
    void failForGood(const RequestFailure& failure);
    // The part file cannot be opened or written: the download ends with the system's cause.
    void failToWrite();
    void retryAfter(const RequestFailure& failure);
    QNetworkReply* takeReply();

    QString m_savePath;
    qint64 m_bytesAtStart = 0;
    int m_retryCount = 0;
    const int m_maxRetries = 20;
    int m_retryDelayMs = 1000;
    int m_failuresInARow = 0; // since the last request that brought bytes
    RetryPacer* m_pacer = nullptr;
    RetryBudget* m_budget = nullptr;
    QUrl m_url;
    QNetworkAccessManager* m_manager = nullptr;
    QNetworkReply* m_reply = nullptr;
    std::unique_ptr<QFile> m_file; // the part file, open while a reply writes to it
    bool m_failedForGood = false;
    RequestFailure m_lastFailure;
};
