// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// The lock file the serial port keeps for a device while it is open, whoever wrote it.
namespace SerialLock {
// Where the serial port keeps the lock file of a device; empty when no lock folder can take it.
QString pathFor(const QString &devicePath);
// Honours the lock file of a live holder: returns CommResult::InUse with words for the user in
// reason. A stale one is removed where we may; one we may not remove (another user's, in the
// sticky lock folder) is left, and blocks nothing: the device's own lock (flock) tells whether
// anyone holds it now, and the kernel drops that lock with its holder.
int makeWay(const QString &devicePath, QString *reason);
// Writes this process's lock file of the device, in the text form other programs read: the
// process number in ten columns and a line feed. Returns its path, or empty when there is none
// to write (the folder takes none, or a stale one of another user is in the way).
QString take(const QString &devicePath);
// Removes a lock file take() wrote, if it still names this process.
void give(const QString &lockPath);
} // namespace SerialLock
