/*
 * Shows a modal warning box with a single default OK button and blocks in exec until it is
 * dismissed.
 */
#include "shell/warningdialog.h"

#include <QMessageBox>

void showWarningDialog(const QString &text, QWidget *parent)
{
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(QStringLiteral("警告"));
    box.setText(text);
    box.setStandardButtons(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.setModal(true);
    box.exec();
}
