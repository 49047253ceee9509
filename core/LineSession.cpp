// SPDX-License-Identifier: GPL-3.0-or-later
#include "LineSession.h"

#include "Comm.h"
#include "CommDriver.h"
#include "Sender.h"
#include "ShellSend.h"
#include "Sleeper.h"
#include "TrafficLog.h"

#include <QTimer>

#include <algorithm>

LineSession::LineSession(const QString &device, std::unique_ptr<CommDriver> driver, QObject *parent)
    : QObject(parent)
    , m_comm(driver ? new TComm(this, std::move(driver)) : new TComm(this))
    , m_sleeper(new TSleeper(this))
    , m_sender(new Sender(m_comm, m_sleeper, this))
    , m_log(new TrafficLog(this))
    , m_keepAlive(new QTimer(this))
    , m_runner([](const std::function<void()> &job) { job(); })
{
    m_comm->setPort(TComm::TPort::tptTwo);
    m_comm->setDevice(device);
    // The log has each command as it went out, whoever handed it over.
    connect(m_sender, &Sender::commandSent, m_log, [this](const QByteArray &bytes) { m_log->sent(bytes); });
    connect(m_sender, &Sender::commandLost, m_log, [this](const QByteArray &bytes) { m_log->sent(bytes, false); });
    m_keepAlive->setInterval(ShellRequest::kKeepAlive);
    connect(m_keepAlive, &QTimer::timeout, this, &LineSession::sayToAll);
}

LineSession::~LineSession()
{
    // Whoever still waits hears why nothing more comes, rather than a closed connection.
    for (Waiting &waiting : m_waiting) {
        waiting.shell.say(ShellRequest::encodeReply(
            {ShellReply::Kind::Failed, QStringLiteral("the running instance ended before all of it went out")}));
        waiting.shell.hangUp();
    }
}

void LineSession::receive(quint16 count)
{
    m_receiveBusy = true;
    char buffer[256];
    for (int left = count; left > 0;) {
        const int got = m_comm->Read(buffer, quint16(std::min<int>(left, sizeof buffer)));
        if (got <= 0)
            break;
        for (int i = 0; i < got; ++i)
            m_log->received(buffer[i]);
        if (m_sink)
            m_sink(QByteArrayView(buffer, got));
        left -= got;
    }
    m_receiveBusy = false;
}

std::function<void()> LineSession::take(const QByteArray &line, Shell shell)
{
    const auto answer = [&shell](ShellReply::Kind kind, const QString &text) {
        shell.say(ShellRequest::encodeReply({kind, text}));
        shell.hangUp();
        return [] {};
    };
    QString reason;
    std::optional<SendRequest> request = ShellRequest::parse(line, &reason);
    if (!request)
        return answer(ShellReply::Kind::Failed, QStringLiteral("request refused: ") + reason);
    if (!request->port.isEmpty() && request->port != m_comm->lineDevice())
        return answer(ShellReply::Kind::WrongPort, m_comm->lineDevice());
    if (qsizetype(m_waiting.size()) >= kMaxWaiting)
        return answer(ShellReply::Kind::Busy, QStringLiteral("%1 requests wait already").arg(m_waiting.size()));

    const quint64 id = ++m_nextId;
    m_waiting.push_back({id, std::move(*request), std::move(shell)});
    m_keepAlive->start();
    // Its turn comes from the event loop, never inside the guard's own reading.
    QTimer::singleShot(0, this, &LineSession::serveWaiting);
    return [this, id] {
        const auto found = std::find_if(m_waiting.begin(), m_waiting.end(), [id](const Waiting &w) { return w.id == id; });
        if (found == m_waiting.end())
            return;
        found->stop = true;
        if (!found->started) {
            found->shell.say(ShellRequest::encodeReply({ShellReply::Kind::Stopped, QStringLiteral("all of it")}));
            found->shell.hangUp();
            m_waiting.erase(found);
        }
    };
}

void LineSession::stopAll()
{
    for (Waiting &waiting : m_waiting)
        waiting.stop = true;
}

void LineSession::serveWaiting()
{
    while (m_nested < kMaxNested) {
        const auto next = std::find_if(m_waiting.begin(), m_waiting.end(), [](const Waiting &w) { return !w.started; });
        if (next == m_waiting.end())
            return;
        if (next->stop) {
            m_waiting.erase(next);
            continue;
        }
        next->started = true;
        const quint64 id = next->id;
        m_runner([this, id] {
            const auto found = std::find_if(m_waiting.begin(), m_waiting.end(), [id](const Waiting &w) { return w.id == id; });
            if (found != m_waiting.end())
                serve(*found);
        });
    }
}

void LineSession::serve(Waiting &waiting)
{
    ++m_nested;
    // This request's own records go to the shell's log as well.
    std::unique_ptr<TrafficLog> ownLog;
    ShellSend::Hooks hooks;
    hooks.stopRequested = [&waiting] { return waiting.stop; };
    QString logProblem;
    if (!waiting.request.log.isEmpty()) {
        ownLog = std::make_unique<TrafficLog>();
        if (ownLog->open(waiting.request.log))
            hooks.sent = [&ownLog](const QByteArray &bytes) { ownLog->sent(bytes); };
        else
            logProblem = ownLog->errorString();
    }
    ShellReply reply;
    if (!logProblem.isEmpty()) {
        reply = {ShellReply::Kind::Failed, QStringLiteral("cannot write the log file %1: %2").arg(waiting.request.log, logProblem)};
    } else {
        const ShellSend::Outcome outcome = ShellSend::run(*m_sender, waiting.request.items, m_receiveBusy, hooks);
        switch (outcome.end) {
        case ShellSend::Outcome::End::Done:
            break;
        case ShellSend::Outcome::End::LineGone:
            reply = {ShellReply::Kind::Failed,
                     QStringLiteral("COM2 (%1) is not open: %2").arg(m_comm->lineDevice(), m_comm->lineProblem())};
            break;
        case ShellSend::Outcome::End::Stopped:
            reply = {ShellReply::Kind::Stopped, outcome.notSent};
            break;
        case ShellSend::Outcome::End::Failed:
            reply = {ShellReply::Kind::Failed, outcome.error};
            break;
        }
    }
    waiting.shell.say(ShellRequest::encodeReply(reply));
    waiting.shell.hangUp();
    const quint64 id = waiting.id;
    m_waiting.remove_if([id](const Waiting &w) { return w.id == id; });
    if (m_waiting.empty())
        m_keepAlive->stop();
    --m_nested;
    // A place is free: the next in line goes, from the loop, not deeper in this one's stack.
    QTimer::singleShot(0, this, &LineSession::serveWaiting);
}

void LineSession::sayToAll()
{
    const QByteArray line = ShellRequest::encodeReply({ShellReply::Kind::Working, {}});
    for (const Waiting &waiting : m_waiting)
        waiting.shell.say(line);
}
