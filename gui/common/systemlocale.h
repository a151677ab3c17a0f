#pragma once

#include <QByteArray>
#include <QLocale>

// The territory of the user's own locale. main overrides LANG and LC_ALL before the
// application exists, after which QLocale::system() on Linux no longer tells the user's
// territory; so main remembers it first.
namespace SystemLocale {

void rememberUserTerritory();
QLocale::Territory userTerritory();
bool isMainlandChina();

// POSIX precedence for the language of messages: LC_ALL, then LC_MESSAGES, then LANG.
QLocale::Territory territoryFromEnvironment(const QByteArray &lcAll, const QByteArray &lcMessages,
                                           const QByteArray &lang);

} // namespace SystemLocale
