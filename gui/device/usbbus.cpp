#include "device/usbbus.h"

#include <QDebug>
#include <QString>

#include <libusb.h>

namespace UsbBus {

QList<DeviceTable::UsbId> deviceIds()
{
    QList<DeviceTable::UsbId> ids;
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(nullptr, &list);
    qDebug() << QStringLiteral("Device List Count:%0").arg(count);
    for (ssize_t i = 0; i < count; i++) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0)
            continue;
        qDebug() << "get_device_descriptor.idProduct: " << Qt::hex << descriptor.idProduct
                 << "get_device_descriptor.idVendor: " << descriptor.idVendor << Qt::dec
                 << "bcdDevice:" << descriptor.bcdDevice << "bDeviceClass:" << descriptor.bDeviceClass
                 << "bus:" << libusb_get_bus_number(list[i]) << "address:" << libusb_get_device_address(list[i]);
        ids.append({descriptor.idVendor, descriptor.idProduct});
    }
    if (list)
        libusb_free_device_list(list, 1);
    return ids;
}

int countWithId(const QList<DeviceTable::UsbId> &devices, const DeviceTable::UsbId &id)
{
    return int(devices.count(id));
}

int upgradeIdentityState(const QList<DeviceTable::UsbId> &devices)
{
    for (const DeviceTable::UsbId &id : devices) {
        if (id == DeviceTable::usbUpgradeId())
            return 1;
        if (id == DeviceTable::hidUpgradeId())
            return 0;
    }
    return -1;
}

} // namespace UsbBus
