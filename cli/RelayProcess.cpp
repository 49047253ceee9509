// SPDX-License-Identifier: GPL-3.0-or-later
#include "RelayProcess.h"

#include "CommandLine.h"
#include "ProcessSignals.h"
#include "ShellPeers.h"

#include "Comm.h"
#include "CommDriver.h"
#include "Justone.h"
#include "LineSession.h"
#include "Relay.h"
#include "RelayStatus.h"
#include "Report.h"
#include "ShellQueue.h"
#include "TrafficLog.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <cstdio>

#include <unistd.h>

namespace {
using RelayStatus::Status;

constexpr int kExitFailed = 1;

// The panel reads these; the only lines the relay itself puts on standard error, but for a
// word on what a signal gave up.
void tell(Status status, const QString &words)
{
    const QByteArray line = RelayStatus::line(status, words);
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

// A line of the user's own beside the status lines, past the parts' reports held back.
void say(const QString &text)
{
    Report::setSink({});
    Report::say(text);
    Report::setSink([](const QString &) {});
}

Status openFailure(TComm::LineState state)
{
    switch (state) {
    case TComm::LineState::NotFound:
    case TComm::LineState::Unplugged:
        return Status::NotFound;
    case TComm::LineState::PermissionDenied:
        return Status::PermissionDenied;
    case TComm::LineState::InUse:
        return Status::InUse;
    case TComm::LineState::Closed:
    case TComm::LineState::Open:
    case TComm::LineState::Unusable:
    case TComm::LineState::Connecting:
        break;
    }
    return Status::Unusable;
}

QString notWritten(qsizetype givenUp)
{
    return givenUp == 1 ? QStringLiteral("1 byte received was not written")
                        : QStringLiteral("%1 bytes received were not written").arg(givenUp);
}
} // namespace

int runRelay(const CommandLine &options, int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(Report::programName());
    // Also keeps a panel that went away from ending the relay at its next write.
    ProcessSignals processSignals(ProcessSignals::Scope::Shell);
    // The panel reads standard error as status lines; the serial component's own report of a
    // device that does not open (with remedies meant for a user at this computer) stays out.
    Report::setSink([](const QString &) {});
    const QString device = options.relay;

    // Held while the relay runs, so a window started here waits and a shell here is served by
    // the relay, on its line.
    TJustOne guard(nullptr, {}, TJustOne::Role::Shell);
    if (guard.anotherInstanceRuns()) {
        tell(Status::InUse, QStringLiteral("%1: a kavelwin at the site holds the line (a window, or a send of its "
                                           "own); it is free once that ends")
                                .arg(device));
        return kExitFailed;
    }

    LineSession line(device, nullptr);
    TComm &comm = *line.comm();
    if (!options.log.isEmpty() && !line.log()->open(options.log))
        say(Report::withoutLog(options.log, line.log()->errorString()));
    comm.Loaded();
    if (comm.lineState() != TComm::LineState::Open) {
        tell(openFailure(comm.lineState()), QStringLiteral("%1: %2").arg(device, comm.lineProblem()));
        return kExitFailed;
    }

    ShellQueue shells(line);
    serveShells(guard, shells);
    Relay relay(&line, STDIN_FILENO, STDOUT_FILENO);
    int code = 0;
    QObject::connect(&relay, &Relay::ended, &application, [&](Relay::End end, qsizetype givenUp) {
        switch (end) {
        case Relay::End::InputClosed:
        case Relay::End::OutputGone:
            break;
        case Relay::End::Stopped:
            if (givenUp > 0)
                say(QStringLiteral("stopped by a signal; %1").arg(notWritten(givenUp)));
            code = 128 + processSignals.firstSignal();
            break;
        case Relay::End::LineLost: {
            QString words = QStringLiteral("%1: %2").arg(device, comm.lineProblem());
            if (givenUp > 0)
                words += QStringLiteral("; ") + notWritten(givenUp);
            tell(Status::Lost, words);
            code = kExitFailed;
            break;
        }
        }
        QCoreApplication::exit(code);
    });
    QObject::connect(&processSignals, &ProcessSignals::arrived, &relay, &Relay::stop);
    QObject::connect(&processSignals, &ProcessSignals::reopenRequested, line.log(), &TrafficLog::reopen);
    tell(Status::Ready, device);
    relay.start();
    // One that came while the device opened.
    processSignals.takeSignals();
    if (processSignals.firstSignal())
        relay.stop();
    application.exec();

    // A shell here whose request was taken hears how it ended before the line closes.
    if (processSignals.firstSignal() || code != 0)
        shells.stopAll();
    while (shells.waiting() > 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QCoreApplication::processEvents();
    return code;
}
