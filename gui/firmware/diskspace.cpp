#include "firmware/diskspace.h"

#include <QMutex>
#include <QMutexLocker>
#include <QStorageInfo>

namespace DiskSpace {

namespace {

constexpr qint64 kMebibyte = 1048576;
// The parts of an image are joined one by one, each removed once appended, so the join
// needs one part more than the image; an eighth covers the largest of ten parts.
constexpr int kJoinShare = 8;
// The file system's own rounding: ten part files of a few pages each, their inodes.
constexpr qint64 kRoundingBytes = 256 * 1024;

QMutex g_measureMutex;
Measure g_measure;

qint64 measuredBySystem(const QString& folder)
{
    const QStorageInfo storage(folder);
    return storage.isValid() && storage.isReady() ? storage.bytesAvailable() : -1;
}

QString mebibytes(qint64 bytes)
{
    return QString::number(double(bytes) / kMebibyte, 'f', 1) + " MiB";
}

} // namespace

qint64 available(const QString& folder)
{
    QMutexLocker lock(&g_measureMutex);
    return g_measure ? g_measure(folder) : measuredBySystem(folder);
}

qint64 neededFor(qint64 imageBytes)
{
    return imageBytes + imageBytes / kJoinShare + kRoundingBytes;
}

bool hasRoomFor(const QString& folder, qint64 imageBytes)
{
    const qint64 free = available(folder);
    return free < 0 || free >= neededFor(imageBytes);
}

QString shortageLine(const QString& folder, qint64 imageBytes)
{
    return QString("Not enough disk space in %1: %2 needed for the image, %3 free")
        .arg(folder, mebibytes(neededFor(imageBytes)), mebibytes(std::max<qint64>(available(folder), 0)));
}

void setMeasure(Measure measure)
{
    QMutexLocker lock(&g_measureMutex);
    g_measure = std::move(measure);
}

} // namespace DiskSpace
