/*
 * Defines the status and language logging categories, and the start-up filter rules that silence
 * default debug lines and language critical lines.
 */
#include "common/messageoutput.h"

Q_LOGGING_CATEGORY(lcStatus, "velmar.status", QtWarningMsg)
Q_LOGGING_CATEGORY(lcLanguage, "velmar.language")

namespace MessageOutput {

QString quietRules()
{
    return QStringLiteral("default.debug=false\nvelmar.language.critical=false");
}

void applyQuietRules()
{
    QLoggingCategory::setFilterRules(quietRules());
}

} // namespace MessageOutput
