/*
 * A fixed-size, read-only log window. AppendLog adds lines and scrolls to them, and closing only
 * hides the window and unticks the linked checkbox.
 */
#include "shell/textwindow.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDebug>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

TextWindow::TextWindow(QWidget *parent)
    : QWidget(parent)
{
    setFixedSize(800, 170);
    setWindowTitle(QStringLiteral("Log"));

    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(0);

    textEdit = new QTextEdit;
    textEdit->setReadOnly(true);
    layout->addWidget(textEdit);
}

void TextWindow::AppendLog(const QString &text)
{
    textEdit->append(text);
    QTextCursor cursor = textEdit->textCursor();
    cursor.movePosition(QTextCursor::End);
    // Moving the cursor to the end and setting it back scrolls the view to the newest line.
    textEdit->setTextCursor(cursor);
}

void TextWindow::closeEvent(QCloseEvent *event)
{
    qDebug() << "窗口关闭事件触发!";
    // logCheckBox is null unless a caller has set it, so a window without a linked box just hides.
    if (logCheckBox)
        logCheckBox->setChecked(false);
    event->ignore();
    hide();
}
