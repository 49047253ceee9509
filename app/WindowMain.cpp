// SPDX-License-Identifier: GPL-3.0-or-later
// The window's run: the program enters it once its command line asks for a window.
#include "CommandLine.h"
#include "Fonts.h"
#include "Kavelwin.h"
#include "ProcessSignals.h"
#include "WindowModule.h"

#include "Justone.h"
#include "LineOptions.h"
#include "Report.h"

#include <QApplication>

#include <memory>

int kavelwinRunWindow(const CommandLine &options, int argc, char *argv[])
{
    auto noDisplay = std::make_unique<NoDisplayGuard>(argc, argv);
    QApplication application(argc, argv);
    noDisplay.reset();
    QApplication::setApplicationName(Report::programName());
    // Ties the window to its menu entry where the window system asks (Wayland).
    QGuiApplication::setDesktopFileName(QStringLiteral("org.example.kavelwin"));
    ProcessSignals processSignals;
    installFontSubstitutes();

    try {
        TForm1::Platform platform;
        platform.port = options.port;
        // The window is not held up while a line at a site connects; the title tells how it goes.
        platform.line = LineOptions{options.remoteProgram, true};
        TForm1 Form1(platform);
        processSignals.closeOnSignal(&Form1, [&Form1] { Form1.close(); });
        QObject::connect(&processSignals, &ProcessSignals::reopenRequested, &Form1, &TForm1::reopenLog);
        // --log is for this run; without it the window logs where its user last chose.
        if (options.log.isEmpty())
            Form1.resumeLog();
        else if (!Form1.startLog(options.log))
            Report::say(Report::withoutLog(options.log, Form1.logProblem()));
        if (!options.record.isEmpty() && !Form1.startRecording(options.record))
            Report::say(QStringLiteral("cannot record to %1: %2; going on without a recording")
                            .arg(options.record, Form1.recordProblem()));
        Form1.show();
        return application.exec();
    } catch (const EndProgram &end) {
        return end.exitCode;
    }
}
