#pragma once

#include <QString>

#include <functional>

// The driver package of the SoC's upgrade device for Windows: a catalog built by
// "dpscat.exe" and an INF file installed with "pnputil". Where the two programs do not exist
// both runs fail at once and leave only their lines.
namespace DriverInstall {

constexpr int programWaitMs = 30000;

// Builds the catalog; true when "Quenlor_SoC.cat" exists in the folder afterwards. A
// catalog left from an earlier run is deleted first, so only a fresh one counts.
bool runDpsCat(const QString &programPath, const QString &folder);

// Installs the INF file and hands pnputil's output, and its errors after "ERR: ", to
// windowLog.
void installInf(const QString &infPath, const std::function<void(const QString &)> &windowLog);

} // namespace DriverInstall
