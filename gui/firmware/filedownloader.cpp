#include "firmware/filedownloader.h"

#include "firmware/filecopy.h"
#include "firmware/requestpolicy.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSslSocket>
#include <QTimer>

namespace {

// Qt stops reading a connection while this much of its body waits unread, so a part
// never holds more than this in memory however fast the server sends.
constexpr qint64 kReadBufferBytes = 128 * 1024;

int httpStatus(QNetworkReply* reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// "bytes 100-199/1000" -> 100; -1 when the header does not have that form.
qint64 contentRangeFirstByte(const QByteArray& header)
{
    const QByteArray spec = header.trimmed();
    if (!spec.startsWith("bytes "))
        return -1;
    const int dash = spec.indexOf('-');
    bool ok = false;
    const qint64 first = spec.mid(6, dash - 6).trimmed().toLongLong(&ok);
    return (dash > 6 && ok) ? first : -1;
}

} // namespace

FileDownloader::FileDownloader(const QUrl& url, const QString& savePath, QObject* parent)
    : QObject(parent), m_savePath(savePath), m_url(url)
{
    if (!QSslSocket::supportsSsl()) {
        // Without TLS the part fails at its first start (see start()).
        qCritical() << "SSL is not supported!";
        return;
    }
    m_manager = new QNetworkAccessManager(this);
    connect(m_manager, &QNetworkAccessManager::finished, this, &FileDownloader::onFinished);
}

FileDownloader::~FileDownloader() = default;

void FileDownloader::start()
{
    if (!m_manager) {
        failForGood(RequestFailure::ofKind(RequestFailure::Other, m_url, "no TLS support, nothing can be downloaded"));
        return;
    }
    // A part file that vanished holds nothing: never resume past bytes that are gone.
    const QFileInfo partFile(m_savePath);
    m_bytesAtStart = partFile.exists() ? partFile.size() : 0;

    QNetworkRequest request = RequestPolicy::request(m_url);
    if (m_bytesAtStart > 0 && !isRanged())
        request.setRawHeader("Range", QByteArray("bytes=") + QByteArray::number(m_bytesAtStart) + "-");
    if (m_bytesAtStart > 0)
        qDebug() << "Resuming from byte:" << m_bytesAtStart;
    if (isRanged()) {
        if (m_bytesAtStart > 0) {
            m_currentPackDownloadSize = m_bytesAtStart;
            if (m_bytesAtStart + m_rangeStart >= m_rangeEnd) {
                qDebug() << "下载已完成";
                m_state = Finished;
                return;
            }
        }
        request.setRawHeader("Range", QString("bytes=%1-%2")
                                          .arg(m_rangeStart + m_bytesAtStart)
                                          .arg(m_rangeEnd - 1)
                                          .toLatin1());
    }

    // Over HTTP/2 Qt ignores the read-buffer limit and buffers whole ranges in memory.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    m_reply = m_manager->get(request);
    m_reply->setReadBufferSize(kReadBufferBytes);
    RequestPolicy::attach(m_reply);
    connect(m_reply, &QNetworkReply::readyRead, this, &FileDownloader::onReadyRead);
    connect(m_reply, &QNetworkReply::downloadProgress, this, &FileDownloader::onDownloadProgress);
    connect(m_reply, &QNetworkReply::errorOccurred, this, &FileDownloader::onErrorOccurred);
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &FileDownloader::onMetaDataChanged);
    m_state = Downloading;
}

void FileDownloader::onMetaDataChanged()
{
    if (m_state == Paused || !m_reply)
        return;
    if (m_reply->hasRawHeader("Content-Range")) {
        const QList<QByteArray> parts = m_reply->rawHeader("Content-Range").split('/');
        if (parts.size() == 2)
            m_totalSize = parts.at(1).trimmed().toLongLong();
    } else if (m_reply->hasRawHeader("Content-Length")) {
        m_totalSize = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    }
    qDebug() << "Total file size:" << m_totalSize;

    const int status = httpStatus(m_reply);
    if (!isRanged() && m_bytesAtStart > 0 && status == 200) {
        // The server cannot resume this file and sends all of it: start over.
        qDebug() << "No resumption here: downloading the whole file again";
        m_file.reset();
        QFile::resize(m_savePath, 0);
        m_bytesAtStart = 0;
        m_currentPackDownloadSize = 0;
        return;
    }
    if (isRanged() && status >= 200 && status < 300 && status != 206) {
        // The whole file is coming, not our range: asking again gets the same.
        takeReply()->abort();
        failForGood(RequestFailure::ofKind(RequestFailure::IgnoresRanges, m_url));
        return;
    }
    if (!answerMatchesRequest(m_reply)) {
        // Appending these bytes would corrupt the part, and asking again gets the same answer.
        takeReply()->abort();
        failForGood(RequestFailure::ofKind(RequestFailure::Other, m_url,
                                           "the server answered with another range than asked for"));
    }
}

bool FileDownloader::answerMatchesRequest(QNetworkReply* reply) const
{
    const int status = httpStatus(reply);
    if (status < 200 || status >= 300 || !reply->request().hasRawHeader("Range"))
        return true; // errors take the error path; an unranged request takes any body
    if (status != 206)
        return false;
    return contentRangeFirstByte(reply->rawHeader("Content-Range")) == m_rangeStart + m_bytesAtStart;
}

