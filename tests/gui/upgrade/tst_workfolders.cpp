// The upgrade's files: the working folder kept private in a shared temporary folder, the
// default images, the remembered folder, and the status and identity texts.
#include "upgrade/upgradestatus.h"
#include "upgrade/workfolders.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

// Opening for writing creates or truncates the file; the QFile destructor closes it.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // The marker keeps a failed read apart from any content a test expects.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// lstat reads a link's own mode, not its target's; the mask keeps the permission and special bits,
// and a failed lstat leaves the zeroed struct, so 0 comes back.
mode_t modeOf(const QString &path)
{
    struct stat info {};
    lstat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 07777;
}

} // namespace

class TestWorkFolders : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void tmpPathUnderSystemTemp();
    void leftoversOfEndedInstancesGo();
    void instanceFolderGoesWithTheInstance();
    void ensurePathCreatesPrivateFolders();
    void ensurePathClosesOurOpenFolder();
    void ensurePathByInstancesAtOnce();
    void ensurePathRefusesPlantedFolders_data();
    void ensurePathRefusesPlantedFolders();
    void clearFilesKeepsSubfolders();
    void listImgFiles();
    void lastDir();
    void lastDirNeverWritesThroughALink();
    void lastDirReadsOnlyOurOwnFile_data();
    void lastDirReadsOnlyOurOwnFile();
    void lastDirWritesOnlyOurOwnFile_data();
    void lastDirWritesOnlyOurOwnFile();
    void statusAfterFlash_data();
    void statusAfterFlash();
    void identityTexts_data();
    void identityTexts();
    void downloadTarget();
};

// Skips the whole class unless the effective user id is 0, since several tests chown to another
// user.
void TestWorkFolders::initTestCase()
{
    // Some folders and files are planted as another user's.
    if (geteuid() != 0)
        QSKIP(VELMAR_NEEDS_ROOT "gives folders and files to another user");
}

void TestWorkFolders::tmpPathUnderSystemTemp()
{
    // The instance folder is run- plus this process's pid inside the root folder; pid 4242, for
    // example, gives rootPath() + "/run-4242".
    QCOMPARE(WorkFolders::rootPath(), QDir::tempPath() + "/VelmarV3TmpPath");
    QCOMPARE(WorkFolders::tmpPath(), WorkFolders::rootPath() + "/run-" + QString::number(getpid()));
}

// A temporary folder of its own for the length of a test.
class TemporaryTmpdir
{
public:
    // Points TMPDIR at a fresh folder, so QDir::tempPath, and rootPath with it, move there for the
    // test; the destructor puts the saved value back.
    TemporaryTmpdir() : old(qgetenv("TMPDIR")) { qputenv("TMPDIR", dir.path().toLocal8Bit()); }
    ~TemporaryTmpdir() { qputenv("TMPDIR", old); }

private:
    // Declared before old, so it exists when the constructor body reads its path, and is destroyed
    // only after the destructor has restored TMPDIR.
    QTemporaryDir dir;
    const QByteArray old;
};

// removeLeftovers is expected to delete only run- folders whose pid no longer runs, keeping this
// instance's folder, run-1, other names, and whatever a link points at.
void TestWorkFolders::leftoversOfEndedInstancesGo()
{
    TemporaryTmpdir tmpdir;
    const QString root = WorkFolders::rootPath();
    // The root folder is made through ensurePath first, so it passes the same checks as in normal
    // use.
    QVERIFY(WorkFolders::ensurePath(root));
    QVERIFY(WorkFolders::ensurePath(WorkFolders::tmpPath() + "/tmp"));
    writeFile(WorkFolders::tmpPath() + "/tmp/dev.img", "ours");
    // An instance that ended without cleaning up: a pid beyond what the system hands out.
    const QString ended = root + "/run-" + QString::number(0x3ffffffe);
    QVERIFY(QDir().mkpath(ended + "/tmp"));
    writeFile(ended + "/tmp/dev.img", "old");
    // A running instance's folder, even though it cannot be ours: pid 1 always runs.
    const QString running = root + "/run-1";
    QVERIFY(QDir().mkpath(running));
    const QString other = root + "/something-else";
    QVERIFY(QDir().mkpath(other));
    // A link under an ended instance's name is not followed.
    const QString elsewhere = QDir::tempPath() + "/elsewhere";
    QVERIFY(QDir().mkpath(elsewhere));
    writeFile(elsewhere + "/keep", "k");
    // A link named like an ended instance; the file in its target must still be there afterwards.
    QVERIFY(QFile::link(elsewhere, root + "/run-" + QString::number(0x3ffffffd)));

    WorkFolders::removeLeftovers();
    QVERIFY(!QFileInfo::exists(ended));
    QVERIFY(QFileInfo::exists(running));
    QVERIFY(QFileInfo::exists(other));
    QCOMPARE(readFile(WorkFolders::tmpPath() + "/tmp/dev.img"), QByteArray("ours"));
    QCOMPARE(readFile(elsewhere + "/keep"), QByteArray("k"));
}

