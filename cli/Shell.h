// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

struct CommandLine;

// The program without a window: sends what --send and --send-file ask for, through the window
// of this user if one runs, else on a port of its own, and gives the exit code. Needs no display.
int runShell(const CommandLine &options, int argc, char *argv[]);
