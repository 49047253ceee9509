// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

struct CommandLine;

// The window lives in a module of its own, so that a relay at a site or a shell never loads
// the widget and display libraries. runWindow loads the module and runs the window in this
// process; gives the exit code, or 1 where the module cannot be loaded.
int runWindow(const CommandLine &options, int argc, char *argv[]);

// What the module gives: the window's run, found under this name once the module is loaded.
extern "C" int kavelwinRunWindow(const CommandLine &options, int argc, char *argv[]);
