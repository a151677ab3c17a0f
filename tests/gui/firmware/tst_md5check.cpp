// File digests and the check of a downloaded image against the published digest.
#include "firmware/md5check.h"
#include "testlog.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QSet>
#include <QThreadPool>
#include <QTemporaryDir>
#include <QtConcurrent>
#include <QtTest>

namespace {

// 2^20 bytes. The sized rows in agreesWithMd5sum sit just below, on and just above multiples of
// it, so a digest read in steps of this size is checked at each kind of step end.
constexpr qint64 kMebibyte = 1048576;

// Writes the content into the temporary folder and returns its full path. A failed open or a short
// write ends the whole run through qFatal, because every later comparison would rest on a wrong
// file.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& content)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// The same size and seed always give the same bytes, so a failing row can be repeated. Each byte
// is the low 8 bits of one 32-bit draw. Qt::Uninitialized skips zero-filling a buffer that is
// fully overwritten anyway.
QByteArray randomBytes(qint64 size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(generator.generate() & 0xff);
    return bytes;
}

// md5sum is an outside reference. It prints the hex digest, spaces and the path, so section(' ',
// 0, 0) keeps just the digest. If the tool is missing or takes over 30 s, the output is empty and
// the comparison fails rather than passing.
QString md5sumOf(const QString& path)
{
    QProcess md5sum;
    md5sum.start("md5sum", {path});
    md5sum.waitForFinished(30000);
    return QString::fromLatin1(md5sum.readAllStandardOutput()).section(' ', 0, 0);
}

} // namespace

class Md5CheckTest : public QObject
{
    Q_OBJECT

private slots:
    // First: only then are its calls the first of the process.
    void firstCallsFromThreadsShareOneInstance();
    void knownAnswers_data();
    void knownAnswers();
    void agreesWithMd5sum_data();
    void agreesWithMd5sum();
    void unreadableFileHasNoDigest();
    void checkImageMd5_data();
    void checkImageMd5();

private:
    QTemporaryDir m_dir;
};

void Md5CheckTest::knownAnswers_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("digest");

    // The test suite of RFC 1321.
    QTest::newRow("empty") << QByteArray("") << "d41d8cd98f00b204e9800998ecf8427e";
    QTest::newRow("a") << QByteArray("a") << "0cc175b9c0f1b6a831c399e269772661";
    QTest::newRow("abc") << QByteArray("abc") << "900150983cd24fb0d6963f7d28e17f72";
    QTest::newRow("message digest") << QByteArray("message digest") << "f96b697d7cb7938d525a2f31aaf161d0";
    QTest::newRow("alphabet") << QByteArray("abcdefghijklmnopqrstuvwxyz") << "c3fcd3d76192e4007dfb496cca67e13b";
}

void Md5CheckTest::knownAnswers()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, digest);
    // The data tag keeps each row's file apart; for example, row "abc" writes known-abc.
    const QString path = writeFile(m_dir, QString("known-%1").arg(QTest::currentDataTag()), content);
    QCOMPARE(md5Check::instance()->fileMd5(path), digest);
}

void Md5CheckTest::agreesWithMd5sum_data()
{
    QTest::addColumn<qint64>("size");
    QTest::newRow("one byte") << qint64(1);
    QTest::newRow("one byte short of 1 MiB") << kMebibyte - 1;
    QTest::newRow("exactly 1 MiB") << kMebibyte;
    QTest::newRow("1 MiB and one byte") << kMebibyte + 1;
    QTest::newRow("exactly 3 MiB") << 3 * kMebibyte;
    QTest::newRow("3 MiB and a bit") << 3 * kMebibyte + 4567;
}

void Md5CheckTest::agreesWithMd5sum()
{
    QFETCH(qint64, size);
    // The seed equals the size, so each row gets different but repeatable content; for example,
    // 1048577 bytes seeded with 1048577.
    const QByteArray content = randomBytes(size, quint32(size));
    const QString path = writeFile(m_dir, QString("sized-%1").arg(size), content);
    const QString digest = md5Check::instance()->fileMd5(path);
    QCOMPARE(digest, md5sumOf(path));
    // A second reference that needs no subprocess: Qt hashes the same bytes in memory, hex-encoded
    // in lower case.
    QCOMPARE(digest, QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex()));
}

void Md5CheckTest::unreadableFileHasNoDigest()
{
    // The empty file has a real digest (the "empty" known answer), so an empty QString here can
    // only mean the path could not be read.
    QCOMPARE(md5Check::instance()->fileMd5(m_dir.filePath("absent.img")), QString());
    QCOMPARE(md5Check::instance()->fileMd5(m_dir.path()), QString()); // a folder
}

