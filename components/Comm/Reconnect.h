// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <algorithm>
#include <chrono>

// A line reached through a connection is tried again when it does not come up or goes down,
// at waits that grow so that a site that is away for long costs little.
namespace Reconnect {

inline constexpr std::chrono::milliseconds kFirstWait{1000};
inline constexpr std::chrono::milliseconds kLongestWait{30000};

// The wait before the next try after failedTries failures in a row: 1 s, then doubling up to 30 s.
constexpr std::chrono::milliseconds wait(int failedTries)
{
    if (failedTries <= 1)
        return kFirstWait;
    // Past five doublings the wait is at its longest already; no shift overflows.
    const int doublings = std::min(failedTries - 1, 5);
    return std::min(kFirstWait * (1 << doublings), kLongestWait);
}

} // namespace Reconnect
