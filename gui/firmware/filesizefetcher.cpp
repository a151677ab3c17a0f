#include "firmware/filesizefetcher.h"

#include "firmware/requestpolicy.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslSocket>
#include <QTimer>

FileSizeFetcher::FileSizeFetcher(const QUrl& url, QObject* parent)
    : QObject(parent), m_url(url), m_manager(new QNetworkAccessManager(this))
{
    connect(m_manager, &QNetworkAccessManager::finished, this, &FileSizeFetcher::onFinished);
}

void FileSizeFetcher::fetchFileSize()
{
    if (!QSslSocket::supportsSsl()) {
        // Without TLS every probe would fail alike.
        m_lastFailure = RequestFailure::ofKind(RequestFailure::Other, m_url, "no TLS support, nothing can be downloaded");
        giveUp(m_lastFailure);
        return;
    }
    QNetworkRequest request = RequestPolicy::request(m_url);
    request.setRawHeader("Range", "bytes=0-0");
    m_sizeProblem = RequestFailure();
    m_reply = m_manager->get(request);
    RequestPolicy::attach(m_reply);
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &FileSizeFetcher::onMetaDataChanged);
}

void FileSizeFetcher::onMetaDataChanged()
{
    if (!m_reply || sender() != m_reply)
        return; // a reply whose end was already handled
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 300 && status < 400)
        return; // a redirect: the answer that counts comes from where it leads
    if (status == 206) {
        // "bytes 0-0/<size>"
        const QList<QByteArray> parts = m_reply->rawHeader("Content-Range").split('/');
        const qint64 size = parts.size() == 2 ? parts.at(1).trimmed().toLongLong() : 0;
        if (size > 0) {
            m_fileSize = size;
            m_acceptsRanges = true;
            qDebug() << "File size:" << m_fileSize << "bytes";
        } else {
            qCritical() << "Could not determine file size from Content-Range header.";
            m_sizeProblem = RequestFailure::ofKind(RequestFailure::NoSize, m_reply->request().url(),
                                                   "Content-Range: " + m_reply->rawHeader("Content-Range"));
        }
    } else if (status >= 200 && status < 300) {
        // The whole file is on its way: its length is the size, and ranges are ignored.
        const qint64 size = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (size > 0) {
            m_fileSize = size;
            m_acceptsRanges = false;
            qDebug() << "File size:" << m_fileSize << "bytes; the server ignores ranges";
        } else {
            m_sizeProblem = RequestFailure::ofKind(RequestFailure::NoSize, m_reply->request().url(),
                                                   "no Content-Range, no Content-Length");
        }
    }
    // An error page's length is not the file's size; the end of the reply tells the error.
    // Either way nothing more of the body is wanted.
    m_reply->abort();
}

void FileSizeFetcher::onFinished(QNetworkReply* reply)
{
    reply->deleteLater();
    if (reply != m_reply)
        return;
    m_reply = nullptr;
    if (m_fileSize > 0) {
        qDebug() << "Request completed.";
        m_retryCount = 0;
        return;
    }
    // Our abort after the headers shows as a cancel: what counts is what the headers said.
    const RequestFailure failure = m_sizeProblem.isFailure() ? m_sizeProblem : RequestFailure::of(reply);
    m_lastFailure = failure.isFailure() ? failure : RequestFailure::ofKind(RequestFailure::NoSize, m_url);
    qCritical() << "Error fetching file size:" << m_lastFailure.line("Size probe");
    if (m_lastFailure.isFinal()) {
        giveUp(m_lastFailure);
        return;
    }
    if (m_retryCount >= kMaxRetries) {
        qCritical() << "Max retries reached. Giving up.";
        giveUp(m_lastFailure);
        return;
    }
    const int wanted = RetryPolicy::nextDelayMs(m_retryDelayMs, m_retryCount + 1, m_lastFailure);
    const int delay = m_pacer ? m_pacer->book(wanted) : wanted;
    if (!m_deadline.isForever() && delay >= m_deadline.remainingTime()) {
        // Nobody waits for the answer by then: better not asked at all.
        qCritical() << "The next try would come after the wait for the size:" << delay << "ms";
        giveUp(m_lastFailure);
        return;
    }
    ++m_retryCount;
    qDebug() << "Retrying... Attempt" << m_retryCount << "of" << kMaxRetries << "in" << delay << "ms";
    // A coarse timer may fire a twentieth early, before the pause a server asked for is over.
    QTimer::singleShot(delay, Qt::PreciseTimer, this, &FileSizeFetcher::fetchFileSize);
}

void FileSizeFetcher::giveUp(const RequestFailure& failure)
{
    qCritical() << "Giving up on the size:" << failure.cause();
    m_givenUp = true;
}
