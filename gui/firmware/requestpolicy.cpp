/*
 * Builds network requests with a stall timeout and redirects that the caller must approve. It also
 * hooks each reply so that TLS errors are recorded and only https-to-https redirects are followed;
 * any other redirect is aborted. The outcome is stored as dynamic properties on the reply, and
 * isRedirectFailure, refusedRedirect and tlsErrors read those properties back. attach must
 * therefore run before the reply can emit its signals. The timeout is a process-wide atomic, so a
 * change only affects requests built after it, on any thread.
 */
#include "firmware/requestpolicy.h"

#include <QDebug>
#include <QNetworkReply>
#include <QSslError>

#include <atomic>

namespace RequestPolicy {

namespace {

std::atomic<int> g_stallTimeoutMs{30000};

const char kRedirectRefused[] = "velmarRedirectRefused";
const char kRedirected[] = "velmarRedirected";
const char kTlsErrors[] = "velmarTlsErrors";

} // namespace

int stallTimeoutMs()
{
    return g_stallTimeoutMs;
}

void setStallTimeoutMs(int milliseconds)
{
    g_stallTimeoutMs = milliseconds;
}

QNetworkRequest request(const QUrl& url)
{
    QNetworkRequest request(url);
    // Qt aborts the reply when no bytes move for this long, however long the whole transfer takes.
    request.setTransferTimeout(stallTimeoutMs());
    // Under this policy Qt follows a redirect only after redirectAllowed is emitted, so each hop
    // depends on the handler in attach.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    return request;
}

bool allowsRedirect(const QUrl& from, const QUrl& to)
{
    return from.scheme() == "https" && from.resolved(to).scheme() == "https";
}

void attach(QNetworkReply* reply)
{
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply](const QList<QSslError>& errors) {
        QStringList problems;
        for (const QSslError& error : errors)
            problems << error.errorString();
        // A later sslErrors signal replaces the earlier text instead of adding to it.
        reply->setProperty(kTlsErrors, problems.join("; "));
    });
    // The reply already carries the new address when it asks, so remember where it is.
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, from = reply->request().url()](const QUrl& to) mutable {
        const QUrl target = from.resolved(to);
        if (allowsRedirect(from, target)) {
            // Advancing the captured address means each hop of a chain is judged, and resolved,
            // against the address before it.
            from = target;
            reply->setProperty(kRedirected, true);
            emit reply->redirectAllowed();
            return;
        }
        qCritical() << "Redirect refused:" << from.toString() << "->" << target.toString();
        reply->setProperty(kRedirectRefused, from.toString() + " -> " + target.toString());
        reply->abort();
    });
}

bool isRedirectFailure(const QNetworkReply* reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Qt may end a redirect it did not follow without an error, and after a chain of
    // redirects it was seen to end on no answer at all (status 100, its initial value).
    const bool noFinalAnswer = status < 200 || (status >= 300 && status < 400);
    // Example: a reply that ends with no error but with status 302 counts as a redirect failure,
    // while one ending with status 404 does not.
    const bool afterRedirect = reply->property(kRedirected).toBool() || reply->error() == QNetworkReply::NoError;
    return reply->error() == QNetworkReply::TooManyRedirectsError ||
           reply->error() == QNetworkReply::InsecureRedirectError || reply->property(kRedirectRefused).isValid() ||
           (noFinalAnswer && afterRedirect);
}

QString refusedRedirect(const QNetworkReply* reply)
{
    return reply->property(kRedirectRefused).toString();
}

QString tlsErrors(const QNetworkReply* reply)
{
    return reply->property(kTlsErrors).toString();
}

} // namespace RequestPolicy
