// SPDX-License-Identifier: GPL-3.0-or-later
#include "CommandLine.h"
#include "HomeDirectory.h"
#include "RelayProcess.h"
#include "Shell.h"
#include "WindowModule.h"

#include "Justone.h"

int main(int argc, char *argv[])
{
    const CommandLine options = parseCommandLine(argc, argv);
    if (options.action == CommandLine::Action::Version)
        return finishVersion(options, argc, argv);
    if (options.action != CommandLine::Action::Run)
        return finishCommandLine(options);
    // A start without the session's variable (cron, ssh) finds the same folder as the window.
    TJustOne::settleRuntimeDirectory();
    settleHomeDirectory();
    if (!options.relay.isEmpty())
        return runRelay(options, argc, argv);
    if (!options.send.items.isEmpty())
        return runShell(options, argc, argv);
    return runWindow(options, argc, argv);
}
