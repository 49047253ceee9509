// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// The lock file the serial port keeps for a device while it is open, as whoever wrote it left
// it: held by a live process, stale, or not there.
struct SerialLock
{
    QString path;
    qint64 heldBy = 0; // a live process whose lock it is
    QString owner;     // that process's name
    bool stale = false;

    // Where the serial port keeps the lock file of a device; empty when no lock folder can
    // take it.
    static QString pathFor(const QString &devicePath);
    static SerialLock examine(const QString &devicePath);
    // Claims a stale lock of the device so that the port will open it; returns 0, or
    // CommResult::InUse with words for the user in reason when a lock is in the way.
    static int makeWay(const QString &devicePath, QString *reason);

    // Removes a stale lock; true when none is left.
    bool claim() const;
};