void Md5CheckTest::firstCallsFromThreadsShareOneInstance()
{
    constexpr int kThreads = 8;
    QThreadPool pool;
    // The thread count equals the task count so that no task waits in the queue. A queued task
    // would never release ready, and ready.acquire(kThreads) would block for ever.
    pool.setMaxThreadCount(kThreads);
    QSemaphore ready;
    QSemaphore go;
    QList<QFuture<md5Check*>> firstCalls;
    for (int i = 0; i < kThreads; ++i) {
        // The lambda captures the semaphores by reference. They outlive every task, because all
        // results are collected before the function returns.
        firstCalls << QtConcurrent::run(&pool, [&] {
            ready.release();
            go.acquire();
            return md5Check::instance();
        });
    }
    // Every thread waits at the gate, then they all ask at once.
    ready.acquire(kThreads);
    go.release(kThreads);
    QSet<md5Check*> instances;
    for (QFuture<md5Check*>& call : firstCalls)
        instances << call.result();
    // All eight calls must return one pointer, and a later call from the main thread must return
    // that same one.
    QCOMPARE(instances.size(), 1);
    QCOMPARE(*instances.cbegin(), md5Check::instance());
}

void Md5CheckTest::checkImageMd5_data()
{
    QTest::addColumn<QString>("file"); // "image", "empty", "absent" or "" (no path)
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("published"); // "exact", "upper", "other", "none"
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("verdict"); // last log line; empty: only the first line

    QTest::newRow("equal digests") << "image" << "Kv012" << "exact" << true << "File MD5 verified successfully.";
    QTest::newRow("empty file") << "empty" << "Kv012" << "exact" << true << "File MD5 verified successfully.";
    QTest::newRow("upper-case digest") << "image" << "Kv012" << "upper" << false << "File MD5 mismatch.";
    QTest::newRow("other digest") << "image" << "Kv012" << "other" << false << "File MD5 mismatch.";
    QTest::newRow("model only as a substring") << "image" << "Kv01" << "exact" << false << "get file md5 failed.!";
    QTest::newRow("model in other letter case") << "image" << "kv012" << "exact" << false
                                                << "get file md5 failed.!";
    QTest::newRow("no digest published") << "image" << "Kv012" << "none" << false << "get file md5 failed.!";
    QTest::newRow("file missing") << "absent" << "Kv012" << "exact" << false << "get file md5 failed.!";
    QTest::newRow("no path") << "" << "Kv012" << "exact" << false << "";
}

void Md5CheckTest::checkImageMd5()
{
    QFETCH(QString, file);
    QFETCH(QString, model);
    QFETCH(QString, published);
    QFETCH(bool, ok);
    QFETCH(QString, verdict);

    // 1 MiB + 99 bytes with seed 42. The "empty" row writes no bytes, so its published digest is
    // that of empty input.
    const QByteArray content = file == "empty" ? QByteArray() : randomBytes(kMebibyte + 99, 42);
    QString path;
    // For "" the path stays empty, and for "absent" it names a file that is never created.
    if (file == "image" || file == "empty")
        path = writeFile(m_dir, "dev-" + file + ".img", content);
    else if (file == "absent")
        path = m_dir.filePath("absent.img");

    // The digest is lower-case hex, like fileMd5. "upper" changes only the letter case and its row
    // expects a mismatch, so the comparison is case-sensitive. "other" hashes one extra byte, so
    // that digest surely differs.
    QString digest = QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex();
    if (published == "upper")
        digest = digest.toUpper();
    else if (published == "other")
        digest = QCryptographicHash::hash(content + "x", QCryptographicHash::Md5).toHex();
    QJsonObject entry{{"fileURL", "https://h/dev.img"}};
    if (published != "none")
        entry.insert("md5", digest);
    // Only the key "Kv012" is published. The rows with model "Kv01" and "kv012" expect failure, so
    // the model must match the key exactly.
    const QJsonObject index{{"CurrentVersion", QJsonObject{{"Kv012", entry}}}};

    TestLog log;
    // The :: prefix picks the free function over this test slot of the same name.
    QCOMPARE(::checkImageMd5(path, index, model, log.sink()), ok);
    QStringList expected{"now check downloadfile md5.."};
    if (!verdict.isEmpty())
        expected << verdict;
    QCOMPARE(log.lines(), expected);
}

QTEST_GUILESS_MAIN(Md5CheckTest)
#include "tst_md5check.moc"
