// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

struct CommandLine;

// The program at a remote site (--relay DEVICE): holds the device and the site's guard, relays
// standard input to the line, paced, and the line to standard output, and says its state in
// status lines on standard error. Needs no display. Gives the exit code.
int runRelay(const CommandLine &options, int argc, char *argv[]);
