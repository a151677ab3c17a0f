#pragma once

#include <QString>

#include <functional>

// Where a firmware step's log-window lines go. Firmware steps run on the upgrade
// worker's thread and never see the main window, which forwards the lines to its log.
using LogSink = std::function<void(const QString& line)>;
