/*
 * Reads the user's territory from the locale environment or from the system, caches it in an
 * atomic, and answers every territory question from that cache. rememberUserTerritory must run
 * before the environment is overridden; otherwise the first userTerritory call reads the
 * overridden values.
 */
#include "common/systemlocale.h"

#include <QString>

#include <atomic>

namespace SystemLocale {

namespace {
// Territory values are never negative, so -1 marks a cache that has not been filled yet.
constexpr int notRemembered = -1;
std::atomic<int> rememberedTerritory{notRemembered};

QLocale::Territory currentTerritory()
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
    return territoryFromEnvironment(qgetenv("LC_ALL"), qgetenv("LC_MESSAGES"), qgetenv("LANG"));
#else
    // Other platforms take the locale from the system settings, not from the environment.
    return QLocale::system().territory();
#endif
}
} // namespace

QLocale::Territory territoryFromEnvironment(const QByteArray &lcAll, const QByteArray &lcMessages,
                                           const QByteArray &lang)
{
    QByteArray name = lcAll;
    if (name.isEmpty())
        name = lcMessages;
    if (name.isEmpty())
        name = lang;

    // language[_territory][.codeset][@modifier]
    qsizetype end = name.size();
    // The name is cut at whichever of '.' or '@' comes first, so "de_DE.UTF-8@euro" leaves
    // "de_DE".
    for (char separator : {'.', '@'}) {
        const qsizetype at = name.indexOf(separator);
        if (at >= 0 && at < end)
            end = at;
    }
    const QByteArray base = name.left(end);
    if (base.isEmpty() || base == "C" || base == "POSIX")
        return QLocale::AnyTerritory;
    // QLocale parses the language_territory base; a bare language such as "de" gets whatever
    // territory QLocale picks for that language.
    return QLocale(QString::fromLatin1(base)).territory();
}

void rememberUserTerritory()
{
    rememberedTerritory = int(currentTerritory());
}

QLocale::Territory userTerritory()
{
    int territory = rememberedTerritory;
    // The cache is filled on first use when main did not fill it earlier.
    if (territory == notRemembered) {
        rememberUserTerritory();
        territory = rememberedTerritory;
    }
    return QLocale::Territory(territory);
}

bool isMainlandChina()
{
    return userTerritory() == QLocale::China;
}

} // namespace SystemLocale
