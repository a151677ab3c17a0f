/*
 * Turns a finished QNetworkReply into a RequestFailure, words it for a log line, and works out how
 * long to wait before asking again. of() looks at a redirect failure first, then at an HTTP status
 * of 400 or more (reading Retry-After), and only then at the network error code. isFinal() decides
 * whether a retry could get another answer. RetryPolicy combines a randomly varied doubling delay
 * with the server's Retry-After. RetryBudget and RetryPacer are each shared by one download: the
 * first caps how many retries it makes, the second spaces them on one clock.
 */
#include "firmware/retrypolicy.h"

#include "firmware/requestpolicy.h"

#include <QDateTime>
#include <QNetworkReply>
#include <QRandomGenerator>

#include <algorithm>

namespace {

// HTTP/2 carries no reason phrase: the usual ones, so that a line reads the same either way.
QString usualReason(int status)
{
    // Any status not listed gives an empty phrase, and cause() then trims the line down to "HTTP
    // <code>".
    switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return QString();
    }
}

} // namespace

RequestFailure RequestFailure::ofKind(Kind kind, const QUrl& url, const QString& detail)
{
    RequestFailure failure;
    failure.kind = kind;
    failure.url = url;
    failure.detail = detail;
    return failure;
}

RequestFailure RequestFailure::of(const QNetworkReply* reply)
{
    const QUrl url = reply->url(); // after redirects: the address that failed
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // This comes first because a refused redirect aborts the reply, which would otherwise read as
    // OperationCanceledError and so as TimedOut. An unfollowed 3xx ends with NoError, which would
    // otherwise read as no failure at all.
    if (RequestPolicy::isRedirectFailure(reply)) {
        const QString refused = RequestPolicy::refusedRedirect(reply);
        // The refused hop is in the detail; the address is the one asked for.
        return ofKind(RedirectRefused, reply->request().url(), refused.isEmpty() ? reply->errorString() : refused);
    }
    // The status comes before reply->error(), so a server's 4xx or 5xx is reported as itself and
    // not as the error code Qt attaches to it.
    if (status >= 400) {
        const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        RequestFailure failure = ofKind(HttpStatus, url, reason.isEmpty() ? usualReason(status) : reason);
        failure.httpStatus = status;
        // This is read for every status of 400 or more, not just 429 or 503; with no header it
        // stays 0.
        failure.retryAfterMs = RetryPolicy::retryAfterMs(reply->rawHeader("Retry-After"), QDateTime::currentDateTimeUtc());
        return failure;
    }
    // Only replies with no HTTP status, or one below 400, get this far.
    switch (reply->error()) {
    case QNetworkReply::NoError:
        // NoError with a status below 400 that is not a redirect failure counts as no failure.
        return RequestFailure();
    case QNetworkReply::ConnectionRefusedError:
        return ofKind(ConnectionRefused, url);
    case QNetworkReply::HostNotFoundError:
        return ofKind(HostNotFound, url);
    case QNetworkReply::SslHandshakeFailedError: {
        const QString problems = RequestPolicy::tlsErrors(reply);
        return ofKind(Tls, url, problems.isEmpty() ? reply->errorString() : problems);
    }
    // Our own aborts take the reply away first; what is left is the stall limit.
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::TimeoutError:
        return ofKind(TimedOut, url);
    case QNetworkReply::RemoteHostClosedError:
        return ofKind(ConnectionClosed, url);
    default:
        return ofKind(Other, url, reply->errorString());
    }
}

bool RequestFailure::isFinal() const
{
    switch (kind) {
    case HttpStatus:
        // Only these three statuses are final; 429, 5xx and the rest may be asked again.
        return httpStatus == 403 || httpStatus == 404 || httpStatus == 410;
    case RedirectRefused:
    case IgnoresRanges:
    case NoSize:
    case LocalWrite: // asking again fills the same disk
        return true;
    default:
        return false;
    }
}

