#include "firmware/filedownloaderhttp.h"

#include "firmware/filecopy.h"
#include "firmware/requestpolicy.h"
#include "firmware/retrypolicy.h"

#include <QDebug>
#include <QFile>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

FileDownloaderHTTP::FileDownloaderHTTP(QObject* parent, LogSink log)
    : QObject(parent), m_manager(new QNetworkAccessManager(this)), m_retryTimer(new QTimer(this)),
      m_log(std::move(log))
{
    connect(this, &FileDownloaderHTTP::sigDownloadFile, this, &FileDownloaderHTTP::onDownloadFile);
    m_retryTimer->setSingleShot(true);
    // A coarse timer may fire a twentieth early, before the pause a server asked for is over.
    m_retryTimer->setTimerType(Qt::PreciseTimer);
    connect(m_retryTimer, &QTimer::timeout, this, &FileDownloaderHTTP::sendRequest);
}

quint64 FileDownloaderHTTP::startDownload(const QString& url, const QString& savePath)
{
    const quint64 request = ++m_requested;
    emit sigDownloadFile(url, savePath);
    return request;
}

void FileDownloaderHTTP::onDownloadFile(const QString& url, const QString& savePath)
{
    // Downloads begin in the order they were asked for, so this is the number the caller got.
    m_current = ++m_started;
    // A caller that gave up on an earlier request starts a new one: the old transfer
    // must not write into the new file nor report completion for it.
    abandonRunningDownload();
    m_log("try to download dev json...");

    const QUrl address(url, QUrl::TolerantMode);
    if (!address.isValid()) {
        qDebug() << "Invalid URL:" << url;
        m_log("Invalid URL");
        reportFailure("Index download failed: invalid address " + url);
        return;
    }
    m_address = address;
    m_savePath = savePath;
    m_retries = 0;
    m_sinceStart.start();
    sendRequest();
}

void FileDownloaderHTTP::sendRequest()
{
    m_file = new QFile(m_savePath);
    if (!m_file->open(QIODevice::WriteOnly)) {
        qDebug() << "Could not open file for writing:" << m_savePath;
        m_log("Could not open file for writing");
        reportFailure("Index download failed: could not open " + m_savePath + " for writing: " + m_file->errorString());
        delete m_file;
        m_file = nullptr;
        return;
    }

    m_writeError.clear();
    m_reply = m_manager->get(RequestPolicy::request(m_address));
    RequestPolicy::attach(m_reply);
    connect(m_reply, &QNetworkReply::readyRead, this, &FileDownloaderHTTP::onReadyRead);
    connect(m_reply, &QNetworkReply::downloadProgress, this, &FileDownloaderHTTP::onDownloadProgress);
    connect(m_reply, &QNetworkReply::finished, this, &FileDownloaderHTTP::onDownloadFinished);
    connect(m_reply, &QNetworkReply::errorOccurred, this, &FileDownloaderHTTP::onError);
}

bool FileDownloaderHTTP::retryLater(const RequestFailure& cause)
{
    if (m_retries >= kMaxRetries)
        return false;
    const int delay = RetryPolicy::nextDelayMs(m_retryDelayMs, m_retries + 1, cause);
    if (m_sinceStart.elapsed() + delay > kRetryWindowMs) {
        // The caller stops waiting before an answer could come: better not asked at all.
        qDebug() << "No retry: the next try would come after" << m_sinceStart.elapsed() + delay << "ms";
        return false;
    }
    ++m_retries;
    m_log(QString("Asking again in %1 s (retry %2 of %3)").arg(delay / 1000.0, 0, 'f', 1).arg(m_retries).arg(kMaxRetries));
    m_retryTimer->start(delay);
    return true;
}

void FileDownloaderHTTP::onReadyRead()
{
    if (!isCurrentReply(sender()))
        return;
    if (!m_file || !m_file->isOpen())
        return;
    const QByteArray data = m_reply->readAll();
    if (!FileCopy::writeAll(*m_file, data.constData(), data.size())) {
        // A body that cannot be stored whole is a failed download.
        m_writeError = "Could not write file: " + m_file->errorString();
        qDebug() << m_writeError << m_file->fileName();
        m_reply->abort();
    }
}

void FileDownloaderHTTP::onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    if (bytesTotal <= 0) {
        qDebug() << "Received:" << bytesReceived << "bytes";
        m_log(QString("Received:%1bytes").arg(bytesReceived));
        return;
    }
    const qint64 percent = bytesReceived * 100 / bytesTotal;
    qDebug() << "Progress:" << percent << "%";
    m_log(QString("Progress:%1%").arg(percent));
}

void FileDownloaderHTTP::onError(QNetworkReply::NetworkError code)
{
    qDebug() << "Download error:" << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(code);
    if (isCurrentReply(sender()))
        discardOutputFile();
}

void FileDownloaderHTTP::onDownloadFinished()
{
    if (!isCurrentReply(sender()))
        return;
    QString failure = m_writeError;
    const RequestFailure cause = RequestFailure::of(m_reply);
    if (failure.isEmpty() && cause.kind == RequestFailure::RedirectRefused)
        failure = "Redirect not followed: " + m_reply->errorString();
    if (failure.isEmpty() && cause.isFailure())
        failure = m_reply->errorString();
    if (m_file) {
        // The last buffered bytes go out here; close() would forget an error of theirs.
        if (!m_file->flush() && failure.isEmpty())
            failure = "Could not write file: " + m_file->errorString();
        m_file->close();
        if (!failure.isEmpty())
            m_file->remove();
        delete m_file;
        m_file = nullptr;
    }

    if (failure.isEmpty()) {
        qDebug() << "Download finished successfully.";
        m_log("Download finished successfully.");
        // Only now is the file complete on disk, so a reader that sees this finds it whole.
        m_finished = m_current;
    } else {
        qDebug() << "Download finished with error:" << failure;
        m_log("Download finished with error:" + failure);
        // A file that cannot be written, and a definite answer, are the same when asked again.
        const bool mayRetry = m_writeError.isEmpty() && cause.isFailure() && !cause.isFinal();
        if (!mayRetry || !retryLater(cause)) {
            reportFailure(m_writeError.isEmpty() && cause.isFailure()
                              ? cause.line("Index download")
                              : "Index download failed: " + failure + " (" + m_reply->url().toString() + ")");
        }
    }

    // Whatever the finished reply still reports belongs to no download.
    disconnect(m_reply, nullptr, this, nullptr);
    m_reply->deleteLater();
    m_reply = nullptr;
}

// Reports of a reply that was let go, or whose end was handled, never touch the current download.
bool FileDownloaderHTTP::isCurrentReply(const QObject* sender) const
{
    return sender && sender == m_reply;
}

void FileDownloaderHTTP::abandonRunningDownload()
{
    m_retryTimer->stop();
    if (!m_reply)
        return;
    qDebug() << "Abandoning unfinished download of" << m_reply->url().toString();
    disconnect(m_reply, nullptr, this, nullptr);
    m_reply->abort();
    m_reply->deleteLater();
    m_reply = nullptr;
    discardOutputFile();
}

void FileDownloaderHTTP::reportFailure(const QString& line)
{
    qDebug() << line;
    m_failureLine = line;
    // Only now may the caller read the line.
    m_failed = m_current;
}

void FileDownloaderHTTP::discardOutputFile()
{
    if (!m_file)
        return;
    m_file->close();
    m_file->remove();
    delete m_file;
    m_file = nullptr;
}
