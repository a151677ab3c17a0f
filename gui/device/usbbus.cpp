/*
 * Reads the bus through libusb's default context and reduces it to what the polling and the
 * upgrade compare. devices builds one Device per listed entry whose descriptor can be read,
 * recording its identifiers, bus and hub port chain. The other functions only filter or count such
 * a list, so the order libusb gives is kept throughout and decides which upgrade device comes
 * first.
 */
#include "device/usbbus.h"

#include <QDebug>
#include <QStringList>

#include <libusb.h>

namespace UsbBus {

namespace {

constexpr int maxPortDepth = 7; // the deepest hub chain USB allows below the root hub

bool isUpgradeId(const DeviceTable::UsbId &id)
{
    return id == DeviceTable::usbUpgradeId() || id == DeviceTable::hidUpgradeId();
}

} // namespace

QString Place::toolArgument() const
{
    QStringList numbers;
    for (int port : ports)
        numbers << QString::number(port);
    // Bus 1 with ports [2, 3] gives "1:2-3"; a place with no ports gives "1:".
    return QString::number(bus) + QLatin1Char(':') + numbers.join(QLatin1Char('-'));
}

QList<Device> devices()
{
    QList<Device> found;
    libusb_device **list = nullptr;
    // A negative count, libusb's error, skips the loop and returns an empty list; list is freed
    // only if libusb set it.
    const ssize_t count = libusb_get_device_list(nullptr, &list);
    qDebug() << QStringLiteral("Device List Count:%0").arg(count);
    for (ssize_t i = 0; i < count; i++) {
        libusb_device_descriptor descriptor;
        // A device whose descriptor cannot be read is left out rather than listed with zero
        // identifiers.
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0)
            continue;
        qDebug() << "get_device_descriptor.idProduct: " << Qt::hex << descriptor.idProduct
                 << "get_device_descriptor.idVendor: " << descriptor.idVendor << Qt::dec
                 << "bcdDevice:" << descriptor.bcdDevice << "bDeviceClass:" << descriptor.bDeviceClass
                 << "bus:" << libusb_get_bus_number(list[i]) << "address:" << libusb_get_device_address(list[i]);
        Device device;
        device.id = {descriptor.idVendor, descriptor.idProduct};
        device.place.bus = libusb_get_bus_number(list[i]);
        uint8_t ports[maxPortDepth];
        // A negative depth, libusb's error, adds no ports, so that device's place is not isKnown.
        const int depth = libusb_get_port_numbers(list[i], ports, maxPortDepth);
        for (int p = 0; p < depth; p++)
            device.place.ports << ports[p];
        found.append(device);
    }
    if (list)
        libusb_free_device_list(list, 1);
    return found;
}

QList<DeviceTable::UsbId> idsOf(const QList<Device> &devices)
{
    QList<DeviceTable::UsbId> ids;
    for (const Device &device : devices)
        ids.append(device.id);
    return ids;
}

QList<DeviceTable::UsbId> deviceIds()
{
    return idsOf(devices());
}

QList<Device> upgradeDevices(const QList<Device> &devices)
{
    QList<Device> upgrade;
    for (const Device &device : devices)
        if (isUpgradeId(device.id))
            upgrade.append(device);
    return upgrade;
}

int countWithId(const QList<DeviceTable::UsbId> &devices, const DeviceTable::UsbId &id)
{
    return int(devices.count(id));
}

// Only the first device carrying either upgrade identity decides: [HID, USB] gives 0, [USB, HID]
// gives 1.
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
