#pragma once

#include "device/usbbus.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>

// Which products this instance of Velmar has taken. A production line runs one instance per
// product, several products of one model on one bus, and two windows on one desk must never
// take the same product: a product is claimed by one live instance at a time, keyed by its
// place on the bus. A claim is an exclusive lock on a file named after the place, in a
// folder private to the user; the kernel drops it with the process however it ends, so a
// killed instance never leaves a product claimed. Safe to use from the GUI thread and the
// upgrade worker.
class DeviceClaims
{
public:
    // folder: where the lock files live; defaultFolder() unless a test keeps its own.
    explicit DeviceClaims(const QString &folder = defaultFolder());
    ~DeviceClaims();
    DeviceClaims(const DeviceClaims &) = delete;
    DeviceClaims &operator=(const DeviceClaims &) = delete;

    // "velmar-claims" in the user's runtime folder (XDG_RUNTIME_DIR), or in the temporary
    // folder where there is none. Every instance of the user computes the same folder.
    static QString defaultFolder();

    // True when this instance holds the claim afterwards: it held it already, or no other
    // live instance did. A place that is not known cannot be claimed. When the folder cannot
    // be used (see problem()), every claim succeeds: the instance works alone, as before.
    bool claim(const UsbBus::Place &place);
    bool holds(const UsbBus::Place &place) const;
    // Another live instance holds the claim.
    bool claimedElsewhere(const UsbBus::Place &place) const;

    // Gives up every claim but the one on keep (none when keep is not known).
    void releaseAllBut(const UsbBus::Place &keep);
    void releaseAll();

    // Why claims cannot be kept, empty while they can.
    QString problem() const;

private:
    bool folderUsable() const; // with mutex held
    QString lockFile(const UsbBus::Place &place) const;

    const QString folder;
    mutable QMutex mutex;
    mutable bool folderChecked = false;
    mutable QString folderProblem;
    QHash<QString, int> held; // lock file -> descriptor holding the lock
};
