// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// RealtimeKit, the system bus's service that gives threads of users without the right to
// real-time scheduling a modest real-time priority (SCHED_RR, reset on fork), as desktops run
// it for their sound servers.
namespace RealtimeKit {

struct Grant
{
    bool granted = false;
    int priority = 0; // the SCHED_RR priority given
    QString refusal;  // why not, in the bus's or the service's words
};

// Asks once for the calling thread at `priority`, or at the service's highest where that is
// lower. First lowers the process's RLIMIT_RTTIME to what the service requires, and sees to it
// that a thread of ours that overruns it is put back to normal scheduling rather than killed.
Grant makeCallingThreadRealtime(int priority);

} // namespace RealtimeKit
