#pragma once

#include <QNetworkRequest>
#include <QUrl>

class QNetworkReply;

// What every firmware request does alike: a connection that falls silent fails within a
// bounded time, like a dropped one, and redirects are followed only a few times and only
// from HTTPS to HTTPS.
namespace RequestPolicy {

constexpr int kMaxRedirects = 5;

// A request that moves no byte for this long fails with OperationCanceledError. The
// product allows 30 s; tests shorten it.
int stallTimeoutMs();
void setStallTimeoutMs(int milliseconds);

// A GET request for url under these rules; pass its reply to attach().
QNetworkRequest request(const QUrl& url);

bool allowsRedirect(const QUrl& from, const QUrl& to);

// Lets the reply follow each redirect the rules allow (a refused one aborts the reply,
// which then finishes with an error) and notes what went wrong on the way for
// RequestFailure: the refused address, the certificate's problems.
void attach(QNetworkReply* reply);

// What attach() noted: empty when nothing was.
QString refusedRedirect(const QNetworkReply* reply);
QString tlsErrors(const QNetworkReply* reply);

// The finished reply failed on a redirect, or ended without error but also without a 2xx
// answer (a redirect that was not followed): asking again gets the same answer.
bool isRedirectFailure(const QNetworkReply* reply);

} // namespace RequestPolicy
