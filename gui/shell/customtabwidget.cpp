/*
 * Gives every tab the same 112 by 32 size, whatever its title, by installing CustomTabBar as the
 * tab widget's bar.
 */
#include "shell/customtabwidget.h"

CustomTabBar::CustomTabBar(QWidget *parent)
    : QTabBar(parent)
{
}

QSize CustomTabBar::tabSizeHint(int) const
{
    return QSize(112, 32);
}

CustomTabWidget::CustomTabWidget(QWidget *parent)
    : QTabWidget(parent)
{
    setTabBar(new CustomTabBar(this));
}
