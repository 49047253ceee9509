// SPDX-License-Identifier: GPL-3.0-or-later
#include "RelayProcess.h"

#include "CommandLine.h"
#include "ProcessSignals.h"
#include "ShellPeers.h"

#include "Comm.h"
#include "CommDriver.h"
#include "Justone.h"
#include "JustoneConnection.h"
#include "JustonePeer.h"
#include "LineSession.h"
#include "Relay.h"
#include "RelayStatus.h"
#include "Report.h"
#include "ShellQueue.h"
#include "TrafficLog.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include <unistd.h>

namespace {
using RelayStatus::Status;

constexpr int kExitFailed = 1;
// An older relay of ours whose panel is quiet lets go within this: its panel's silence reaches
// Relay::kDeskLive, then its byte under way goes out and it ends.
constexpr std::chrono::milliseconds kTakeOverWait{6000};
constexpr std::chrono::milliseconds kAskAgain{250};
// One that said it lets go has ended within this, the byte under way out first.
constexpr std::chrono::milliseconds kLetGoWait{5000};
constexpr std::chrono::milliseconds kTakeOverAnswer{2000};
constexpr std::chrono::milliseconds kGuardRetry{50};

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

// Who holds the guard here, by its command line, for the words of the refusal.
QString holderOf(qint64 pid, const QString &device)
{
    QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(pid));
    const QList<QByteArray> arguments = pid > 0 && commandLine.open(QIODevice::ReadOnly)
                                            ? commandLine.readAll().split('\0')
                                            : QList<QByteArray>{};
    const auto has = [&arguments](const char *option) {
        return std::any_of(arguments.cbegin(), arguments.cend(), [option](const QByteArray &argument) {
            return argument == option || argument.startsWith(QByteArray(option) + '=');
        });
    };
    if (arguments.isEmpty())
        return QStringLiteral("%1: a kavelwin at the site holds the line; it is free once that ends").arg(device);
    if (has("--relay"))
        return QStringLiteral("%1: an older relay of this user at the site holds the line (process %2) and cannot be "
                              "taken over; it lets go once its connection ends")
            .arg(device)
            .arg(pid);
    if (has("--send") || has("--send-file"))
        return QStringLiteral("%1: a send at the site holds the line (kavelwin --send, process %2); it is free once "
                              "that send ends")
            .arg(device)
            .arg(pid);
    return QStringLiteral("%1: a kavelwin window at the site holds the line (process %2); it is free once the window "
                          "closes")
        .arg(device)
        .arg(pid);
}

// Takes the guard, from an older relay of this user if one holds it: a relay whose connection
// died unnoticed holds it until its own deadline, and a new connection must not wait for that.
// Whatever else holds it keeps it; why is said in *refusal.
bool takeGuard(std::optional<TJustOne> *guard, const QString &device, QString *refusal)
{
    guard->emplace(nullptr, QString(), TJustOne::Role::Shell);
    if (!(*guard)->anotherInstanceRuns())
        return true;
    // An older relay whose panel is still there keeps the line: two panels of one user would
    // otherwise take it from each other at each reconnect. One whose link died unnoticed goes
    // quiet, and is asked again until it is.
    const QDeadlineTimer deadline(kTakeOverWait);
    for (;;) {
        qint64 holder = -1;
        QByteArray answer;
        {
            JustoneConnection connection(TJustOne::socketPath());
            if (connection.status() == JustoneConnection::Status::Connected) {
                holder = connection.peerProcess();
                if (!connection.writeLine(JustoneChannel::kTakeOverRequest.toByteArray() + '\n')
                    || connection.readLine(&answer, kTakeOverAnswer) != JustoneConnection::Read::Line)
                    answer.clear();
            }
        }
        if (answer == JustoneChannel::kYieldingReply.chopped(1))
            break;
        if (answer != JustoneChannel::kDeskLiveReply.chopped(1)) {
            // It went meanwhile, or it is no relay of ours.
            guard->reset();
            guard->emplace(nullptr, QString(), TJustOne::Role::Shell);
            if (!(*guard)->anotherInstanceRuns())
                return true;
            *refusal = holderOf(holder, device);
            return false;
        }
        if (deadline.hasExpired()) {
            *refusal = QStringLiteral("%1: another connection of this user holds the line (kavelwin --relay, process "
                                      "%2) and its panel is there; it is free once that connection ends")
                           .arg(device)
                           .arg(holder);
            return false;
        }
        ::usleep(useconds_t(std::chrono::microseconds(kAskAgain).count()));
    }
    const QDeadlineTimer lettingGo(kLetGoWait);
    for (;;) {
        guard->reset();
        guard->emplace(nullptr, QString(), TJustOne::Role::Shell);
        if (!(*guard)->anotherInstanceRuns())
            return true;
        if (lettingGo.hasExpired())
            break;
        ::usleep(useconds_t(std::chrono::microseconds(kGuardRetry).count()));
    }
    *refusal = QStringLiteral("%1: an older relay of this user at the site was asked to let the line go and did "
                              "not within %2 s")
                   .arg(device)
                   .arg(std::chrono::duration_cast<std::chrono::seconds>(kLetGoWait).count());
    return false;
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
    std::optional<TJustOne> guarded;
    QString refusal;
    if (!takeGuard(&guarded, device, &refusal)) {
        tell(Status::InUse, refusal);
        return kExitFailed;
    }
    TJustOne &guard = *guarded;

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
    Relay relay(&line, STDIN_FILENO, STDOUT_FILENO, options.framed ? Relay::Input::Framed : Relay::Input::Raw);
    // A later relay of this user takes the line over: this one's connection is likely dead.
    serveShells(guard, shells, [&relay](const QByteArray &request, JustonePeer *peer) {
        if (request != JustoneChannel::kTakeOverRequest)
            return false;
        if (relay.deskLive()) {
            peer->reply(JustoneChannel::kDeskLiveReply);
            return true;
        }
        peer->reply(JustoneChannel::kYieldingReply);
        relay.takeOver();
        return true;
    });
    // A site shell goes between two whole commands of the panel's, never inside one.
    shells.setLineHeld([&relay] { return relay.holdsLine(); });
    relay.setOthersWaiting([&shells] { return shells.hasWaiting(); });
    QObject::connect(&relay, &Relay::lineFree, &shells, &ShellQueue::lineFreed);
    QObject::connect(&relay, &Relay::wroteToLine, &application, [](qint64 count) {
        const QByteArray line = RelayStatus::writtenLine(count);
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        std::fflush(stderr);
    });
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
        case Relay::End::DeskSilent:
            tell(Status::Silent, QStringLiteral("%1: the panel said nothing for %2 s; the line is let go")
                                     .arg(device)
                                     .arg(Relay::kDeskSilence.count()));
            code = kExitFailed;
            break;
        case Relay::End::TakenOver:
            tell(Status::TakenOver, QStringLiteral("%1: a later connection of this user took the line over").arg(device));
            code = kExitFailed;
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
