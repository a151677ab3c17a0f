/*
 * Turns a progress percentage into the filled part of the device drawing, and tests whether a page
 * point lies on the hidden local-file spot.
 */
#include "shell/flashpicture.h"

namespace FlashPicture {

int fillHeight(double percent)
{
    return int(percent * 1.25);
}

QRect fillRect(double percent)
{
    const int bottom = deviceBody.y() + deviceBody.height();
    // The rectangle keeps the body's full height while its top rises with progress; at 40 percent
    // fillHeight is 50, so the top is 240 - 50 = 190.
    return QRect(deviceBody.x(), bottom - fillHeight(percent), deviceBody.width(), deviceBody.height());
}

bool isLocalFileHotspot(const QPoint &pagePosition)
{
    return pagePosition.x() >= 709 && pagePosition.x() <= 759
        && pagePosition.y() >= 305 && pagePosition.y() <= 320;
}

} // namespace FlashPicture
