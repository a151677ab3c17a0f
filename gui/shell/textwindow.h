#pragma once

#include <QWidget>

class QCheckBox;
class QTextEdit;

// The log window: every log line of the run, shown on demand through the "Log" box.
class TextWindow : public QWidget
{
    Q_OBJECT

public:
    explicit TextWindow(QWidget *parent = nullptr);

    // Shows a line as it is, without time stamp, and follows it to the end.
    void AppendLog(const QString &text);

    QTextEdit *textEdit;
    QCheckBox *logCheckBox = nullptr;

protected:
    // Closing only hides, so the lines stay for the next time the box is checked.
    void closeEvent(QCloseEvent *event) override;
};
