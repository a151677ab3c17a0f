/*
 * Resolves the content server's origin. A non-blank VELMAR_CONTENT_SERVER is used only if it
 * parses strictly as a bare http or https origin; anything else falls back to the built-in origin
 * with a warning. The firmware index URL is that origin plus a fixed path.
 */
#include "firmware/contentserver.h"

#include <QDebug>
#include <QUrl>

namespace ContentServer {

namespace {

const char kOverrideVariable[] = "VELMAR_CONTENT_SERVER";
const char kIndexPath[] = "/Korvane/firmware/firmware-version-check-test.json";

bool isUsableOrigin(const QUrl& url)
{
    const QString scheme = url.scheme();
    return url.isValid() && (scheme == "https" || scheme == "http") && !url.host().isEmpty()
           && (url.path().isEmpty() || url.path() == "/") && !url.hasQuery() && !url.hasFragment()
           && url.userInfo().isEmpty();
}

} // namespace

QString builtInOrigin()
{
    return QStringLiteral(VELMAR_CONTENT_SERVER_DEFAULT);
}

QString origin()
{
    const QString override = qEnvironmentVariable(kOverrideVariable).trimmed();
    if (override.isEmpty())
        return builtInOrigin();
    const QUrl url(override, QUrl::StrictMode);
    if (!isUsableOrigin(url)) {
        qWarning() << kOverrideVariable << "is not a scheme://host[:port] origin, ignored:" << override;
        return builtInOrigin();
    }
    // Drops a lone "/" so that joining kIndexPath gives no double slash.
    return url.toString(QUrl::RemovePath | QUrl::StripTrailingSlash);
}

QString firmwareIndexUrl()
{
    return origin() + kIndexPath;
}

} // namespace ContentServer
