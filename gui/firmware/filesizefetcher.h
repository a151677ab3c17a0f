#pragma once

#include <QObject>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// Learns a remote file's size from the headers of a GET and cancels it before the body.
// The driver polls m_fileSize.
class FileSizeFetcher : public QObject
{
    Q_OBJECT

public:
    FileSizeFetcher(const QUrl& url, QObject* parent = nullptr);

    void fetchFileSize();
    // All probes used up without learning a size.
    bool hasGivenUp() const { return m_givenUp; }

    qint64 m_fileSize = 0;

public slots:
    void onMetaDataChanged();
    void onFinished(QNetworkReply* reply);

private:
    const int m_maxRetries = 999;
    int m_retryCount = 0;
    QUrl m_url;
    QNetworkAccessManager* m_manager;
    QNetworkReply* m_reply = nullptr;
    bool m_givenUp = false;
};
