#pragma once

#include <QString>

#include <optional>

// What the GUI recognises in the flashing tool's standard output. A chunk is whatever one
// read returned: several lines, or part of one.
namespace ToolOutput {

// Results of one tool run; the output decides the first two.
enum RunStatus {
    Succeeded = 0,
    DeviceNotReady = -3, // the upgrade device is not enumerated yet: run again
    NothingRecognised = 1,
    NotStarted = -1,
    DidNotFinish = -2,
};

struct Verdict {
    // Succeeded or DeviceNotReady when the chunk decides the run; otherwise it stays as it was.
    std::optional<int> runStatus;
    // Progress of the first component line of the chunk (16 ... 80), 0 when there is none.
    int componentProgress = 0;
};

// Case-insensitive. "Open upg device failed" wins over anything else in the same chunk;
// success needs both "Burn" and "successfully!".
Verdict recognise(const QString &chunk);

} // namespace ToolOutput
