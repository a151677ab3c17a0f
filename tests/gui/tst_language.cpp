/*
 * Exercises the language table singleton and the locale helpers. initTestCase makes an empty
 * temporary folder the working directory, then calls initLanguage once with a handler that keeps
 * only critical messages, so missingFilesAreReported can count the reports. Every later case
 * reuses that one loaded instance. Because lookup and setLanguageString change the shared current
 * language, each lookup row sets it first instead of relying on earlier rows. The locale cases
 * check how environment variables map to a territory, and how a window built afterwards follows
 * the territory remembered before the environment is switched to the C locale.
 */
#include "shell/backgroundwidget.h"
#include "shell/bringtoforeground.h"
#include "common/languageutilities.h"
#include "common/systemlocale.h"

#include <QFile>
#include <QLabel>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// Filled only while the handler installed in initTestCase is active, so it holds just the messages
// of the single initLanguage call.
QStringList criticalLines;

// Drops every message type except critical and does not forward anything to the previous handler.
void collectCriticals(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtCriticalMsg)
        criticalLines << message;
}

// Keys in file order; QJsonObject would sort them.
QStringList keysInOrder(const QString &path)
{
    // An unreadable path gives an empty list, which then fails the size check in
    // filesHoldTheSameKeysInOrder.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList keys;
    // Captures the quoted text at the start of a line when a colon follows, allowing escaped
    // characters inside; for example, a line holding "Log": "日志", yields Log. Only one member per
    // line is seen, and keys of nested objects would be collected too.
    static const QRegularExpression member(QStringLiteral("^\\s*\"((?:[^\"\\\\]|\\\\.)*)\"\\s*:"));
    // On CRLF files a trailing carriage return stays on each line; it sits after the colon, so the
    // match is unaffected.
    for (const QByteArray &line : file.readAll().split('\n')) {
        const auto match = member.match(QString::fromUtf8(line));
        if (match.hasMatch())
            keys << match.captured(1);
    }
    return keys;
}
} // namespace

class TestLanguage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void missingFilesAreReported();
    void lookup_data();
    void lookup();
    void setLanguageString();
    void isTranslationExist();
    void filesHoldTheSameKeysInOrder();
    void territoryFromEnvironment_data();
    void territoryFromEnvironment();
    void windowFollowsRememberedTerritory_data();
    void windowFollowsRememberedTerritory();

private:
    // Points at the process-wide singleton; it is not owned and never deleted here.
    LanguageUtilities *languages = nullptr;
    // Lives as long as the test object, so the working directory set in initTestCase stays valid
    // for every case.
    QTemporaryDir workDir;
};

void TestLanguage::initTestCase()
{
    // Done before the singleton first loads, so any relative path the code under test uses
    // resolves inside this empty folder.
    QVERIFY(QDir::setCurrent(workDir.path()));
    languages = LanguageUtilities::instance();
    // The handler is in place only around initLanguage, so only that call's critical messages are
    // counted; the previous handler comes back right after.
    QtMessageHandler previous = qInstallMessageHandler(collectCriticals);
    languages->initLanguage();
    qInstallMessageHandler(previous);
}

// This binary ships a table for "de"; the ten other codes without a file are reported.
void TestLanguage::missingFilesAreReported()
{
    QCOMPARE(criticalLines.size(), 10);
    // Only the prefix is fixed; the error info after it is not checked.
    QVERIFY(criticalLines.first().startsWith(
        QStringLiteral("Unable to open file :/JsonLanguage/ar.json, error info: ")));
    // A report naming any of these three codes would mean its table failed to load.
    QVERIFY(!criticalLines.join('\n').contains(QStringLiteral("/de.json")));
    QVERIFY(!criticalLines.join('\n').contains(QStringLiteral("/en.json")));
    QVERIFY(!criticalLines.join('\n').contains(QStringLiteral("/zh_CN.json")));
}

