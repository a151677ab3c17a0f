#pragma once

#include <QWidget>

// The plain window behind the main window: the one the user sees and closes.
class BackgroundWidget : public QWidget
{
    Q_OBJECT

public:
    BackgroundWidget();

    bool isMainlandChina() const;

protected:
    void closeEvent(QCloseEvent *event) override;
};
