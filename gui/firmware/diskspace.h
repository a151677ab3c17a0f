#pragma once

#include <QString>

#include <functional>

// Whether a folder has room for an image before anything is written there: a download
// that would fill the disk half-way only costs the server requests and the user time.
namespace DiskSpace {

// Bytes this user may still write in the folder's file system; -1 when it cannot be told.
qint64 available(const QString& folder);

// What an image of imageBytes needs on disk: itself, one part more while the parts are
// joined, and a little for the file system's own rounding.
qint64 neededFor(qint64 imageBytes);

// True when the folder has room for an image of imageBytes, or its free space cannot be
// told (then the writes themselves say so).
bool hasRoomFor(const QString& folder, qint64 imageBytes);

// "Not enough disk space in <folder>: 4.0 MiB needed for the image, 1.0 MiB free"
QString shortageLine(const QString& folder, qint64 imageBytes);

// Replaces how free space is measured (tests that need a write to fail on a disk that was
// said to have room); an empty function restores the system's answer.
using Measure = std::function<qint64(const QString& folder)>;
void setMeasure(Measure measure);

} // namespace DiskSpace