// Columns are the language set before the lookup, the key, the fallback passed in, an explicit
// language argument (empty means the current one), and the expected result. The rows cover a
// present key, a key absent everywhere, an empty or non-string value in the de table, and an
// explicit language overriding the current one.
void TestLanguage::lookup_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("fallback");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("expected");

    const QString merging = QStringLiteral("Current Status: Merging Files...");
    const QString mergingZh = QStringLiteral("当前状态: 合并文件...");
    // The expected value differs from the key, which shows the result comes from the en table and
    // is not the key echoed back.
    QTest::newRow("present, english") << "en" << merging << mergingZh << "" << "CurrentStatus: Merging Files...";
    QTest::newRow("present, chinese") << "zh_CN" << merging << "fallback" << "" << mergingZh;
    // The value's trailing colon and space survive, so the lookup does not trim.
    QTest::newRow("leading and trailing spaces kept")
        << "en" << "Device Model" << "设备型号: " << "" << "DeviceModel: ";
    QTest::newRow("key in neither file") << "en" << "Current Status: ensurePath Failed!"
                                         << "当前状态: 确保路径失败!" << "" << "当前状态: 确保路径失败!";
    QTest::newRow("empty text") << "de" << "Log" << "日志" << "" << "日志";
    QTest::newRow("value not a string") << "de" << "Device Detected" << "发现设备" << "" << "发现设备";
    QTest::newRow("present in table of its own") << "de" << "Device Model" << "x" << "" << "Gerätemodell: ";
    // fr passes setLanguageString, because the QCOMPARE in lookup requires it, yet it has no
    // table, so the fallback comes back.
    QTest::newRow("listed code without file") << "fr" << "Log" << "日志" << "" << "日志";
    // The explicit en beats the current zh_CN, giving the English value Log instead of the
    // fallback x.
    QTest::newRow("explicit language over current") << "zh_CN" << "Log" << "x" << "en" << "Log";
    QTest::newRow("explicit language without file") << "en" << "Log" << "日志" << "ko" << "日志";
    QTest::newRow("explicit unknown code") << "en" << "Log" << "日志" << "xx" << "日志";
}

// currentLanguage is checked right after setting it, so a row whose code is rejected fails there
// instead of silently looking up in the previous language.
void TestLanguage::lookup()
{
    QFETCH(QString, current);
    languages->setLanguageString(current);
    QCOMPARE(languages->currentLanguage(), current);
    QFETCH(QString, key);
    QFETCH(QString, fallback);
    QFETCH(QString, language);
    QTEST(languages->getTranslation(key, fallback, language), "expected");
}

// Neither xx nor ZH_CN may move the reported code away from zh_CN; setting en afterwards shows
// that a valid code still takes effect.
void TestLanguage::setLanguageString()
{
    languages->setLanguageString(QStringLiteral("zh_CN"));
    languages->setLanguageString(QStringLiteral("xx"));
    QCOMPARE(languages->currentLanguage(), QStringLiteral("zh_CN"));
    languages->setLanguageString(QStringLiteral("ZH_CN"));
    QCOMPARE(languages->currentLanguage(), QStringLiteral("zh_CN"));
    languages->setLanguageString(QStringLiteral("en"));
    QCOMPARE(languages->currentLanguage(), QStringLiteral("en"));
}

void TestLanguage::isTranslationExist()
{
    // True when the text equals some table's value for the key: the zh_CN value for Log, or the de
    // value for Device Model. Matching is exact: a lowercase log fails, a value belonging to
    // another key fails, and an unknown key fails even with an empty text.
    QVERIFY(languages->isTranslationExist(QStringLiteral("Log"), QStringLiteral("日志")));
    QVERIFY(languages->isTranslationExist(QStringLiteral("Device Model"), QStringLiteral("Gerätemodell: ")));
    QVERIFY(!languages->isTranslationExist(QStringLiteral("Log"), QStringLiteral("log")));
    QVERIFY(!languages->isTranslationExist(QStringLiteral("Log"), QStringLiteral("设备型号: ")));
    QVERIFY(!languages->isTranslationExist(QStringLiteral("No such key"), QString()));
}

void TestLanguage::filesHoldTheSameKeysInOrder()
{
    // Key order is read from the raw files. The check expects 41 keys, the same order in en and
    // zh_CN, no duplicates, and a non-empty value for every key in both languages. The empty
    // fallback makes any missing value show up as empty.
    QStringList english = keysInOrder(QStringLiteral(":/JsonLanguage/en.json"));
    const QStringList chinese = keysInOrder(QStringLiteral(":/JsonLanguage/zh_CN.json"));
    QCOMPARE(english.size(), 41);
    QCOMPARE(chinese, english);
    // removeDuplicates returns how many entries it dropped, so 0 means every key is unique.
    QCOMPARE(english.removeDuplicates(), 0);
    for (const QString &key : english) {
        QVERIFY2(!languages->getTranslation(key, QString(), QStringLiteral("en")).isEmpty(), qPrintable(key));
        QVERIFY2(!languages->getTranslation(key, QString(), QStringLiteral("zh_CN")).isEmpty(), qPrintable(key));
    }
}

