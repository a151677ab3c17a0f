#include "firmware/filedownloaderhttp.h"

#include <QDebug>
#include <QFile>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QUrl>

FileDownloaderHTTP::FileDownloaderHTTP(QObject* parent, LogSink log)
    : QObject(parent), m_manager(new QNetworkAccessManager(this)), m_log(std::move(log))
{
    connect(this, &FileDownloaderHTTP::sigDownloadFile, this, &FileDownloaderHTTP::onDownloadFile);
}

void FileDownloaderHTTP::onDownloadFile(const QString& url, const QString& savePath)
{
    downloadFinished = false;
    // A caller that gave up on an earlier request starts a new one: the old transfer
    // must not write into the new file nor report completion for it.
    abandonRunningDownload();
    m_log("try to download dev json...");

    const QUrl address(url, QUrl::TolerantMode);
    if (!address.isValid()) {
        qDebug() << "Invalid URL:" << url;
        m_log("Invalid URL");
        return;
    }

    m_file = new QFile(savePath);
    if (!m_file->open(QIODevice::WriteOnly)) {
        qDebug() << "Could not open file for writing:" << savePath;
        m_log("Could not open file for writing");
        delete m_file;
        m_file = nullptr;
        return;
    }

    m_reply = m_manager->get(QNetworkRequest(address));
    connect(m_reply, &QNetworkReply::readyRead, this, &FileDownloaderHTTP::onReadyRead);
    connect(m_reply, &QNetworkReply::downloadProgress, this, &FileDownloaderHTTP::onDownloadProgress);
    connect(m_reply, &QNetworkReply::finished, this, &FileDownloaderHTTP::onDownloadFinished);
    connect(m_reply, &QNetworkReply::errorOccurred, this, &FileDownloaderHTTP::onError);
}

void FileDownloaderHTTP::onReadyRead()
{
    if (!isCurrentReply(sender()))
        return;
    if (m_file && m_file->isOpen())
        m_file->write(m_reply->readAll());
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
    const bool ok = m_reply->error() == QNetworkReply::NoError;
    if (ok) {
        qDebug() << "Download finished successfully.";
        m_log("Download finished successfully.");
    } else {
        qDebug() << "Download finished with error:" << m_reply->errorString();
        m_log("Download finished with error:" + m_reply->errorString());
    }

    bool written = false;
    if (m_file) {
        written = m_file->flush();
        m_file->close();
        written = written && m_file->error() == QFileDevice::NoError;
        if (!written) {
            qDebug() << "Could not write file:" << m_file->fileName() << m_file->errorString();
            m_file->remove();
        }
        delete m_file;
        m_file = nullptr;
    }
    // Only now is the file complete on disk, so a reader that sees the flag finds it whole.
    if (ok && written)
        downloadFinished = true;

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
    if (!m_reply)
        return;
    qDebug() << "Abandoning unfinished download of" << m_reply->url().toString();
    disconnect(m_reply, nullptr, this, nullptr);
    m_reply->abort();
    m_reply->deleteLater();
    m_reply = nullptr;
    discardOutputFile();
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
