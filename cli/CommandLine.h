// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ShellRequest.h"

#include <QString>
#include <QStringList>

// What the command line asks for. Parsing needs no display and no application object, so
// --help and --version work where no window could open.
struct CommandLine
{
    enum class Action { Run, Help, Version, Fail };

    Action action = Action::Run;
    QString port; // --port: the device for COM2
    QString log;  // --log: the traffic log file
    QString record; // --record: the script file the window records the line's bytes into
    // --send and --send-file in the order given; scripts with absolute paths. When it holds
    // anything the program sends it without a window, or through the window that runs.
    SendRequest send;
    int waitMs = 0; // --wait-ms: how long to wait for replies after the last byte
    // --relay: the device this program relays to, as the program at a remote site; a full path.
    QString relay;
    // --framed, with --relay: the panel frames what it sends (RelayFrame) and hears what was written.
    bool framed = false;
    // --remote-program: the program a remote line runs at its site; empty for the default.
    QString remoteProgram;
    // For every action but Run: what to print, and the exit code.
    QString text;
    int exitCode = 0;
};

// arguments as main gets them, the program's own name first. Qt's own options (-platform
// and the like) are left for the application object.
CommandLine parseCommandLine(const QStringList &arguments);
CommandLine parseCommandLine(int argc, char *argv[]);

// Prints what an action other than Run has to say (help and version to standard output,
// errors to standard error) and gives its exit code.
int finishCommandLine(const CommandLine &commandLine);
// The same for --version, with how this machine lets a send here pace its bytes, found as a
// send finds it at its first byte, on a thread of its own.
int finishVersion(const CommandLine &commandLine, int argc, char *argv[]);

// Qt ends a program that finds no display with an abort and a page of advice. The guard ends
// it with one line on standard error and exit code 1 instead: at once where plainly no
// display is named for the platform, else when the platform fails while the guard lives.
// Anything else Qt says meanwhile is passed on when the guard goes.
class NoDisplayGuard
{
public:
    NoDisplayGuard(int argc, char *argv[]);
    ~NoDisplayGuard();
    NoDisplayGuard(const NoDisplayGuard &) = delete;
    NoDisplayGuard &operator=(const NoDisplayGuard &) = delete;
};