// Precedence runs LC_ALL, then LC_MESSAGES, then LANG. The codeset after the dot and a modifier
// after @ do not change the result, and C or POSIX give no territory.
void TestLanguage::territoryFromEnvironment_data()
{
    QTest::addColumn<QByteArray>("lcAll");
    QTest::addColumn<QByteArray>("lcMessages");
    QTest::addColumn<QByteArray>("lang");
    QTest::addColumn<QLocale::Territory>("expected");

    QTest::newRow("LANG mainland") << QByteArray() << QByteArray() << QByteArray("zh_CN.UTF-8") << QLocale::China;
    QTest::newRow("LANG with modifier") << QByteArray() << QByteArray() << QByteArray("zh_CN@pinyin")
                                        << QLocale::China;
    QTest::newRow("Taiwan") << QByteArray() << QByteArray() << QByteArray("zh_TW.UTF-8") << QLocale::Taiwan;
    QTest::newRow("Hong Kong") << QByteArray() << QByteArray() << QByteArray("zh_HK.UTF-8") << QLocale::HongKong;
    QTest::newRow("Britain") << QByteArray() << QByteArray() << QByteArray("en_GB.UTF-8")
                             << QLocale::UnitedKingdom;
    QTest::newRow("LC_ALL wins") << QByteArray("de_DE.UTF-8") << QByteArray("zh_CN.UTF-8")
                                 << QByteArray("zh_CN.UTF-8") << QLocale::Germany;
    QTest::newRow("LC_MESSAGES over LANG") << QByteArray() << QByteArray("zh_CN.UTF-8") << QByteArray("en_US")
                                           << QLocale::China;
    QTest::newRow("C locale") << QByteArray() << QByteArray() << QByteArray("C.UTF-8") << QLocale::AnyTerritory;
    // An LC_ALL of POSIX still takes precedence, so the zh_CN in LANG is never consulted.
    QTest::newRow("POSIX") << QByteArray("POSIX") << QByteArray() << QByteArray("zh_CN") << QLocale::AnyTerritory;
    QTest::newRow("nothing set") << QByteArray() << QByteArray() << QByteArray() << QLocale::AnyTerritory;
}

void TestLanguage::territoryFromEnvironment()
{
    QFETCH(QByteArray, lcAll);
    QFETCH(QByteArray, lcMessages);
    QFETCH(QByteArray, lang);
    QTEST(SystemLocale::territoryFromEnvironment(lcAll, lcMessages, lang), "expected");
}

void TestLanguage::windowFollowsRememberedTerritory_data()
{
    // Only the zh_CN row gets the Chinese string, title and picture. zh_TW gets the same results
    // as en_US, so the territory decides, not the language.
    QTest::addColumn<QByteArray>("userLocale");
    QTest::addColumn<QString>("merging");
    QTest::addColumn<QString>("backdropTitle");
    QTest::addColumn<QString>("startPicture");

    QTest::newRow("mainland China") << QByteArray("zh_CN.UTF-8") << "当前状态: 合并文件..." << "固件升级"
                                    << "url(:/images/Button.png)";
    QTest::newRow("United States") << QByteArray("en_US.UTF-8") << "CurrentStatus: Merging Files..."
                                   << "Velmar" << "url(:/images/ENButton.png)";
    QTest::newRow("Taiwan") << QByteArray("zh_TW.UTF-8") << "CurrentStatus: Merging Files..." << "Velmar"
                            << "url(:/images/ENButton.png)";
}

// main remembers the user's territory, then sets the C locale; the window must follow the former.
void TestLanguage::windowFollowsRememberedTerritory()
{
    QFETCH(QByteArray, userLocale);
    // LC_ALL alone carries the user's locale here, overriding whatever LANG the test runner has.
    qputenv("LC_ALL", userLocale);
    // Must run before the switch below; afterwards it would see C.UTF-8, which
    // territoryFromEnvironment maps to no territory.
    SystemLocale::rememberUserTerritory();
    qputenv("LANG", "C.UTF-8");
    qputenv("LC_ALL", "C.UTF-8");

    // Both widgets are built after the switch to C, so their language choice can only come from
    // the remembered territory.
    BackgroundWidget backdrop;
    bringToForeground window(&backdrop, false, false, QString());
    // The empty language argument means the current language, so the result shows which language
    // was in effect once the window was built.
    QTEST(languages->getTranslation(QStringLiteral("Current Status: Merging Files..."),
                                    QStringLiteral("当前状态: 合并文件..."), QString()),
          "merging");
    QTEST(backdrop.windowTitle(), "backdropTitle");
    QFETCH(QString, startPicture);
    QVERIFY2(window.startButton->styleSheet().contains(
                 QStringLiteral("QPushButton {    border: none;    background-image: ") + startPicture),
             qPrintable(window.startButton->styleSheet()));
}

QTEST_MAIN(TestLanguage)
#include "tst_language.moc"
