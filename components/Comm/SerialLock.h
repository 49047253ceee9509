// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// The lock file the serial port keeps for a device while it is open, whoever wrote it.
namespace SerialLock {
// Where the serial port keeps the lock file of a device; empty when no lock folder can take it.
QString pathFor(const QString &devicePath);
// Claims a stale lock of the device so that the port will open it; returns 0, or
// CommResult::InUse with words for the user in reason when a lock is in the way.
int makeWay(const QString &devicePath, QString *reason);
} // namespace SerialLock
