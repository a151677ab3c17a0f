/*
 * With both types on the list is USB then HID; with only HID on it is HID alone.
 */
#include "shell/writetypes.h"

QStringList writeTypeItems(bool usbWriteOn, bool hidWriteOn)
{
    QStringList items;
    if (usbWriteOn || !hidWriteOn)
        items << QStringLiteral("USB");
    if (hidWriteOn)
        items << QStringLiteral("HID");
    return items;
}
