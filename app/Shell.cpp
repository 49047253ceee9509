// SPDX-License-Identifier: GPL-3.0-or-later
#include "Shell.h"

#include "CommandLine.h"
#include "PortChoice.h"
#include "TrafficLog.h"

#include "Comm.h"
#include "Justone.h"
#include "JustoneChannel.h"
#include "Report.h"
#include "Sender.h"
#include "ShellSend.h"
#include "Sleeper.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <csignal>
#include <cstdio>

#include <unistd.h>

namespace {
using Report::say;

// The running instance's answer as an exit code.
int finish(const QByteArray &reply)
{
    if (reply == "ok")
        return 0;
    if (reply.startsWith("error "))
        say(QString::fromUtf8(reply.mid(6)));
    else
        say(QStringLiteral("the running instance ended before the bytes went out"));
    return 1;
}

// This process is the instance: the port, the sender and the guard are its own until it ends.
int sendOnOwnPort(const CommandLine &options, TJustOne &guard)
{
    TComm comm;
    comm.setPort(TComm::TPort::tptTwo);
    useStartingCom2Device(comm, options.port);
    TSleeper sleeper;
    Sender sender(&comm, &sleeper);
    TrafficLog log;
    if (!options.log.isEmpty() && !log.open(options.log))
        say(QStringLiteral("cannot write the log file %1: %2; going on without a log").arg(options.log, log.errorString()));
    QObject::connect(&sender, &Sender::commandSent, &log, [&log](const QByteArray &bytes) { log.sent(bytes); });
    QObject::connect(&sender, &Sender::commandLost, &log, [&log](const QByteArray &bytes) { log.sent(bytes, false); });
    bool receiveBusy = false;
    // What the unit answers goes to standard output as it comes, byte for byte.
    comm.setOnReceive([&](QObject *, quint16 count) {
        receiveBusy = true;
        char buffer[256];
        for (int left = count; left > 0;) {
            const int got = comm.Read(buffer, quint16(std::min<int>(left, sizeof buffer)));
            if (got <= 0)
                break;
            std::fwrite(buffer, 1, size_t(got), stdout);
            for (int i = 0; i < got; ++i)
                log.received(buffer[i]);
            left -= got;
        }
        std::fflush(stdout);
        receiveBusy = false;
    });
    comm.Loaded();
    // The serial component has said why on standard error.
    if (comm.lineState() != TComm::LineState::Open)
        return 1;

    // Other shells that ask meanwhile are served here too, one after another, in between.
    int serving = 0;
    QObject::connect(&guard, &TJustOne::sendRequested, &guard, [&](const SendRequest &request, TJustOnePeer *peer) {
        const QPointer<TJustOnePeer> answer(peer);
        ++serving;
        const ShellSend::Outcome outcome = ShellSend::run(sender, request, receiveBusy);
        if (answer)
            answer->reply(JustoneChannel::encodeReply(outcome.ok, outcome.error));
        --serving;
    });

    const ShellSend::Outcome outcome = ShellSend::run(sender, options.send, receiveBusy);
    if (!outcome.ok) {
        say(outcome.lineGone ? QStringLiteral("COM2 (%1) went away: %2").arg(comm.lineDevice(), comm.lineProblem())
                             : outcome.error);
        return 1;
    }
    // The unit's answer takes a moment; replies keep coming in while this waits.
    if (options.waitMs > 0) {
        QEventLoop wait;
        QTimer::singleShot(options.waitMs, Qt::PreciseTimer, &wait, &QEventLoop::quit);
        wait.exec();
    }
    while (serving > 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QCoreApplication::processEvents();
    return 0;
}
} // namespace

int runShell(const CommandLine &options, int argc, char *argv[])
{
    // A reader of our output that goes away must not end the program before its bytes are out.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(Report::programName());
    const QString path = TJustOne::socketPath();

    for (;;) {
        if (!path.isEmpty()) {
            QByteArray reply;
            switch (JustoneChannel::sendAndWait(path, options.send, &reply)) {
            case JustoneChannel::SendResult::Delivered:
                return finish(reply);
            case JustoneChannel::SendResult::Busy:
            case JustoneChannel::SendResult::Refused:
                ::usleep(200'000);
                continue;
            case JustoneChannel::SendResult::NoListener:
            case JustoneChannel::SendResult::Failed:
                break;
            }
        }
        // No window runs: this process takes the guard, so a window started meanwhile waits
        // for it rather than opening the same port too.
        TJustOne guard(nullptr, {}, TJustOne::Role::Shell);
        if (guard.anotherInstanceRuns())
            continue;
        return sendOnOwnPort(options, guard);
    }
}
