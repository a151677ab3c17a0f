// Firmware index: the two lookups, reading the local copy, and the whole fetch
// (download on the main thread, wait and parse on a worker thread) against nginx.
#include "firmware/contentserver.h"
#include "firmware/filedownloaderhttp.h"
#include "firmware/firmwareindex.h"
#include "testlog.h"
#include "testservers.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtConcurrent>
#include <QtTest>

namespace {

// Returns an empty object when the text is not valid JSON or is not an object, because
// QJsonDocument::fromJson then yields a null document or one holding an array.
QJsonObject parse(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

} // namespace

// QtTest runs the private slots in the order they are declared, so initTestCase starts the servers
// before any fetch is made.
class FirmwareIndexTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void imageUrlLookup_data();
    void imageUrlLookup();
    void md5Lookup_data();
    void md5Lookup();
    void readFile_data();
    void readFile();
    void fetchImageUrl_data();
    void fetchImageUrl();
    void fetchUsesTheConfiguredContentServer();
    void fetchEndsAtOnceWithoutQmakeFolder();
    void failedDownloadEndsTheFetchWithItsCause_data();
    void failedDownloadEndsTheFetchWithItsCause();
    void contentServerOrigin_data();
    void contentServerOrigin();

private:
    // Holds what one call of FirmwareIndex::fetchImageUrl left behind: the URL it returned, the
    // index object it was given by reference, and the lines from its own log and from the
    // downloader's log.
    struct Fetch {
        QString url;
        QJsonObject index;
        QStringList log;
        QStringList downloaderLog;
    };
    // Runs the fetch on a worker thread while the main thread keeps its event loop turning.
    // indexBefore seeds the index so that failure tests can check it comes back unchanged.
    Fetch fetch(const QString& indexUrl, const QString& localPath, const QString& model,
                const QJsonObject& indexBefore = {});

    // Started once for the whole test case; the tests publish files on it and build URLs from its
    // origins.
    TestServers m_servers;
};

void FirmwareIndexTest::initTestCase()
{
    // An empty string means the servers came up; otherwise QVERIFY2 fails initTestCase with that
    // text, and no test slot runs.
    const QString error = m_servers.startTrusted();
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void FirmwareIndexTest::imageUrlLookup_data()
{
    QTest::addColumn<QByteArray>("index");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("url");

    // QJsonObject keeps its keys sorted, so "Kv012" is always visited before "Kv013"; the rows
    // below depend on that order.
    const QByteArray two = R"({"CurrentVersion":{"Kv012":{"fileURL":"u12"},"Kv013":{"fileURL":"u13"}}})";
    QTest::newRow("exact name") << two << "Kv013" << "u13";
    // The match ignores letter case: "kV013" finds "Kv013".
    QTest::newRow("other letter case") << two << "kV013" << "u13";
    // "v01" is inside both keys, and the first key in sorted order, "Kv012", wins.
    QTest::newRow("substring, first in sorted order") << two << "v01" << "u12";
    // An empty model name is a substring of every key, so the first entry is chosen.
    QTest::newRow("empty name matches the first entry") << two << "" << "u12";
    QTest::newRow("no match") << two << "Kv014" << "";
    // "AKv012" sorts before "Kv012" and contains it, so it wins over the exact name.
    QTest::newRow("longer name that sorts first wins")
        << QByteArray(R"({"CurrentVersion":{"Kv012":{"fileURL":"short"},"AKv012":{"fileURL":"long"}}})")
        << "Kv012" << "long";
    // A matching entry without fileURL does not end the search; the next match is used.
    QTest::newRow("match without fileURL is skipped")
        << QByteArray(R"({"CurrentVersion":{"AKv012":{"md5":"x"},"Kv012":{"fileURL":"u"}}})") << "Kv012" << "u";
    QTest::newRow("match that is no object is skipped")
        << QByteArray(R"({"CurrentVersion":{"AKv012":"text","Kv012":{"fileURL":"u"}}})") << "Kv012" << "u";
    // Unlike a missing fileURL, a fileURL that is not a string still chooses that entry, and the
    // result is empty rather than "u".
    QTest::newRow("chosen entry with a non-string fileURL")
        << QByteArray(R"({"CurrentVersion":{"AKv012":{"fileURL":5},"Kv012":{"fileURL":"u"}}})") << "Kv012"
        << "";
    // Only entries under CurrentVersion are searched; a model key at the top level is not.
    QTest::newRow("CurrentVersion missing") << QByteArray(R"({"Kv012":{"fileURL":"u"}})") << "Kv012" << "";
    QTest::newRow("CurrentVersion is an array")
        << QByteArray(R"({"CurrentVersion":[{"fileURL":"u"}]})") << "" << "";
}

void FirmwareIndexTest::imageUrlLookup()
{
    QFETCH(QByteArray, index);
    QFETCH(QString, model);
    QFETCH(QString, url);
    // imageUrlFor works on the parsed object, so an index that fails to parse reaches it as an
    // empty object.
    QCOMPARE(FirmwareIndex::imageUrlFor(QJsonDocument::fromJson(index).object(), model), url);
}

void FirmwareIndexTest::md5Lookup_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("md5");

    // Unlike imageUrlFor, md5For needs the exact name with its letter case, and it needs the md5
    // value to be a string.
    QTest::newRow("exact name") << "Kv012" << "0123456789abcdef0123456789abcdef";
    QTest::newRow("other letter case") << "kv012" << "";
    QTest::newRow("substring only") << "Kv01" << "";
    QTest::newRow("md5 is no string") << "Kv013" << "";
    QTest::newRow("entry without md5") << "Kv014" << "";
    QTest::newRow("no entry") << "Kv099" << "";
}