// removeInstanceFolder is expected to remove this process's run- folder only, not a sibling.
void TestWorkFolders::instanceFolderGoesWithTheInstance()
{
    TemporaryTmpdir tmpdir;
    QVERIFY(WorkFolders::ensurePath(WorkFolders::rootPath()));
    QVERIFY(WorkFolders::ensurePath(WorkFolders::tmpPath() + "/tmp"));
    writeFile(WorkFolders::tmpPath() + "/tmp/dev.img", "image");
    const QString sibling = WorkFolders::rootPath() + "/run-1";
    QVERIFY(QDir().mkpath(sibling));
    // The file is written in the instance folder first, so the folder is removed with its
    // contents.
    WorkFolders::removeInstanceFolder();
    QVERIFY(!QFileInfo::exists(WorkFolders::tmpPath()));
    QVERIFY(QFileInfo::exists(sibling));
}

// ensurePath creates the missing parents a and b, gives the folder mode 0700, and succeeds again
// when the folder already exists.
void TestWorkFolders::ensurePathCreatesPrivateFolders()
{
    QTemporaryDir shared;
    const QString folder = shared.filePath("a/b/VelmarV3TmpPath");
    QVERIFY(WorkFolders::ensurePath(folder));
    QVERIFY(QFileInfo(folder).isDir());
    QCOMPARE(modeOf(folder), mode_t(0700));
    QVERIFY(WorkFolders::ensurePath(folder));
    QVERIFY(WorkFolders::ensurePath(folder + "/tmp"));
    QCOMPARE(modeOf(folder + "/tmp"), mode_t(0700));
}

// A folder that already exists with mode 0777 is accepted and narrowed to 0700.
void TestWorkFolders::ensurePathClosesOurOpenFolder()
{
    QTemporaryDir shared;
    const QString folder = shared.filePath("VelmarV3TmpPath");
    QVERIFY(QDir().mkdir(folder));
    QVERIFY(chmod(QFile::encodeName(folder).constData(), 0777) == 0);
    QVERIFY(WorkFolders::ensurePath(folder));
    QCOMPARE(modeOf(folder), mode_t(0700));
}

void TestWorkFolders::ensurePathByInstancesAtOnce()
{
    // Instances started together on a line share the temporary folder: each must have the
    // root folder, whichever of them made it.
    constexpr int rounds = 200;
    constexpr int instances = 4;
    QTemporaryDir shared;
    int failures = 0;
    // Each round races on a fresh name, so every round has a folder being created.
    for (int round = 0; round < rounds; round++) {
        const QString folder = shared.filePath(QString("VelmarV3TmpPath%1").arg(round));
        std::atomic<bool> go{false};
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < instances; i++)
            threads.emplace_back([&] {
                while (!go)
                    std::this_thread::yield();
                if (!WorkFolders::ensurePath(folder))
                    failed++;
            });
        go = true;
        for (std::thread &thread : threads)
            thread.join();
        // The atomic counter gathers failures from all threads of the round; any failure fails the
        // test.
        failures += failed;
    }
    QCOMPARE(failures, 0);
}

// Each row names one kind of thing planted at the folder's path before ensurePath runs.
void TestWorkFolders::ensurePathRefusesPlantedFolders_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("link to a folder") << "link";
    QTest::newRow("a plain file") << "file";
    QTest::newRow("another user's folder") << "foreign";
}

void TestWorkFolders::ensurePathRefusesPlantedFolders()
{
    QFETCH(QString, kind);
    QTemporaryDir shared;
    const QString folder = shared.filePath("VelmarV3TmpPath");
    const QString elsewhere = shared.filePath("elsewhere");
    QVERIFY(QDir().mkdir(elsewhere));
    if (kind == "link") {
        QVERIFY(QFile::link(elsewhere, folder));
    } else if (kind == "file") {
        writeFile(folder, "x");
    } else {
        QVERIFY(QDir().mkdir(folder));
        // Hands the folder to uid and gid 65534, a user other than the root user running the test.
        QVERIFY(chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0);
    }
    // Each planted kind is refused, and elsewhere staying empty shows nothing was created through
    // the link.
    QVERIFY(!WorkFolders::ensurePath(folder));
    QVERIFY(QDir(elsewhere).isEmpty());
}

