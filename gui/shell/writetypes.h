#pragma once

#include <QStringList>

// Items of the write-type box for the write types the deployment offers; the box never
// stays empty, so with both off it still offers "USB".
QStringList writeTypeItems(bool usbWriteOn, bool hidWriteOn);
