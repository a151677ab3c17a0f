#pragma once

#include <QTabBar>
#include <QTabWidget>

// Tabs of one size whatever their titles.
class CustomTabBar : public QTabBar
{
    Q_OBJECT

public:
    explicit CustomTabBar(QWidget *parent);

    QSize tabSizeHint(int index) const override;
};

class CustomTabWidget : public QTabWidget
{
    Q_OBJECT

public:
    explicit CustomTabWidget(QWidget *parent);
};
