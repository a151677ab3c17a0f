// The window's upgrade members that need no device: the default image, the file choice with
// its remembered folder, and a start with nothing to upgrade.
#include "shell/backgroundwidget.h"
#include "shell/bringtoforeground.h"
#include "upgrade/tooloutput.h"

#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

namespace {

// Opening for writing creates an empty file; the QFile destructor closes it.
void touch(const QString &path)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

} // namespace

// init moves the working folder into the test object's temporary folder, each test builds its
// window with makeWindow, and cleanup drops the backdrop and the window pointer.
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
    // kv031 goes unchanged to the window's constructor.
    void makeWindow(bool kv031 = false);
    // processEvents first lets queued log output reach the text edit; empty lines are dropped so
    // only the messages are compared.
    QStringList logLines()
    {
        QCoreApplication::processEvents();
        return window->textWindow->textEdit->toPlainText().split('\n', Qt::SkipEmptyParts);
    }

    // One folder for the whole test object; init makes it the current folder before each test.
    QTemporaryDir dir;
    std::unique_ptr<BackgroundWidget> backdrop;
    // Made by makeWindow over the backdrop; the tests never delete it, and cleanup only clears the
    // pointer after the backdrop is destroyed.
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
    // Stops the connection check, so no device polling runs during a test; startWithoutDevice
    // starts it again itself.
    window->checkConnectTimer->stop();
    QCoreApplication::processEvents();
    // Clears what the constructor logged, so logLines sees only the test's own messages.
    window->textWindow->textEdit->clear();
}

// Rows give the files put in the program folder's qmake folder, the kv031 flag, the image path
// expected below the program folder, and the log.
void TestUpgradeWindow::defaultImage_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<bool>("kv031");
    QTest::addColumn<QString>("image"); // below the folder
    QTest::addColumn<QStringList>("log");
    // With no .img file present, the expected image path is the qmake folder itself, trailing
    // slash included.
    QTest::newRow("none") << QStringList{"notes.txt"} << false << "/qmake/"
                          << QStringList{"not find default img file!", "IsKv031UseMe?: false"};
    // Of B.img and a.img, a.img is expected: names compare ignoring case, and c.bin is skipped.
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
    // Called directly with the program folder; the path field must then show the same text as
    // imagePath.
    window->InitDefaultImagePath(programDir.path());
    QCOMPARE(window->imagePath, programDir.path() + image);
    QCOMPARE(window->filePathEdit->text(), window->imagePath);
    QTEST(logLines(), "log");
}

void TestUpgradeWindow::startWithoutDevice()
{
    makeWindow();
    // Restarted so the test can check that the failed start leaves it running.
    window->checkConnectTimer->start(1000);
    window->startButton->click();
    QCOMPARE(window->stateLabel->text(), QString("CurrentStatus: Start Failed - No Device Detected"));
    QCOMPARE(logLines(), QStringList{"click UpdateBtn ERROR - Not Check Dev!"});
    QVERIFY(window->startButton->isEnabled());
    QVERIFY(window->checkConnectTimer->isActive());
    // A start with no device must open no firmware chooser.
    QVERIFY(!window->firmwareChooser);
}

void TestUpgradeWindow::chooseFile_data()
{
    // Rows give whether the device is IAP, the file to choose (empty means cancel), the filter
    // expected preselected, and whether the choice is taken.
    QTest::addColumn<bool>("iapDevice");
    QTest::addColumn<QString>("file"); // the file chosen, none when the dialog is cancelled
    QTest::addColumn<QString>("filter");
    QTest::addColumn<bool>("taken");
    QTest::newRow("image chosen") << false << "fw.img" << "IMG 文件 (*.img)" << true;
    QTest::newRow("cancelled") << false << "" << "IMG 文件 (*.img)" << false;
    // For an IAP device the .bin filter is expected preselected.
    QTest::newRow("IAP model: .bin first") << true << "fw.bin" << "BIN 文件 (*.bin)" << true;
    // The tool's success line would name it on two lines: a good flash would read as failed.
    QTest::newRow("a line break in the name") << false << "fw\n.img" << "IMG 文件 (*.img)" << false;
    QTest::newRow("an escape character in the name") << false << "fw\x1b[2J.img" << "IMG 文件 (*.img)" << false;
}

void TestUpgradeWindow::chooseFile()
{
    QFETCH(bool, iapDevice);
    QFETCH(QString, file);
    QFETCH(bool, taken);
    QTemporaryDir images;
    QVERIFY(QDir(images.path()).mkpath("sub"));
    touch(images.filePath("fw.img"));
    touch(images.filePath("fw.bin"));
    if (!file.isEmpty())
        touch(images.filePath(file));
    makeWindow();
    // Points the remembered-folder file into the test's folder and seeds it with the images folder
    // and a line end, so the dialog should open there.
    window->lastDirFile = dir.filePath("last_dir.txt");
    QFile last(window->lastDirFile);
    QVERIFY(last.open(QIODevice::WriteOnly));
    last.write(images.path().toUtf8() + "\n");
    last.close();
    window->currentDevice.iap = iapDevice;
    const QString before = window->imagePath;
    const QString fieldBefore = window->filePathEdit->text();
    const QString statusBefore = window->stateLabel->text();

    QString startFolder, preselected;
    // The button click blocks in the modal dialog, so this zero-delay timer runs inside the
    // dialog's event loop: it records the start folder and filter, then accepts or rejects.
    QTimer::singleShot(0, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        startFolder = dialog->directory().absolutePath();
        preselected = dialog->selectedNameFilter();
        dialog->setDirectory(images.filePath("sub"));
        if (!file.isEmpty()) {
            dialog->selectFile(images.filePath(file));
            // Calls accept through the meta-object, as a press of the dialog's accept button
            // would.
            QMetaObject::invokeMethod(dialog, "accept");
        } else {
            dialog->reject();
        }
    });
    window->chooseFileButton->click();

    QCOMPARE(startFolder, images.path());
    QTEST(preselected, "filter");
    // A refused or cancelled choice leaves imagePath as it was.
    const QString chosen = taken ? images.filePath(file) : before;
    QCOMPARE(window->imagePath, chosen);
    QCOMPARE(window->filePathEdit->text(), taken ? chosen : fieldBefore);
    // The dialog's last folder is remembered once a file was chosen, taken or not; a
    // cancelled dialog leaves the remembered folder (and its line end) as it was.
    QVERIFY(last.open(QIODevice::ReadOnly));
    // After any chosen file the images folder is saved without a line end; after a cancel the
    // seeded text stays, line end included.
    QCOMPARE(QString::fromUtf8(last.readAll()), file.isEmpty() ? images.path() + "\n" : images.path());
    const QStringList log = logLines();
    // Taken and cancelled choices leave status and log untouched; only a refused name sets the
    // status and logs its path in printable form.
    if (taken || file.isEmpty()) {
        QCOMPARE(window->stateLabel->text(), statusBefore);
        QCOMPARE(log, QStringList());
        return;
    }
    QCOMPARE(window->stateLabel->text(),
             QString("CurrentStatus: The image path holds control characters - choose another file"));
    QCOMPARE(log, QStringList{"File choice refused: the path holds control characters: "
                              + ToolOutput::printable(images.filePath(file))});
}

QTEST_MAIN(TestUpgradeWindow)
#include "tst_upgradewindow.moc"
