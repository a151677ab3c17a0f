#include "firmware/filesizefetcher.h"

#include "firmware/requestpolicy.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

FileSizeFetcher::FileSizeFetcher(const QUrl& url, QObject* parent)
    : QObject(parent), m_url(url), m_manager(new QNetworkAccessManager(this))
{
    connect(m_manager, &QNetworkAccessManager::finished, this, &FileSizeFetcher::onFinished);
}

void FileSizeFetcher::fetchFileSize()
{
    m_reply = m_manager->get(RequestPolicy::request(m_url));
    RequestPolicy::followRedirects(m_reply);
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &FileSizeFetcher::onMetaDataChanged);
}

void FileSizeFetcher::onMetaDataChanged()
{
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 300 && status < 400)
        return; // a redirect: the answer that counts comes from where it leads
    if (status < 200 || status >= 300) {
        // The length of an error page is not the size of the file.
        qCritical() << "Size probe answered with HTTP status" << status;
    } else if (m_reply->hasRawHeader("Content-Length")) {
        m_fileSize = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        qDebug() << "File size:" << m_fileSize << "bytes";
    } else if (m_reply->hasRawHeader("Content-Range")) {
        const QList<QByteArray> parts = m_reply->rawHeader("Content-Range").split('/');
        if (parts.size() == 2) {
            m_fileSize = parts.at(1).trimmed().toLongLong();
            qDebug() << "File size:" << m_fileSize << "bytes";
        } else {
            qCritical() << "Could not determine file size from Content-Range header.";
        }
    }
    // The body is never needed.
    m_reply->abort();
}

void FileSizeFetcher::onFinished(QNetworkReply* reply)
{
    reply->deleteLater();
    if (m_fileSize > 0) {
        qDebug() << "Request completed.";
        m_retryCount = 0;
        return;
    }
    qCritical() << "Error fetching file size:" << reply->errorString();
    if (RequestPolicy::isRedirectFailure(reply)) {
        qCritical() << "The redirect cannot be followed. Giving up.";
        m_givenUp = true;
        return;
    }
    if (m_retryCount >= m_maxRetries) {
        qCritical() << "Max retries reached. Giving up.";
        m_givenUp = true;
        return;
    }
    ++m_retryCount;
    qDebug() << "Retrying... Attempt" << m_retryCount << "of" << m_maxRetries;
    fetchFileSize();
}