// clearFilesInDirectory is expected to delete files, hidden ones included, but keep subfolders
// with their contents; a missing folder is a no-op.
void TestWorkFolders::clearFilesKeepsSubfolders()
{
    QTemporaryDir dir;
    writeFile(dir.filePath("dev.img"), "image");
    writeFile(dir.filePath(".hidden"), "h");
    QVERIFY(QDir(dir.path()).mkpath("sub"));
    writeFile(dir.filePath("sub/keep.txt"), "k");
    WorkFolders::clearFilesInDirectory(dir.path());
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"sub"});
    QVERIFY(QFile::exists(dir.filePath("sub/keep.txt")));
    WorkFolders::clearFilesInDirectory(dir.filePath("missing")); // nothing to do, no crash
}

// listImgFiles appends visible .img files ordered ignoring case, skipping hidden files, other
// suffixes and a folder named like an image; the existing entry stays first.
void TestWorkFolders::listImgFiles()
{
    QTemporaryDir dir;
    for (const char *name : {"B.img", "a.img", "c.bin", ".hidden.img", "notes.img.txt"})
        writeFile(dir.filePath(name), "x");
    QVERIFY(QDir(dir.path()).mkpath("folder.img"));
    QList<QString> files{"earlier"};
    WorkFolders::listImgFiles(dir.path(), files);
    QCOMPARE(files, (QList<QString>{"earlier", "a.img", "B.img"}));
    WorkFolders::listImgFiles(dir.filePath("missing"), files);
    // A missing folder adds nothing: the three entries from before remain.
    QCOMPARE(files.size(), 3);
}

// A missing file loads as empty, a trailing line end is stripped on load, and saveLastDir writes
// the path with no line end.
void TestWorkFolders::lastDir()
{
    QTemporaryDir dir;
    const QString file = dir.filePath("last_dir.txt");
    QCOMPARE(WorkFolders::loadLastDir(file), QString());
    writeFile(file, "/home/u/固件\n");
    QCOMPARE(WorkFolders::loadLastDir(file), QString("/home/u/固件"));
    WorkFolders::saveLastDir(file, "/srv/images");
    QCOMPARE(readFile(file), QByteArray("/srv/images"));
}

// With the file a link, saveLastDir must leave the link's target untouched.
void TestWorkFolders::lastDirNeverWritesThroughALink()
{
    QTemporaryDir dir;
    const QString victim = dir.filePath("victim.txt");
    writeFile(victim, "precious");
    const QString file = dir.filePath("last_dir.txt");
    QVERIFY(QFile::link(victim, file));
    WorkFolders::saveLastDir(file, "/srv/images");
    QCOMPARE(readFile(victim), QByteArray("precious"));
}

void TestWorkFolders::lastDirReadsOnlyOurOwnFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a FIFO") << "fifo";
    QTest::newRow("a link to our own file") << "link";
    QTest::newRow("another user's file") << "foreign";
    QTest::newRow("a folder") << "folder";
}

// For each kind the read must return, and return an empty string, even for the link whose target
// holds a valid folder.
void TestWorkFolders::lastDirReadsOnlyOurOwnFile()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString file = dir.filePath("last_dir.txt");
    const QString target = dir.filePath("ours.txt");
    writeFile(target, "/home/u/images");
    if (kind == "fifo") {
        QVERIFY(mkfifo(QFile::encodeName(file).constData(), 0600) == 0);
    } else if (kind == "link") {
        QVERIFY(QFile::link(target, file));
    } else if (kind == "foreign") {
        writeFile(file, "/home/other/images");
        QVERIFY(chown(QFile::encodeName(file).constData(), 65534, 65534) == 0);
    } else {
        QVERIFY(QDir().mkdir(file));
    }

    // Read on a thread of its own: a read that blocks is a failure here, not a hung test.
    QString read;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        read = WorkFolders::loadLastDir(file);
        done = true;
    });
    // qWaitFor processes events and polls the flag for up to 5000 ms.
    const bool returned = QTest::qWaitFor([&] { return done.load(); }, 5000);
    if (!returned) {
        // Let the blocked open go and the read see its end, so that the thread can end.
        const int writer = open(QFile::encodeName(file).constData(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            close(writer);
        reader.join();
    } else {
        reader.join();
    }
    QVERIFY2(returned, "the read blocked");
    QCOMPARE(read, QString());
}

void TestWorkFolders::lastDirWritesOnlyOurOwnFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a FIFO nobody reads") << "fifo";
    QTest::newRow("a FIFO someone reads") << "read fifo";
    QTest::newRow("another user's file") << "foreign";
    QTest::newRow("a folder") << "folder";
}

