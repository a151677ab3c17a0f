#pragma once

#include <QString>

#include <functional>

// Firmware steps run on the upgrade worker's thread and never see the main window:
// log-window lines and translated status texts reach it through these two functions.
using LogSink = std::function<void(const QString& line)>;
using TranslateText = std::function<QString(const QString& key, const QString& fallback)>;