void FirmwareIndexTest::md5Lookup()
{
    QFETCH(QString, model);
    QFETCH(QString, md5);
    // Kv013 has a number as its md5 and Kv014 has no md5 at all; both cases must give an empty
    // string.
    const QJsonObject index = parse(R"({"CurrentVersion":{
        "Kv012":{"fileURL":"u","md5":"0123456789abcdef0123456789abcdef"},
        "Kv013":{"md5":12}, "Kv014":{"fileURL":"u"}}})");
    QCOMPARE(FirmwareIndex::md5For(index, model), md5);
}

void FirmwareIndexTest::readFile_data()
{
    QTest::addColumn<QByteArray>("content"); // empty: no file at all
    QTest::addColumn<bool>("emptyResult");
    QTest::addColumn<QStringList>("log");

    QTest::newRow("object") << QByteArray(R"({"CurrentVersion":{}})") << false << QStringList();
    // A top-level array parses, so nothing is logged, yet the result is an empty object.
    QTest::newRow("array at top level") << QByteArray("[1,2]") << true << QStringList();
    QTest::newRow("not JSON") << QByteArray("{\"CurrentVersion\":") << true
                              << QStringList{"Error: Failed to parse JSON!"};
    QTest::newRow("missing file") << QByteArray() << true << QStringList{"Error: Cannot open file for reading"};
}

void FirmwareIndexTest::readFile()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, emptyResult);
    QFETCH(QStringList, log);

    QTemporaryDir dir;
    const QString path = dir.filePath("dev.jn");
    // Empty content leaves the file uncreated, which gives the "missing file" row its cause.
    if (!content.isEmpty()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    TestLog lines;
    const QJsonObject object = FirmwareIndex::readFile(path, lines.sink());
    QCOMPARE(object.isEmpty(), emptyResult);
    // The content is only compared when the object should be non-empty; in the other rows it is
    // not a JSON object.
    if (!emptyResult)
        QCOMPARE(object, QJsonDocument::fromJson(content).object());
    QCOMPARE(lines.lines(), log);
}

