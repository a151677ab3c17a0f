/*
 * Holds one key-to-text table per supported language, filled from the JSON files in the resources,
 * and answers lookups against the current or a given language. initLanguage must run before
 * setLanguageString can take effect, since the list of accepted codes is only set there.
 */
#include "common/languageutilities.h"

#include "common/messageoutput.h"

#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

LanguageUtilities::LanguageUtilities(QObject *parent)
    : QObject(parent)
{
}

LanguageUtilities *LanguageUtilities::instance(QObject *parent)
{
    // Created on the first call only; a parent passed later is ignored.
    static LanguageUtilities *single = new LanguageUtilities(parent);
    return single;
}

void LanguageUtilities::initLanguage()
{
    m_languages = {QStringLiteral("ar"), QStringLiteral("de"), QStringLiteral("en"),
                   QStringLiteral("es"), QStringLiteral("fr"), QStringLiteral("it"),
                   QStringLiteral("ja"), QStringLiteral("ko"), QStringLiteral("pl"),
                   QStringLiteral("pt"), QStringLiteral("ru"), QStringLiteral("zh_CN"),
                   QStringLiteral("zh_HK")};

    for (const QString &language : std::as_const(m_languages)) {
        const QString path = QStringLiteral(":/JsonLanguage/") + language + QStringLiteral(".json");
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            qCCritical(lcLanguage).noquote() << QStringLiteral("Unable to open file %1, error info: %2")
                               .arg(path, file.errorString());
            continue;
        }
        // A file that is not a JSON object yields an empty table, and non-string values become
        // empty texts, which lookups treat as missing.
        const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
        file.close();

        Table table;
        for (auto it = object.begin(); it != object.end(); ++it)
            table.insert(it.key(), it.value().toString());
        m_tables.insert(language, table);
    }
}

void LanguageUtilities::setLanguageString(const QString &language)
{
    // Unknown codes leave the current language unchanged.
    if (m_languages.contains(language))
        m_currentLanguage = language;
}

QString LanguageUtilities::getTranslation(const QString &key, QString fallback,
                                          const QString &language) const
{
    // An empty language means the current one; a missing table, a missing key or an empty text all
    // give the fallback.
    const auto table = m_tables.constFind(language.isEmpty() ? m_currentLanguage : language);
    if (table == m_tables.constEnd())
        return fallback;
    const QString text = table->value(key);
    return text.isEmpty() ? fallback : text;
}

bool LanguageUtilities::isTranslationExist(const QString &key, const QString &text) const
{
    // True when any loaded language maps the key to exactly this text.
    for (const QString &language : m_languages) {
        const auto table = m_tables.constFind(language);
        if (table != m_tables.constEnd() && table->contains(key) && table->value(key) == text)
            return true;
    }
    return false;
}
