// The window's upgrade members that need no device: the default image, the file choice with
// its remembered folder, and a start with nothing to upgrade.
#include "shell/backgroundwidget.h"
#include "shell/bringtoforeground.h"

#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

namespace {

void touch(const QString &path)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

} // namespace

class TestUpgradeWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void defaultImage_data();
    void defaultImage();
    void startWithoutDevice();
    void chooseFile_data();
    void chooseFile();

private:
    void makeWindow(bool kv031 = false);
    QStringList logLines()
    {
        QCoreApplication::processEvents();
        return window->textWindow->textEdit->toPlainText().split('\n', Qt::SkipEmptyParts);
    }

    QTemporaryDir dir;
    std::unique_ptr<BackgroundWidget> backdrop;
    bringToForeground *window = nullptr;
};

void TestUpgradeWindow::init()
{
    QVERIFY(QDir::setCurrent(dir.path()));
}

void TestUpgradeWindow::cleanup()
{
    backdrop.reset();
    window = nullptr;
}

void TestUpgradeWindow::makeWindow(bool kv031)
{
    backdrop = std::make_unique<BackgroundWidget>();
    window = new bringToForeground(backdrop.get(), kv031, false, QString());
    window->checkConnectTimer->stop();
    QCoreApplication::processEvents();
    window->textWindow->textEdit->clear();
}

void TestUpgradeWindow::defaultImage_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<bool>("kv031");
    QTest::addColumn<QString>("image"); // below the folder
    QTest::addColumn<QStringList>("log");
    QTest::newRow("none") << QStringList{"notes.txt"} << false << "/qmake/"
                          << QStringList{"not find default img file!", "IsKv031UseMe?: false"};
    QTest::newRow("the first by name, case ignored") << QStringList{"B.img", "a.img", "c.bin"} << false
                                                     << "/qmake/a.img"
                                                     << QStringList{"find default img file", "IsKv031UseMe?: false"};
    QTest::newRow("Kv031 mode") << QStringList{"x.img"} << true << "/qmake/x.img"
                                << QStringList{"find default img file", "IsKv031UseMe?: true"};
}

void TestUpgradeWindow::defaultImage()
{
    QFETCH(QStringList, files);
    QFETCH(bool, kv031);
    QFETCH(QString, image);
    QTemporaryDir programDir;
    QVERIFY(QDir(programDir.path()).mkpath("qmake"));
    for (const QString &file : files)
        touch(programDir.filePath("qmake/" + file));
    makeWindow(kv031);
    window->InitDefaultImagePath(programDir.path());
    QCOMPARE(window->imagePath, programDir.path() + image);
    QCOMPARE(window->filePathEdit->text(), window->imagePath);
    QTEST(logLines(), "log");
}

void TestUpgradeWindow::startWithoutDevice()
{
    makeWindow();
    window->checkConnectTimer->start(1000);
    window->startButton->click();
    QCOMPARE(window->stateLabel->text(), QString("CurrentStatus: Start Failed - No Device Detected"));
    QCOMPARE(logLines(), QStringList{"click UpdateBtn ERROR - Not Check Dev!"});
    QVERIFY(window->startButton->isEnabled());
    QVERIFY(window->checkConnectTimer->isActive());
    QVERIFY(!window->firmwareChooser);
}

void TestUpgradeWindow::chooseFile_data()
{
    QTest::addColumn<bool>("iapDevice");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<QString>("filter");
    QTest::newRow("image chosen") << false << true << "IMG 文件 (*.img)";
    QTest::newRow("cancelled") << false << false << "IMG 文件 (*.img)";
    QTest::newRow("IAP model: .bin first") << true << true << "BIN 文件 (*.bin)";
}

void TestUpgradeWindow::chooseFile()
{
    QFETCH(bool, iapDevice);
    QFETCH(bool, accept);
    QTemporaryDir images;
    QVERIFY(QDir(images.path()).mkpath("sub"));
    touch(images.filePath("fw.img"));
    touch(images.filePath("fw.bin"));
    makeWindow();
    window->lastDirFile = dir.filePath("last_dir.txt");
    QFile last(window->lastDirFile);
    QVERIFY(last.open(QIODevice::WriteOnly));
    last.write(images.path().toUtf8() + "\n");
    last.close();
    window->currentDevice.iap = iapDevice;
    const QString before = window->imagePath;
    const QString fieldBefore = window->filePathEdit->text();

    QString startFolder, preselected;
    QTimer::singleShot(0, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        startFolder = dialog->directory().absolutePath();
        preselected = dialog->selectedNameFilter();
        dialog->setDirectory(images.filePath("sub"));
        if (accept) {
            dialog->selectFile(images.filePath("fw.img"));
            QMetaObject::invokeMethod(dialog, "accept");
        } else {
            dialog->reject();
        }
    });
    window->chooseFileButton->click();

    QCOMPARE(startFolder, images.path());
    QTEST(preselected, "filter");
    const QString chosen = accept ? images.filePath("fw.img") : before;
    QCOMPARE(window->imagePath, chosen);
    QCOMPARE(window->filePathEdit->text(), accept ? chosen : fieldBefore);
    // The dialog's last folder is remembered either way.
    QVERIFY(last.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(last.readAll()), accept ? images.path() : images.filePath("sub"));
}

QTEST_MAIN(TestUpgradeWindow)
#include "tst_upgradewindow.moc"