void TestWorkFolders::lastDirWritesOnlyOurOwnFile()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString file = dir.filePath("last_dir.txt");
    const QByteArray name = QFile::encodeName(file);
    int reader = -1;
    // The FIFO kinds make a FIFO; "read fifo" also holds it open for reading without blocking, so
    // an open for writing would not block.
    if (kind.endsWith("fifo")) {
        QVERIFY(mkfifo(name.constData(), 0600) == 0);
        if (kind == "read fifo")
            QVERIFY((reader = open(name.constData(), O_RDONLY | O_NONBLOCK)) >= 0);
    } else if (kind == "foreign") {
        // The same root check as initTestCase, since chown to another user needs root.
        if (geteuid() != 0)
            QSKIP("needs root to give a file to another user");
        writeFile(file, "/home/other/images");
        QVERIFY(chown(name.constData(), 65534, 65534) == 0);
    } else {
        QVERIFY(QDir().mkdir(file));
    }

    // Written on a thread of its own: a write that blocks is a failure here, not a hung test.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        WorkFolders::saveLastDir(file, "/srv/images");
        done = true;
    });
    const bool returned = QTest::qWaitFor([&] { return done.load(); }, 5000);
    if (!returned) {
        // Let the blocked open go, so that the thread can end.
        const int unblock = open(name.constData(), O_RDONLY | O_NONBLOCK);
        writer.join();
        if (unblock >= 0)
            close(unblock);
    } else {
        writer.join();
    }
    QVERIFY2(returned, "the write blocked");
    if (reader >= 0) {
        char buffer[64];
        QCOMPARE(read(reader, buffer, sizeof buffer), ssize_t(0)); // nothing written into it
        close(reader);
    }
    struct stat info {};
    // lstat checks the path's own type: the FIFO or folder must still be there, not replaced by a
    // file or a link.
    QVERIFY(lstat(name.constData(), &info) == 0);
    if (kind.endsWith("fifo"))
        QVERIFY(S_ISFIFO(info.st_mode));
    else if (kind == "foreign")
        QCOMPARE(readFile(file), QByteArray("/home/other/images"));
    else
        QVERIFY(S_ISDIR(info.st_mode));
}

// Each row gives whether the burn succeeded, the sudo refusal seen, and the status key expected
// from UpgradeStatus::afterFlash.
void TestWorkFolders::statusAfterFlash_data()
{
    QTest::addColumn<bool>("burnOk");
    QTest::addColumn<int>("refusal");
    QTest::addColumn<QString>("key");
    const int none = int(ToolOutput::SudoRefusal::none);
    const int noPassword = int(ToolOutput::SudoRefusal::noPassword);
    const int wrongPassword = int(ToolOutput::SudoRefusal::wrongPassword);
    QTest::newRow("flashed") << true << none << "Current Status: Upgrade Successful";
    // A successful burn gives the success status even after a refused run.
    QTest::newRow("flashed after a refused run") << true << noPassword << "Current Status: Upgrade Successful";
    QTest::newRow("failed") << false << none << "Current Status: Upgrade Failed!";
    QTest::newRow("no password") << false << noPassword << "Current Status: Upgrade Failed - No Password Given";
    QTest::newRow("wrong password") << false << wrongPassword << "Current Status: Upgrade Failed - Wrong Password";
}

void TestWorkFolders::statusAfterFlash()
{
    QFETCH(bool, burnOk);
    QFETCH(int, refusal);
    // The key is read as a Latin-1 string and compared with the row's QString.
    QTEST(QString::fromLatin1(UpgradeStatus::afterFlash(burnOk, ToolOutput::SudoRefusal(refusal)).key), "key");
}

// Each row maps a device state to its identity text: 1 to USB, 0 to HID, and -1 to the unknown
// text without a VPID.
void TestWorkFolders::identityTexts_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("text");
    QTest::newRow("usb") << 1 << "    升级方式:USB, VPID:33c3 6677";
    QTest::newRow("hid") << 0 << "    升级方式:HID, VPID:33c3 8899";
    QTest::newRow("none") << -1 << "    升级方式:UnKnow";
}

void TestWorkFolders::identityTexts()
{
    QFETCH(int, state);
    QTEST(UpgradeText::identity(state), "text");
}

// downloadTarget appends /tmp/dev.img to the folder, or /tmp/dev.bin when its flag is true.
void TestWorkFolders::downloadTarget()
{
    QCOMPARE(UpgradeText::downloadTarget("/t/V", false), QString("/t/V/tmp/dev.img"));
    QCOMPARE(UpgradeText::downloadTarget("/t/V", true), QString("/t/V/tmp/dev.bin"));
}

QTEST_GUILESS_MAIN(TestWorkFolders)
#include "tst_workfolders.moc"
