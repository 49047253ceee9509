// SPDX-License-Identifier: GPL-3.0-or-later
#include "CommandLine.h"
#include "Fonts.h"
#include "Kavelwin.h"
#include "ProcessSignals.h"
#include "RelayProcess.h"
#include "Shell.h"

#include "Justone.h"
#include "RemotePort.h"
#include "Report.h"

#include <QApplication>

#include <memory>

int main(int argc, char *argv[])
{
    const CommandLine options = parseCommandLine(argc, argv);
    if (options.action != CommandLine::Action::Run)
        return finishCommandLine(options);
    // A start without the session's variable (cron, ssh) finds the same folder as the window.
    TJustOne::settleRuntimeDirectory();
    // Every remote line of this run, the window's and a shell's, starts this program at its site.
    if (!options.remoteProgram.isEmpty())
        RemotePort::setRemoteProgram(options.remoteProgram);
    if (!options.relay.isEmpty())
        return runRelay(options, argc, argv);
    if (!options.send.items.isEmpty())
        return runShell(options, argc, argv);

    auto noDisplay = std::make_unique<NoDisplayGuard>(argc, argv);
    QApplication application(argc, argv);
    noDisplay.reset();
    QApplication::setApplicationName(Report::programName());
    // Ties the window to its menu entry where the window system asks (Wayland).
    QGuiApplication::setDesktopFileName(QStringLiteral("org.example.kavelwin"));
    ProcessSignals processSignals;
    installFontSubstitutes();

    // The window is not held up while a line at a site connects; the title tells how it goes.
    RemotePort::setConnectsInBackground(true);
    try {
        TForm1::Platform platform;
        platform.port = options.port;
        TForm1 Form1(platform);
        processSignals.closeOnSignal(&Form1);
        // --log is for this run; without it the window logs where its user last chose.
        if (options.log.isEmpty())
            Form1.resumeLog();
        else if (!Form1.startLog(options.log))
            Report::say(QStringLiteral("cannot write the log file %1: %2; going on without a log")
                            .arg(options.log, Form1.logProblem()));
        if (!options.record.isEmpty() && !Form1.startRecording(options.record))
            Report::say(QStringLiteral("cannot record to %1: %2; going on without a recording")
                            .arg(options.record, Form1.recordProblem()));
        Form1.show();
        return application.exec();
    } catch (const EndProgram &end) {
        return end.exitCode;
    }
}
