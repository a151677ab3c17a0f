#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

// Every visible text by English key, loaded once from the language files in the resources.
// Built on the main thread before any worker starts; read-only afterwards.
class LanguageUtilities : public QObject
{
    Q_OBJECT

public:
    static LanguageUtilities *instance(QObject *parent = nullptr);

    void initLanguage();
    void setLanguageString(const QString &language);
    QString getTranslation(const QString &key, QString fallback, const QString &language) const;
    bool isTranslationExist(const QString &key, const QString &text) const;

    QString currentLanguage() const { return m_currentLanguage; }

private:
    explicit LanguageUtilities(QObject *parent);

    using Table = QMap<QString, QString>;

    QString m_currentLanguage = QStringLiteral("en");
    QStringList m_languages;
    QMap<QString, Table> m_tables;
};
