#pragma once

#include <QString>

class QWidget;

// A modal warning with one OK button; returns when the user has closed it.
void showWarningDialog(const QString &text, QWidget *parent);
