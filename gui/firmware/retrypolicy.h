#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QUrl>

class QDateTime;
class QNetworkReply;

// Why a firmware request failed, said in one line a support engineer can act on, and
// whether asking again could ever get another answer.
struct RequestFailure {
    enum Kind {
        None,
        ConnectionRefused,
        HostNotFound,
        Tls,
        HttpStatus,
        RedirectRefused,
        TimedOut,
        ConnectionClosed,
        IgnoresRanges,
        NoSize,
        LocalWrite, // the body could not be stored: a full disk, a file size limit
        Other,
    };

    Kind kind = None;
    int httpStatus = 0;
    int retryAfterMs = 0; // how long the server asked us to stay away (Retry-After); 0: nothing asked
    QString detail; // the certificate's problem, the status text, the refused address, the
                    // file and the system's words, Qt's text
    QUrl url;

    // None for a reply that ended well.
    static RequestFailure of(const QNetworkReply* reply);
    static RequestFailure ofKind(Kind kind, const QUrl& url, const QString& detail = QString());

    bool isFailure() const { return kind != None; }
    // A definite answer: asking again gets the same one, so it is never asked again.
    bool isFinal() const;
    // "HTTP 404 Not Found", "connection refused by 127.0.0.1:8443", ...
    QString cause() const;
    // "<step> failed: <cause> (<address>)"
    QString line(const QString& step) const;
};

// When a failed request may be sent again.
namespace RetryPolicy {

// A server asking for a longer pause than this is taken at this word: a user waits at the
// other end.
constexpr int kRetryAfterCapMs = 60000;

// Delay before the next request after failuresInARow failures without progress (1: the
// first): doubling from firstDelayMs up to four times it, each varied by up to a fifth
// either way so that many users who failed together do not come back together.
int delayMs(int firstDelayMs, int failuresInARow);

// A Retry-After header (delay seconds, or an HTTP-date) as milliseconds from now, at most
// kRetryAfterCapMs; 0 when there is none, it cannot be read, or its time has passed.
int retryAfterMs(const QByteArray& header, const QDateTime& now);

// The delay before the next request: the growing one, or the server's Retry-After when
// that is longer.
int nextDelayMs(int firstDelayMs, int failuresInARow, const RequestFailure& failure);

} // namespace RetryPolicy

// The retries one download may still make, shared by all its requests (all parts of an
// image together): however many of them fail, and for however long, the server gets a
// bounded number of requests from one client. Used on one thread.
class RetryBudget
{
public:
    explicit RetryBudget(int retries) : m_left(retries) {}

    // Takes one retry; false when none is left.
    bool take();
    int left() const { return m_left; }

private:
    int m_left;
};

// Spaces out the retries of one download (its size probe and all its parts), so that
// however many of them fail at once, the server gets at most one retry per spacing.
// Used on one thread.
class RetryPacer
{
public:
    explicit RetryPacer(int spacingMs);

    // The delay to wait instead of wantedMs; books the slot it ends in.
    int book(int wantedMs);

private:
    QElapsedTimer m_clock;
    qint64 m_nextFreeMs = 0;
    int m_spacingMs;
};
