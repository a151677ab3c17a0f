#pragma once

#include <QPoint>
#include <QRect>

// Geometry of the device drawing on the flash page, in page coordinates.
namespace FlashPicture {

constexpr QRect deviceBody{15, 115, 178, 125};
constexpr qreal bodyCornerRadius = 10;
constexpr QRect screen{27, 127, 145, 100};
constexpr QRect button{177, 172, 10, 10};

// Pixels of the body filled at a progress in percent (1.25 pixels a percent, cut towards zero).
int fillHeight(double percent);

// The rectangle whose part inside the body shows the progress; it rises from the body's bottom.
QRect fillRect(double percent);

// A middle click here switches the window to flashing a local file.
bool isLocalFileHotspot(const QPoint &pagePosition);

} // namespace FlashPicture
