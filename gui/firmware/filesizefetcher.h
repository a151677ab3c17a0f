#pragma once

#include "firmware/retrypolicy.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// Learns a remote file's size by asking for its first byte only: a 206 answer's
// Content-Range gives the total and shows the server serves ranges; a 200 answer gives
// the size in Content-Length and shows it ignores them, and is cut off at its headers.
// The driver polls m_fileSize.
class FileSizeFetcher : public QObject
{
    Q_OBJECT

public:
    FileSizeFetcher(const QUrl& url, QObject* parent = nullptr);

    void fetchFileSize();
    // Failed for good: a definite answer, or every probe used up, without learning a size.
    bool hasGivenUp() const { return m_givenUp; }
    // Known once m_fileSize is.
    bool acceptsRanges() const { return m_acceptsRanges; }
    // Why the last probe failed; kind None when none did.
    const RequestFailure& lastFailure() const { return m_lastFailure; }

    // The product waits 500 ms after the first failure, longer after each further one, or
    // as long as the server asks (Retry-After); tests shorten it. A pacer shared with the
    // parts spaces out the retries of a download.
    void setRetryDelay(int milliseconds) { m_retryDelayMs = milliseconds; }
    void setPacer(RetryPacer* pacer) { m_pacer = pacer; }
    // The driver stops waiting then: a retry that would come later gives up instead.
    void setDeadline(QDeadlineTimer deadline) { m_deadline = deadline; }

    qint64 m_fileSize = 0;

    // At most this many probes follow the first: the probe has a budget of its own, small,
    // since it asks for one byte and its answer decides whether the image is asked for.
    static constexpr int kMaxRetries = 4;

public slots:
    void onMetaDataChanged();
    void onFinished(QNetworkReply* reply);

private:
    void giveUp(const RequestFailure& failure);

    int m_retryCount = 0;
    int m_retryDelayMs = 500;
    RetryPacer* m_pacer = nullptr;
    QDeadlineTimer m_deadline{QDeadlineTimer::Forever};
    QUrl m_url;
    QNetworkAccessManager* m_manager;
    QNetworkReply* m_reply = nullptr;
    bool m_givenUp = false;
    bool m_acceptsRanges = false;
    RequestFailure m_sizeProblem; // a 2xx answer that told no size
    RequestFailure m_lastFailure;
};
