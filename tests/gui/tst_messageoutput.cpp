// What the real Velmar prints on its standard error when started from a terminal: the debug
// stream and the notes about language files that do not exist stay off by default, warnings
// always show, and QT_LOGGING_RULES switches each stream back on.
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestMessageOutput : public QObject
{
    Q_OBJECT

private slots:
    void startUp_data();
    void startUp();
};

void TestMessageOutput::startUp_data()
{
    QTest::addColumn<QString>("rules"); // QT_LOGGING_RULES, "-" for unset
    QTest::addColumn<bool>("debug");
    QTest::addColumn<bool>("language");

    QTest::newRow("by default") << "-" << false << false;
    QTest::newRow("the debug stream asked for") << "default.debug=true" << true << false;
    QTest::newRow("the language notes asked for") << "velmar.language.critical=true" << false << true;
    QTest::newRow("all of Velmar's") << "default.debug=true;velmar.*=true" << true << true;
}

void TestMessageOutput::startUp()
{
    QFETCH(QString, rules);
    QFETCH(bool, debug);
    QFETCH(bool, language);

    // Velmar appends its log to its working folder.
    QTemporaryDir work;
    QVERIFY(work.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    environment.remove(QStringLiteral("QT_LOGGING_CONF"));
    if (rules != QLatin1String("-"))
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), rules);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("TMPDIR"), work.path());
    // A warning at start-up: it shows whatever the rules.
    environment.insert(QStringLiteral("VELMAR_CONTENT_SERVER"), QStringLiteral("not-an-origin"));

    QProcess velmar;
    velmar.setProcessEnvironment(environment);
    velmar.setWorkingDirectory(work.path());
    velmar.setStandardErrorFile(work.filePath(QStringLiteral("stderr.txt")));
    velmar.start(QStringLiteral(VELMAR_PATH), {});
    QVERIFY(velmar.waitForStarted());
    // The window's construction ends with the IAP dialog, which logs it; by then the start-up
    // lines have been written.
    const QString log = work.filePath(QStringLiteral("UPDLog.txt"));
    QTRY_VERIFY_WITH_TIMEOUT(readAll(log).contains("create IAPUpDate Mode done."), 60000);
    ::kill(pid_t(velmar.processId()), SIGTERM);
    QVERIFY(velmar.waitForFinished(20000));

    const QByteArray output = readAll(work.filePath(QStringLiteral("stderr.txt")));
    QVERIFY2(output.contains("VELMAR_CONTENT_SERVER is not a scheme://host[:port] origin, ignored"), output.constData());
    // Debug lines of the construction.
    QCOMPARE(output.contains("libusb_initRET:"), debug);
    QCOMPARE(output.contains("InitUseWirteType..."), debug);
    QCOMPARE(output.count("Unable to open file :/JsonLanguage/"), language ? 11 : 0);
    // The log file is as it always is.
    QVERIFY(readAll(log).contains("IsKv031UseMe?: false"));
}

QTEST_GUILESS_MAIN(TestMessageOutput)
#include "tst_messageoutput.moc"
