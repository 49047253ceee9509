// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// The lock files of the ports this process has open, kept where a signal handler can reach
// them. A process that must end at once (a second ending signal) still leaves no lock behind:
// a stale lock in the shared lock folder is one that no other user may remove, so it would
// keep their port from them until root cleans up.
namespace HeldLocks {
// Returns a slot to release once the port is closed, or -1 when none is free (the lock is then
// only not removed on an immediate end; nothing else changes).
int hold(const QString &lockPath);
void release(int slot);
// Async-signal-safe: removes each held lock that still names this process.
void removeAtOnce() noexcept;
} // namespace HeldLocks