FirmwareIndexTest::Fetch FirmwareIndexTest::fetch(const QString& indexUrl, const QString& localPath,
                                                  const QString& model, const QJsonObject& indexBefore)
{
    // Both logs, the downloader and the result are captured by reference by the worker; qFatal
    // ends the process on a time-out instead of returning while the worker still uses them.
    TestLog log;
    TestLog downloaderLog;
    // The downloader is created here without a parent, so the network work runs on this thread's
    // event loop, which qWaitFor keeps turning.
    FileDownloaderHTTP downloader(nullptr, downloaderLog.sink());
    Fetch result;
    result.index = indexBefore;
    QFuture<QString> future = QtConcurrent::run([&] {
        // fetchImageUrl writes the parsed index into result.index, which is why the struct is
        // filled before the worker starts.
        return FirmwareIndex::fetchImageUrl(&downloader, indexUrl, localPath, model, result.index, log.sink());
    });
    // The download runs here, on the downloader's thread, while the worker waits.
    if (!QTest::qWaitFor([&] { return future.isFinished(); }, 60000))
        qFatal("the index fetch never returned");
    // The worker has finished at this point, so result() returns at once instead of blocking.
    result.url = future.result();
    result.log = log.lines();
    result.downloaderLog = downloaderLog.lines();
    return result;
}