QString RequestFailure::cause() const
{
    // With no explicit port, "http" gets 80 and every other scheme 443, so an https address
    // without a port shows as host:443.
    const QString hostPort = url.host() + ":" + QString::number(url.port(url.scheme() == "http" ? 80 : 443));
    switch (kind) {
    case None:
        return "no failure";
    case ConnectionRefused:
        return "connection refused by " + hostPort;
    case HostNotFound:
        return "host not found: " + url.host();
    case Tls:
        return "TLS failure with " + hostPort + ": " + detail;
    case HttpStatus:
        // trimmed() drops the trailing space left when detail is empty.
        return QString("HTTP %1 %2").arg(httpStatus).arg(detail).trimmed();
    case RedirectRefused:
        return "redirect refused: " + detail;
    case TimedOut:
        // This uses the current stall limit: 30000 ms reads "30 s", 1500 ms reads "1.5 s".
        return QString("time-out: no data for %1 s").arg(RequestPolicy::stallTimeoutMs() / 1000.0);
    case ConnectionClosed:
        return "connection closed by " + hostPort + " before the end";
    case IgnoresRanges:
        return "the server ignores byte ranges";
    case NoSize:
        return "the server announces no size" + (detail.isEmpty() ? QString() : ": " + detail);
    case LocalWrite:
        return "cannot write " + detail;
    case Other:
        break;
    }
    // Other, and any kind not matched above, shows only its detail (Qt's error text).
    return detail;
}

QString RequestFailure::line(const QString& step) const
{
    return step + " failed: " + cause() + " (" + url.toString() + ")";
}

namespace RetryPolicy {

int delayMs(int firstDelayMs, int failuresInARow)
{
    // failuresInARow 1 gives 0 doublings, 2 gives 1, and 3 or more give 2; 0 or a negative value
    // gives 0. With firstDelayMs 1000 the bases run 1000, 2000, 4000, 4000.
    const int doublings = std::clamp(failuresInARow - 1, 0, 2);
    const double base = double(firstDelayMs) * (1 << doublings);
    // spread lies in [0.8, 1.2), so a base of 2000 becomes 1600 to 2399 after the int cut.
    const double spread = 0.8 + 0.4 * QRandomGenerator::global()->generateDouble();
    return int(base * spread);
}

int retryAfterMs(const QByteArray& header, const QDateTime& now)
{
    const QByteArray value = header.trimmed();
    if (value.isEmpty())
        return 0;
    qint64 milliseconds = 0;
    // Only plain digits count as delay seconds; a sign or a fraction falls through to date
    // parsing, fails there, and gives 0.
    if (std::all_of(value.cbegin(), value.cend(), [](char c) { return c >= '0' && c <= '9'; })) {
        bool fits = false;
        const qint64 seconds = value.toLongLong(&fits);
        // seconds is compared to the millisecond cap before it is multiplied, so seconds * 1000
        // cannot overflow. "120" gives 120000 and is clamped to 60000 below; a number too long for
        // qint64 fails toLongLong and takes the cap.
        milliseconds = fits && seconds < kRetryAfterCapMs ? seconds * 1000 : kRetryAfterCapMs;
    } else {
        // An HTTP-date ("Wed, 21 Oct 2015 07:28:00 GMT") is an RFC 2822 date whose zone is
        // spelt the old way.
        QString date = QString::fromLatin1(value);
        // Only a trailing " GMT" is rewritten; any other zone text must already suit RFC 2822.
        if (date.endsWith(QLatin1String(" GMT")))
            date = date.chopped(4) + QLatin1String(" +0000");
        const QDateTime at = QDateTime::fromString(date, Qt::RFC2822Date);
        if (!at.isValid())
            return 0;
        // A date in the past gives a negative value, which the clamp turns into 0.
        milliseconds = now.msecsTo(at);
    }
    return int(std::clamp<qint64>(milliseconds, 0, kRetryAfterCapMs));
}

int nextDelayMs(int firstDelayMs, int failuresInARow, const RequestFailure& failure)
{
    // A retryAfterMs of 0 (none asked) leaves the growing delay as it is.
    return std::max(delayMs(firstDelayMs, failuresInARow), failure.retryAfterMs);
}

} // namespace RetryPolicy

bool RetryBudget::take()
{
    // m_left never goes below 0; a budget built with 0 or fewer refuses the first take().
    if (m_left <= 0)
        return false;
    --m_left;
    return true;
}

RetryPacer::RetryPacer(int spacingMs) : m_spacingMs(spacingMs)
{
    // The clock starts at construction, so m_nextFreeMs = 0 is already past and the first booking
    // gets wantedMs unchanged.
    m_clock.start();
}

int RetryPacer::book(int wantedMs)
{
    const qint64 now = m_clock.elapsed();
    // With spacing 1000: at t=0 book(500) returns 500 and frees from 1500; at t=100 book(200) gets
    // max(300, 1500), returns 1400 and frees from 2500.
    const qint64 at = std::max(now + wantedMs, m_nextFreeMs);
    m_nextFreeMs = at + m_spacingMs;
    return int(at - now);
}
