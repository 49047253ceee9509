// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// When the program's thread asked to be woken and when it came back: this program's poll(),
// ppoll() and timerfd_settime() stand in for the C library's (the link exports them, so Qt's
// and GLib's event loops call them too) and stamp the thread that started the recording.
// With the write stamps, each paced byte's time over its 10 ms splits into waking late and
// what came after the wake.

#include <cstdint>
#include <vector>

namespace WakeStamps {

// Starts stamping the calling thread; with a delay, each timerfd wake-up it arms comes that
// much later, as a sender with a shorter spin before its deadline would arm it.
void start(std::int64_t wakeLater = 0);
void stop();
// Absolute wake-up times the thread armed a timerfd for, each with the time it did so.
struct Arming
{
    std::int64_t at;
    std::int64_t wakeAt;
};
std::vector<Arming> armings();
// When each of its waits for events returned.
std::vector<std::int64_t> pollReturns();

} // namespace WakeStamps