void FirmwareIndexTest::fetchImageUrl_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QStringList>("logTail"); // after "Json Download succeeded."
    QTest::addColumn<bool>("indexEmpty");

    // Log text that comes before the chosen URL when the index yields one.
    const QString found = "parse json Success: ";
    // "Kv012" is found inside "Kv012Pro"; the fetch uses the same substring search as imageUrlFor.
    QTest::newRow("substring")
        << QByteArray(R"({"CurrentVersion":{"Kv012Pro":{"fileURL":"https://h/12pro.img"}}})") << "Kv012"
        << "https://h/12pro.img"
        << QStringList{"Try To parse json...", found + "https://h/12pro.img"} << false;
    QTest::newRow("letter case")
        << QByteArray(R"({"CurrentVersion":{"KV012":{"fileURL":"https://h/12.img"}}})") << "Kv012"
        << "https://h/12.img" << QStringList{"Try To parse json...", found + "https://h/12.img"} << false;
    QTest::newRow("first sorted match")
        << QByteArray(R"({"CurrentVersion":{"Kv0123":{"fileURL":"https://h/b"},"Kv0120":{"fileURL":"https://h/a"}}})")
        << "Kv012" << "https://h/a" << QStringList{"Try To parse json...", found + "https://h/a"} << false;
    // The index parses as an object but gives no URL: the log says "parse json Failed!" and the
    // index is still kept.
    QTest::newRow("CurrentVersion missing")
        << QByteArray(R"({"Versions":{"Kv012":{"fileURL":"https://h/12.img"}}})") << "Kv012" << ""
        << QStringList{"Try To parse json...", "parse json Failed!"} << false;
    QTest::newRow("no entry for the model")
        << QByteArray(R"({"CurrentVersion":{"Kv013":{"fileURL":"https://h/13.img"}}})") << "Kv012" << ""
        << QStringList{"Try To parse json...", "parse json Failed!"} << false;
    // A top-level array and an empty object both leave the index empty and end on "JSON Failed1!".
    QTest::newRow("array at top level") << QByteArray(R"([{"CurrentVersion":{}}])") << "Kv012" << ""
                                        << QStringList{"JSON Failed1!"} << true;
    QTest::newRow("empty object") << QByteArray("{}") << "Kv012" << "" << QStringList{"JSON Failed1!"} << true;
    // Text that is not JSON first logs the parse error from readFile, then the same "JSON
    // Failed1!".
    QTest::newRow("not JSON") << QByteArray("<html>oops</html>") << "Kv012" << ""
                              << QStringList{"Error: Failed to parse JSON!", "JSON Failed1!"} << true;
}

void FirmwareIndexTest::fetchImageUrl()
{
    QFETCH(QByteArray, document);
    QFETCH(QString, model);
    QFETCH(QString, url);
    QFETCH(QStringList, logTail);
    QFETCH(bool, indexEmpty);

    // Each row gets its own file on the server. For example, "not JSON" becomes
    // index-not-JSON.json, so no space ends up in the URL.
    const QString name = QString("index-%1.json").arg(QTest::currentDataTag()).replace(' ', '-');
    m_servers.putFile(name, document);
    QTemporaryDir program;
    // The local copy goes to qmake/dev.jn, and the folder must exist beforehand;
    // fetchEndsAtOnceWithoutQmakeFolder covers the case where it does not.
    QVERIFY(QDir(program.path()).mkdir("qmake"));
    const QString localPath = program.path() + "/qmake/dev.jn";

    const Fetch result = fetch(m_servers.nginxOrigin() + "/" + name, localPath, model);
    QCOMPARE(result.url, url);
    // Every row starts with "Json Download succeeded.", because the download works even when its
    // content is useless.
    QCOMPARE(result.log, QStringList{"Json Download succeeded."} + logTail);
    QCOMPARE(result.index.isEmpty(), indexEmpty);
    if (!indexEmpty)
        QCOMPARE(result.index, QJsonDocument::fromJson(document).object());
    // The local copy is exactly what the server sent.
    QFile copy(localPath);
    QVERIFY(copy.open(QIODevice::ReadOnly));
    // The local copy is written byte for byte, even for content that is not JSON.
    QCOMPARE(copy.readAll(), document);
    QCOMPARE(result.downloaderLog.first(), QString("try to download dev json..."));
    QCOMPARE(result.downloaderLog.last(), QString("Download finished successfully."));
}

void FirmwareIndexTest::fetchUsesTheConfiguredContentServer()
{
    const QByteArray document = R"({"CurrentVersion":{"Kv031":{"fileURL":"https://h/31.img"}}})";
    // This path matches the one firmwareIndexUrl appends to the origin (see contentServerOrigin).
    m_servers.putFile("Korvane/firmware/firmware-version-check-test.json", document);
    // The variable is set only while the URL is computed and is removed right after, so later
    // tests see the built-in server.
    qputenv("VELMAR_CONTENT_SERVER", m_servers.nginxOrigin().toUtf8());
    const QString indexUrl = ContentServer::firmwareIndexUrl();
    qunsetenv("VELMAR_CONTENT_SERVER");
    QTemporaryDir program;
    QVERIFY(QDir(program.path()).mkdir("qmake"));

    const Fetch result = fetch(indexUrl, program.path() + "/qmake/dev.jn", "Kv031");
    QCOMPARE(result.url, QString("https://h/31.img"));
    // Proves that the request reached nginx at that path and was answered with 200.
    QVERIFY(m_servers.nginxRequests().contains("200 - /Korvane/firmware/firmware-version-check-test.json"));
}

// The index cannot be written: nothing waits 20 s for a download that never began.
void FirmwareIndexTest::fetchEndsAtOnceWithoutQmakeFolder()
{
    // The file exists on the server, so the only cause of failure is the local path that cannot be
    // opened.
    m_servers.putFile("index-timeout.json", R"({"CurrentVersion":{"Kv012":{"fileURL":"u"}}})");
    QTemporaryDir program; // no qmake folder inside
    // A non-empty index that the failed fetch must leave as it is.
    const QJsonObject before = parse(R"({"kept":true})");

    const Fetch result = fetch(m_servers.nginxOrigin() + "/index-timeout.json", program.path() + "/qmake/dev.jn",
                               "Kv012", before);
    QCOMPARE(result.url, QString());
    // A single line that names the path and the system's error text, with no parse attempt after
    // it.
    QCOMPARE(result.log, QStringList{"Index download failed: could not open " + program.path()
                                     + "/qmake/dev.jn for writing: No such file or directory"});
    QCOMPARE(result.index, before);
    // The downloader stops after trying to open the file, so it never logs a download result.
    QCOMPARE(result.downloaderLog,
             (QStringList{"try to download dev json...", "Could not open file for writing"}));
}

void FirmwareIndexTest::failedDownloadEndsTheFetchWithItsCause_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("line");

    // nginx has no such file, so it answers 404.
    const QString missing = m_servers.nginxOrigin() + "/no-such-index.json";
    QTest::newRow("404") << missing << "Index download failed: HTTP 404 Not Found (" + missing + ")";
    // The query asks the fault server to answer with status 503.
    const QString refused = m_servers.faultOrigin() + "/index.json?status=503";
    QTest::newRow("503") << refused << "Index download failed: HTTP 503 Service Unavailable (" + refused + ")";
}

// A download that fails is told as it fails, with its cause, and never as a time-out.
void FirmwareIndexTest::failedDownloadEndsTheFetchWithItsCause()
{
    QFETCH(QString, url);
    QFETCH(QString, line);
    QTemporaryDir program;
    QVERIFY(QDir(program.path()).mkdir("qmake"));
    const QJsonObject before = parse(R"({"kept":true})");
    const Fetch result = fetch(url, program.path() + "/qmake/dev.jn", "Kv012", before);
    QCOMPARE(result.url, QString());
    QCOMPARE(result.log, QStringList{line});
    QCOMPARE(result.index, before);
    // A failed download leaves no local copy behind, not even an empty one.
    QVERIFY(!QFile::exists(program.path() + "/qmake/dev.jn"));
}

void FirmwareIndexTest::contentServerOrigin_data()
{
    QTest::addColumn<QByteArray>("environment");
    QTest::addColumn<QString>("origin");

    // The origin that is used whenever the variable is unset or rejected.
    const QString builtIn = VELMAR_BUILT_IN_CONTENT_SERVER;
    QTest::newRow("unset") << QByteArray() << builtIn;
    QTest::newRow("https with port") << QByteArray("https://127.0.0.1:8443") << "https://127.0.0.1:8443";
    // A trailing slash is dropped, so paths can be appended after it without a double slash.
    QTest::newRow("trailing slash") << QByteArray("https://files.test:9/") << "https://files.test:9";
    QTest::newRow("plain http") << QByteArray("http://localhost") << "http://localhost";
    // Any value without http or https, with a path, or made only of blanks falls back to the
    // built-in origin.
    QTest::newRow("no scheme") << QByteArray("127.0.0.1:8443") << builtIn;
    QTest::newRow("other scheme") << QByteArray("ftp://files.test") << builtIn;
    QTest::newRow("with a path") << QByteArray("https://files.test/firmware") << builtIn;
    QTest::newRow("blank") << QByteArray("  ") << builtIn;
}

void FirmwareIndexTest::contentServerOrigin()
{
    QFETCH(QByteArray, environment);
    QFETCH(QString, origin);
    // QByteArray() is null while "  " is not, which is how the "unset" row is told apart from the
    // "blank" row.
    if (environment.isNull())
        qunsetenv("VELMAR_CONTENT_SERVER");
    else
        qputenv("VELMAR_CONTENT_SERVER", environment);
    QCOMPARE(ContentServer::origin(), origin);
    // The index URL is always the origin followed by the same fixed path.
    QCOMPARE(ContentServer::firmwareIndexUrl(), origin + "/Korvane/firmware/firmware-version-check-test.json");
    // Removed so that the variable does not leak into the next row or into later tests.
    qunsetenv("VELMAR_CONTENT_SERVER");
}

// QTEST_GUILESS_MAIN gives a QCoreApplication with an event loop, which the network downloads
// need, and no widgets.
QTEST_GUILESS_MAIN(FirmwareIndexTest)
#include "tst_firmwareindex.moc"
