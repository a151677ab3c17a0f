// A Qt widgets program that, from its event loop, prints the HID devices hidapi's hidraw
// backend finds ("VID:PID interface N PATH" lines) and quits: a GUI program as devsim-usb's
// command, run with QT_QPA_PLATFORM=offscreen. Exit status 0 when it found any.
#include <QApplication>
#include <QLabel>
#include <QTimer>

#include <hidapi.h>

#include <cstdio>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QLabel window("HID devices");
    window.show();
    QTimer::singleShot(0, &app, [&app] {
        int found = 0;
        hid_device_info *list = hid_enumerate(0, 0);
        for (hid_device_info *d = list; d; d = d->next, found++)
            printf("%04x:%04x interface %d %s\n", d->vendor_id, d->product_id, d->interface_number, d->path);
        hid_free_enumeration(list);
        hid_exit();
        fflush(stdout);
        app.exit(found ? 0 : 1);
    });
    return app.exec();
}
