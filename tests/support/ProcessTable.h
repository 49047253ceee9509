// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>

#include <map>
#include <optional>

#include <sys/types.h>

// What /proc says of the machine's processes, for tests that must see what their programs
// left running.
struct ProcessEntry
{
    pid_t parent = 0;
    char state = '?';
    QByteArray name;
    unsigned long long started = 0; // in clock ticks since boot: tells a reused id apart

    bool isZombie() const { return state == 'Z' || state == 'X'; }
};

std::optional<ProcessEntry> processEntry(pid_t pid);
std::map<pid_t, ProcessEntry> allProcesses();
// Whether the process that started at that tick still runs (not merely waits to be reaped).
bool isAlive(pid_t pid, unsigned long long started);