void FileDownloader::onReadyRead()
{
    if (m_state == Paused || !m_reply)
        return;
    const int status = httpStatus(m_reply);
    if (status < 200 || status >= 300) {
        m_reply->readAll(); // an error page is no part of the image
        return;
    }
    if (!m_file) {
        m_file = std::make_unique<QFile>(m_savePath);
        if (!m_file->open(QIODevice::Append | QIODevice::Unbuffered)) {
            qCritical() << "Unable to open file for writing:" << m_savePath;
            failToWrite();
            return;
        }
    }
    const QByteArray data = m_reply->readAll();
    if (isRanged() && m_file->size() + data.size() > partLength()) {
        takeReply()->abort();
        failForGood(RequestFailure::ofKind(RequestFailure::Other, m_url,
                                           "the server sent more bytes than the range holds"));
        return;
    }
    if (!FileCopy::writeAll(*m_file, data.constData(), data.size())) {
        qCritical() << "Unable to write file:" << m_savePath << m_file->errorString();
        failToWrite();
        return;
    }
    if (!data.isEmpty())
        m_failuresInARow = 0;
}

void FileDownloader::onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    if (m_state == Paused)
        return;
    qDebug() << "Download progress:" << bytesReceived << "/" << bytesTotal;
    if (bytesReceived != 0 && bytesTotal != 0)
        m_currentPackDownloadSize = bytesReceived + m_bytesAtStart;
    qDebug() << "CurrentPackDownloadSize: " << m_currentPackDownloadSize << "m_totalSize: " << m_totalSize;
}

void FileDownloader::onErrorOccurred(QNetworkReply::NetworkError code)
{
    if (m_state == Paused)
        return;
    // The reply finishes right after its error; onFinished decides between 416 and a retry.
    qCritical() << "Network error occurred:"
                << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(code);
}

void FileDownloader::onFinished(QNetworkReply* reply)
{
    reply->deleteLater();
    if (reply != m_reply || m_state == Paused)
        return; // an abandoned request: its outcome belongs to nobody
    m_reply = nullptr;
    m_file.reset();

    const RequestFailure failure = RequestFailure::of(reply);
    if (!failure.isFailure()) {
        const qint64 onDisk = QFileInfo(m_savePath).size();
        if (isRanged() && onDisk < partLength()) {
            // A body without a length ends at a closed connection, maybe early: resume.
            qCritical() << "Download ended short:" << onDisk << "of" << partLength() << "bytes";
            retryAfter(RequestFailure::ofKind(RequestFailure::ConnectionClosed, m_url));
            return;
        }
        qDebug() << "Download completed successfully!";
        if (isRanged())
            m_currentPackDownloadSize = onDisk;
        m_state = Finished;
        return;
    }

    const int status = httpStatus(reply);
    qCritical() << "Download failed:" << reply->errorString();
    qDebug() << "state Code: " << status;
    if (status == 416) {
        qDebug() << "you download success";
        m_state = Finished;
        return;
    }
    if (failure.isFinal())
        failForGood(failure);
    else
        retryAfter(failure);
}

void FileDownloader::retryAfter(const RequestFailure& failure)
{
    m_lastFailure = failure;
    m_state = Failed;
    retryDownload();
}

void FileDownloader::retryDownload()
{
    if (m_state == Paused)
        return;
    if (m_retryCount >= m_maxRetries) {
        qCritical() << "Maximum retry attempts reached. Download failed.";
        m_failedForGood = true;
        return;
    }
    if (m_budget && !m_budget->take()) {
        qCritical() << "The download's retries are used up. Download failed.";
        m_failedForGood = true;
        return;
    }
    ++m_retryCount;
    ++m_failuresInARow;
    const int wanted = RetryPolicy::nextDelayMs(m_retryDelayMs, m_failuresInARow, m_lastFailure);
    const int delay = m_pacer ? m_pacer->book(wanted) : wanted;
    qDebug() << "Retrying download. Attempt:" << m_retryCount << "in" << delay << "ms";
    if (QNetworkReply* reply = takeReply())
        reply->abort();
    // A coarse timer may fire a twentieth early, before the pause a server asked for is over.
    QTimer::singleShot(delay, Qt::PreciseTimer, this, [this] {
        if (m_state == Failed && !m_failedForGood)
            start();
    });
}

void FileDownloader::pause()
{
    if (m_state != Downloading)
        return;
    m_state = Paused;
    if (QNetworkReply* reply = takeReply())
        reply->abort();
    qDebug() << "Download paused";
}

void FileDownloader::resume()
{
    if (m_state != Paused)
        return;
    qDebug() << "Resuming download";
    m_state = Downloading;
    start();
}

void FileDownloader::PauseOrResume()
{
    if (m_state == Paused)
        resume();
    else if (m_state == Downloading)
        pause();
}

void FileDownloader::failToWrite()
{
    // Not the server's fault, and no retry would find more room: said as it is, at once.
    const QString cause = QFileInfo(m_savePath).fileName() + ": " + m_file->errorString();
    takeReply()->abort();
    failForGood(RequestFailure::ofKind(RequestFailure::LocalWrite, m_url, cause));
}

void FileDownloader::failForGood(const RequestFailure& failure)
{
    qCritical() << "Part download failed for good:" << failure.cause();
    m_lastFailure = failure;
    m_state = Failed;
    m_failedForGood = true;
}

QNetworkReply* FileDownloader::takeReply()
{
    QNetworkReply* reply = m_reply;
    m_reply = nullptr;
    m_file.reset();
    if (reply)
        disconnect(reply, nullptr, this, nullptr);
    return reply;
}
