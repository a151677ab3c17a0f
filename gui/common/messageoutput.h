#pragma once

#include <QLoggingCategory>
#include <QString>

// Velmar's diagnostics on Qt's message output (its standard error), apart from the log lines.
// The debug stream (the default category's debug lines: per-model notes every second, many in
// Chinese) is for developers and stays off unless asked for; warnings and critical lines show.

// Every status title the window shows, at info level: "velmar.status: <title>". Off unless
// switched on, so that a script can follow an upgrade without reading the log window.
Q_DECLARE_LOGGING_CATEGORY(lcStatus)
// The language files that do not exist (eleven of the thirteen codes, on every start).
Q_DECLARE_LOGGING_CATEGORY(lcLanguage)

namespace MessageOutput {

// The rules a start applies: the debug stream and the language notes off. Qt applies
// QT_LOGGING_CONF and QT_LOGGING_RULES after these, so either switches them back on, for
// example QT_LOGGING_RULES="default.debug=true;velmar.*=true".
QString quietRules();
void applyQuietRules();

} // namespace MessageOutput
