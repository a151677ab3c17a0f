// The upgrade's files: the working folder kept private in a shared temporary folder, the
// default images, the remembered folder, and the status and identity texts.
#include "upgrade/upgradestatus.h"
#include "upgrade/workfolders.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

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
    void tmpPathUnderSystemTemp();
    void ensurePathCreatesPrivateFolders();
    void ensurePathClosesOurOpenFolder();
    void ensurePathRefusesPlantedFolders_data();
    void ensurePathRefusesPlantedFolders();
    void clearFilesKeepsSubfolders();
    void listImgFiles();
    void lastDir();
    void lastDirNeverWritesThroughALink();
    void identityTexts_data();
    void identityTexts();
    void downloadTarget();
};

void TestWorkFolders::tmpPathUnderSystemTemp()
{
    QCOMPARE(WorkFolders::tmpPath(), QDir::tempPath() + "/VelmarV3TmpPath");
}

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

void TestWorkFolders::ensurePathClosesOurOpenFolder()
{
    QTemporaryDir shared;
    const QString folder = shared.filePath("VelmarV3TmpPath");
    QVERIFY(QDir().mkdir(folder));
    QVERIFY(chmod(QFile::encodeName(folder).constData(), 0777) == 0);
    QVERIFY(WorkFolders::ensurePath(folder));
    QCOMPARE(modeOf(folder), mode_t(0700));
}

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
        if (geteuid() != 0)
            QSKIP("needs root to give a folder to another user");
        QVERIFY(QDir().mkdir(folder));
        QVERIFY(chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0);
    }
    QVERIFY(!WorkFolders::ensurePath(folder));
    QVERIFY(QDir(elsewhere).isEmpty());
}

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
    QCOMPARE(files.size(), 3);
}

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

void TestWorkFolders::downloadTarget()
{
    QCOMPARE(UpgradeText::downloadTarget("/t/V", false), QString("/t/V/tmp/dev.img"));
    QCOMPARE(UpgradeText::downloadTarget("/t/V", true), QString("/t/V/tmp/dev.bin"));
}

QTEST_GUILESS_MAIN(TestWorkFolders)
#include "tst_workfolders.moc"
