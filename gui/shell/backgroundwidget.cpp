#include "shell/backgroundwidget.h"

#include "common/systemlocale.h"
#include "shell/processexit.h"

#include <QCloseEvent>

BackgroundWidget::BackgroundWidget()
{
    setFixedSize(800, 490);
    setStyleSheet(QStringLiteral("background-color: rgb(240,240,240);"));
    setWindowTitle(isMainlandChina() ? QStringLiteral("固件升级") : QStringLiteral("Velmar"));
}

bool BackgroundWidget::isMainlandChina() const
{
    return SystemLocale::isMainlandChina();
}

void BackgroundWidget::closeEvent(QCloseEvent *)
{
    // Closing is the user's way out, also in the middle of an upgrade: nothing may hold it up,
    // and no tool may go on flashing behind it.
    endProcessNow(0);
}
