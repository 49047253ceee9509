// SPDX-License-Identifier: GPL-3.0-or-later
#include "Shell.h"

#include "CommandLine.h"
#include "ProcessSignals.h"
#include "ShellPeers.h"

#include "Com2Choice.h"
#include "Comm.h"
#include "CommDriver.h"
#include "Justone.h"
#include "JustoneConnection.h"
#include "LineSession.h"
#include "Report.h"
#include "ShellQueue.h"
#include "ShellRequest.h"
#include "TrafficLog.h"
#include "Transmission.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

#include <cstdio>

namespace {
using Report::say;

// A shell's exit codes beyond 0 (sent) and 1 (not sent, and why); a signal gives 128 plus its number.
constexpr int kExitUsage = 2;
constexpr int kExitWrongPort = kExitUsage;
// The running instance has too many shells waiting already: nothing was sent; try again later.
constexpr int kExitBusy = 75;

int signalExit(int signal)
{
    return 128 + signal;
}

QString seconds(std::chrono::milliseconds time)
{
    return QString::number(std::chrono::duration_cast<std::chrono::seconds>(time).count());
}

// The running instance sends the request; this waits for its answer, as long as it says it is
// at work. A signal asks it to leave the rest out.
int sendThroughInstance(JustoneConnection &connection, const SendRequest &request, ProcessSignals &processSignals)
{
    const QByteArray line = ShellRequest::encode(request);
    // Refused by the window for its length anyway; said here, where the options are.
    if (line.size() - 1 > ShellRequest::kMaxRequest) {
        say(QStringLiteral("the request is longer than a running window takes (%1 bytes); send it in parts")
                .arg(ShellRequest::kMaxRequest));
        return kExitUsage;
    }
    if (!connection.writeLine(line)) {
        say(QStringLiteral("the running window did not take the request; nothing was sent"));
        return 1;
    }
    bool stopAsked = false;
    const auto ended = [&](int code) { return stopAsked ? signalExit(processSignals.firstSignal()) : code; };
    for (;;) {
        QByteArray answer;
        switch (connection.readLine(&answer, ShellRequest::kSilenceLimit, stopAsked ? -1 : processSignals.wakeDescriptor())) {
        case JustoneConnection::Read::Line:
            break;
        case JustoneConnection::Read::Interrupted:
            processSignals.takeSignals();
            stopAsked = true;
            connection.writeLine(ShellRequest::kStopLine.toByteArray() + '\n');
            continue;
        case JustoneConnection::Read::TimedOut:
            say(QStringLiteral("the running window did not answer within %1 s; what of it went out is unknown")
                    .arg(seconds(ShellRequest::kSilenceLimit)));
            return ended(1);
        case JustoneConnection::Read::Closed:
            say(QStringLiteral("the running window closed the request without an answer; what of it went out is unknown"));
            return ended(1);
        }
        const std::optional<ShellReply> reply = ShellRequest::parseReply(answer);
        if (!reply) {
            say(QStringLiteral("the running window answered what this program does not know: %1")
                    .arg(QString::fromUtf8(answer.left(200))));
            return ended(1);
        }
        switch (reply->kind) {
        case ShellReply::Kind::Working:
            continue;
        case ShellReply::Kind::Done:
            return ended(0);
        case ShellReply::Kind::Busy:
            say(QStringLiteral("the running window is busy (%1); nothing was sent").arg(reply->text));
            return ended(kExitBusy);
        case ShellReply::Kind::WrongPort:
            say(QStringLiteral("the running window uses %1, not %2; nothing was sent").arg(reply->text, request.port));
            return ended(kExitWrongPort);
        case ShellReply::Kind::Stopped:
            // Not asked by this shell: the instance that sends is ending.
            say(stopAsked ? QStringLiteral("not sent: %1").arg(reply->text)
                          : QStringLiteral("the running window stopped the request as it ends; not sent: %1").arg(reply->text));
            return ended(1);
        case ShellReply::Kind::Failed:
            say(reply->text);
            return ended(1);
        }
    }
}

// This process is the instance: the port, the sender and the guard are its own until it ends.
int sendOnOwnPort(const CommandLine &options, TJustOne &guard, ProcessSignals &processSignals)
{
    // Its send waits for a line at a site to come up rather than find it connecting, and a
    // signal ends that wait as it ends a send.
    LineSession line(options.port, nullptr,
                     LineOptions{options.remoteProgram, false, processSignals.wakeDescriptor()});
    TComm &comm = *line.comm();
    if (!options.log.isEmpty() && !line.log()->open(options.log))
        say(Report::withoutLog(options.log, line.log()->errorString()));
    // What the unit answers goes to standard output as it comes, byte for byte.
    line.setSink([](QByteArrayView bytes) {
        std::fwrite(bytes.data(), 1, size_t(bytes.size()), stdout);
        std::fflush(stdout);
    });
    comm.Loaded();
    if (comm.lineState() != TComm::LineState::Open) {
        processSignals.takeSignals();
        if (processSignals.firstSignal()) {
            say(QStringLiteral("not sent: all of it"));
            return signalExit(processSignals.firstSignal());
        }
        // The serial component has said why on standard error.
        return 1;
    }

    // Other shells that ask meanwhile are served here too, in between.
    ShellQueue shells(line);
    serveShells(guard, shells);
    Transmission job(*line.sender(), options.send.items);
    bool stop = false;
    QEventLoop waitForReplies;
    QObject::connect(&processSignals, &ProcessSignals::arrived, &line, [&] {
        stop = true;
        job.stopToken().request();
        shells.stopAll();
        waitForReplies.quit();
    });
    QObject::connect(&processSignals, &ProcessSignals::reopenRequested, line.log(), &TrafficLog::reopen);
    // One that came before the connection above, while the port opened.
    processSignals.takeSignals();
    const Transmission::Outcome outcome = line.transmit(job);
    int code = 0;
    switch (outcome.end) {
    case Transmission::End::Complete:
        break;
    case Transmission::End::Stopped:
        say(QStringLiteral("not sent: %1").arg(outcome.notSent));
        break;
    case Transmission::End::LineGone:
    case Transmission::End::PortMoved:
        say(QStringLiteral("COM2 (%1) went away: %2; not sent: %3").arg(comm.lineDevice(), comm.lineProblem(), outcome.notSent));
        code = 1;
        break;
    case Transmission::End::Unreadable:
    case Transmission::End::Failed:
        say(outcome.problem());
        code = 1;
        break;
    }
    // The unit's answer takes a moment; replies keep coming in while this waits.
    if (code == 0 && options.waitMs > 0 && !stop) {
        QTimer::singleShot(options.waitMs, Qt::PreciseTimer, &waitForReplies, &QEventLoop::quit);
        waitForReplies.exec();
    }
    // The other shells' requests taken meanwhile are seen to their ends.
    while (shells.waiting() > 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QCoreApplication::processEvents();
    return stop ? signalExit(processSignals.firstSignal()) : code;
}

// The records of a forwarded request go to the shell's log too; one that cannot be written
// is said here, as the program without a window says it, and left out.
QString forwardedLog(const QString &log, const QString &port)
{
    if (log.isEmpty())
        return {};
    const QString path = QFileInfo(log).absoluteFilePath();
    // Opened the way the window will open it, so what it would refuse is refused here; the
    // window refuses its own device as well, whichever it is.
    TrafficLog probe;
    probe.setLineDevice([port] { return port; });
    if (!probe.open(path)) {
        say(Report::withoutLog(log, probe.errorString()));
        return {};
    }
    return path;
}
} // namespace

int runShell(const CommandLine &options, int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(Report::programName());
    // Also keeps a reader of our output that goes away from ending the program early.
    ProcessSignals processSignals(ProcessSignals::Scope::Shell);
    const QString path = TJustOne::socketPath();

    // The instance that sends may run in another folder, and must know which device is meant.
    SendRequest request = options.send;
    if (!options.port.isEmpty())
        request.port = fullDevicePath(options.port);

    for (;;) {
        if (!path.isEmpty()) {
            JustoneConnection connection(path);
            switch (connection.status()) {
            case JustoneConnection::Status::Connected:
                request.log = forwardedLog(options.log, request.port);
                return sendThroughInstance(connection, request, processSignals);
            case JustoneConnection::Status::Busy:
                // A window that takes no connection for that long is stuck, not busy.
                processSignals.takeSignals();
                if (processSignals.firstSignal()) {
                    say(QStringLiteral("not sent: all of it"));
                    return signalExit(processSignals.firstSignal());
                }
                say(QStringLiteral("the running window did not answer within %1 s; nothing was sent")
                        .arg(seconds(JustoneChannel::kAnswerTimeout)));
                return 1;
            case JustoneConnection::Status::NoListener:
            case JustoneConnection::Status::Failed:
                break;
            }
        }
        // A signal before anything went out: nothing was sent.
        processSignals.takeSignals();
        if (processSignals.firstSignal()) {
            say(QStringLiteral("not sent: all of it"));
            return signalExit(processSignals.firstSignal());
        }
        // No window runs: this process takes the guard, so a window started meanwhile waits
        // for it rather than opening the same port too.
        TJustOne guard(nullptr, {}, TJustOne::Role::Shell);
        if (guard.anotherInstanceRuns())
            continue;
        return sendOnOwnPort(options, guard, processSignals);
    }
}
