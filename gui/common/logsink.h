#pragma once

#include <QString>

#include <functional>

// Where a subsystem's log-window lines go. Subsystem code runs on the upgrade worker's
// thread too and never sees the main window, which forwards the lines to its log.
using LogSink = std::function<void(const QString& line)>;
