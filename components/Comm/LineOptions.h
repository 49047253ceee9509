// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// How a session's lines beyond this machine are reached, as its start chose.
struct LineOptions
{
    // The program a line at a site runs there (--remote-program); empty for the default.
    QString remoteProgram;
    // Opening such a line returns at once (CommResult::Connecting) and the connection is made
    // in the background, as the window wants; else the open waits for it, as a shell's send
    // and the relay need.
    bool connectInBackground = false;
    // Readable once whoever runs the session wants no more waiting (a signal's wake-up pipe):
    // an open that waits for a connection ends at once, the line not opened and nothing said
    // about it. Only polled, never read; -1 for none.
    int interruptDescriptor = -1;
};
