// SPDX-License-Identifier: GPL-3.0-or-later
#include "ShellQueue.h"

#include "Comm.h"
#include "LineSession.h"
#include "TrafficLog.h"

#include <QTimer>

#include <algorithm>
#include <vector>

namespace {
bool holdsScript(const QList<SendItem> &items)
{
    return std::any_of(items.cbegin(), items.cend(), [](const SendItem &item) { return item.kind == SendItem::Kind::Script; });
}
} // namespace

ShellQueue::ShellQueue(LineSession &line, QObject *parent)
    : QObject(parent)
    , m_line(line)
    , m_keepAlive(new QTimer(this))
    , m_runner([](const std::function<void()> &job) { job(); })
{
    m_keepAlive->setInterval(ShellRequest::kKeepAlive);
    connect(m_keepAlive, &QTimer::timeout, this, &ShellQueue::sayToAll);
    // Between two bytes of any script, whoever waits with commands only goes first, whether or
    // not the loop has told of them yet.
    m_line.setBetweenScriptBytes([this] { serveWaiting(Turn::BetweenScriptBytes); });
    // One started and not yet going out would otherwise go to the new device.
    connect(&m_line, &LineSession::deviceMoving, this, [this](const QString &from, const QString &to) {
        for (Waiting &waiting : m_waiting)
            if (waiting.started)
                waiting.stop.portMoved(from, to);
    });
    connect(&m_line, &LineSession::jobEnded, this, [this] {
        if (!m_waiting.empty())
            serveLater();
    });
}

ShellQueue::~ShellQueue()
{
    m_line.setBetweenScriptBytes({});
    for (Waiting &waiting : m_waiting) {
        waiting.shell.say(ShellRequest::encodeReply(
            {ShellReply::Kind::Failed, QStringLiteral("the running window ends; not sent: all of it")}));
        waiting.shell.hangUp();
    }
}

std::function<void()> ShellQueue::take(const QByteArray &line, Shell shell)
{
    const auto refuse = [&shell](ShellReply::Kind kind, const QString &text) {
        shell.say(ShellRequest::encodeReply({kind, text}));
        shell.hangUp();
        return [] {};
    };
    QString reason;
    std::optional<SendRequest> request = ShellRequest::parse(line, &reason);
    if (!request)
        return refuse(ShellReply::Kind::Failed, QStringLiteral("request refused: ") + reason);
    if (!request->port.isEmpty() && !m_line.isOwnDevice(request->port))
        return refuse(ShellReply::Kind::WrongPort, m_line.comm()->lineDevice());
    if (qsizetype(m_waiting.size()) >= kMaxWaiting)
        return refuse(ShellReply::Kind::Busy, QStringLiteral("%1 requests wait already").arg(m_waiting.size()));

    const quint64 id = ++m_nextId;
    m_waiting.push_back({id, std::move(*request), std::move(shell), {}, false});
    if (!m_keepAlive->isActive())
        m_keepAlive->start();
    // Its turn comes from the event loop, never inside the guard's own reading.
    serveLater();
    return [this, id] { stop(id); };
}

void ShellQueue::stop(quint64 id)
{
    const auto found = std::find_if(m_waiting.begin(), m_waiting.end(), [id](const Waiting &w) { return w.id == id; });
    if (found == m_waiting.end())
        return;
    found->stop.request();
    // One that goes out already stops at its next byte and answers for itself.
    if (!found->started)
        answer(id, {ShellReply::Kind::Stopped, QStringLiteral("all of it")});
}

void ShellQueue::stopAll()
{
    std::vector<quint64> ids;
    for (const Waiting &waiting : m_waiting)
        ids.push_back(waiting.id);
    for (const quint64 id : ids)
        stop(id);
}

void ShellQueue::answer(quint64 id, const ShellReply &reply)
{
    const auto found = std::find_if(m_waiting.begin(), m_waiting.end(), [id](const Waiting &w) { return w.id == id; });
    if (found == m_waiting.end())
        return;
    const Shell shell = found->shell;
    m_waiting.erase(found);
    if (m_waiting.empty())
        m_keepAlive->stop();
    shell.say(ShellRequest::encodeReply(reply));
    shell.hangUp();
}

bool ShellQueue::hasWaiting() const
{
    return std::any_of(m_waiting.cbegin(), m_waiting.cend(), [](const Waiting &w) { return !w.started; });
}

void ShellQueue::serveLater()
{
    QMetaObject::invokeMethod(this, [this] { serveWaiting(Turn::FromLoop); }, Qt::QueuedConnection);
}

void ShellQueue::serveWaiting(Turn turn)
{
    // From the loop, while a job goes out, the next waits: it would land between two of that
    // job's commands. A script lets commands in between its bytes itself.
    if (turn == Turn::FromLoop && m_line.jobsGoing() > 0)
        return;
    if (m_lineHeld && m_lineHeld())
        return;
    while (m_nested < kMaxNested) {
        // A script waits until no other goes out, so the unit never gets one cut by another;
        // commands go out between two bytes of it, as a click's do.
        const bool scriptGoing = m_scriptsStarted > 0 || m_line.scriptsGoing() > 0;
        const auto next = std::find_if(m_waiting.begin(), m_waiting.end(), [scriptGoing](const Waiting &w) {
            return !w.started && (!scriptGoing || !holdsScript(w.request.items));
        });
        if (next == m_waiting.end())
            return;
        if (next->shell.gone && next->shell.gone()) {
            stop(next->id);
            continue;
        }
        // COM2 moved while it waited: the device it named is not the line any more.
        if (!next->request.port.isEmpty() && !m_line.isOwnDevice(next->request.port)) {
            answer(next->id, {ShellReply::Kind::WrongPort, m_line.comm()->lineDevice()});
            continue;
        }
        next->started = true;
        // Counted from here, not from its first byte: the window may run it a little later.
        if (holdsScript(next->request.items))
            ++m_scriptsStarted;
        const quint64 id = next->id;
        m_runner([this, id] {
            const auto found = std::find_if(m_waiting.begin(), m_waiting.end(), [id](const Waiting &w) { return w.id == id; });
            if (found != m_waiting.end())
                serve(*found);
        });
    }
}

void ShellQueue::serve(Waiting &waiting)
{
    ++m_nested;
    const quint64 id = waiting.id;
    // A list's element stays where it is while others come and go in nested turns.
    const SendRequest &request = waiting.request;
    Transmission job(*m_line.sender(), request.items);
    job.setStopToken(waiting.stop);
    // This request's own records go to the shell's log as well; the shell made sure it can
    // write there, so one that cannot is only left out.
    // The window's own log, by another name or a link, has the records already: once is
    // what went out.
    TrafficLog ownLog;
    ownLog.setLineDevice([this] { return m_line.comm()->lineDevice(); });
    if (!request.log.isEmpty() && ownLog.open(request.log) && !ownLog.writesTo(*m_line.log()))
        job.addLog(&ownLog);
    const ShellReply reply = replyFor(m_line.transmit(job));
    ownLog.close();
    const bool script = holdsScript(request.items);
    answer(id, reply);
    --m_nested;
    if (script)
        --m_scriptsStarted;
    // A place is free: the next in line goes, from the loop, not deeper in this one's stack.
    serveLater();
}

ShellReply ShellQueue::replyFor(const Transmission::Outcome &outcome) const
{
    using End = Transmission::Outcome::End;
    switch (outcome.end) {
    case End::Complete:
        return {};
    case End::LineGone:
        return {ShellReply::Kind::Failed, QStringLiteral("COM2 (%1) is not open: %2; not sent: %3")
                                              .arg(m_line.comm()->lineDevice(), m_line.comm()->lineProblem(), outcome.notSent)};
    case End::Stopped:
        return {ShellReply::Kind::Stopped, outcome.notSent};
    case End::PortMoved:
        // Not the shell's own stop: it is told why, and that the rest did not go out.
        return {ShellReply::Kind::Failed, QStringLiteral("stopped as %1; not sent: %2").arg(outcome.moveReason(), outcome.notSent)};
    case End::Unreadable:
    case End::Failed:
        break;
    }
    return {ShellReply::Kind::Failed, outcome.problem()};
}

void ShellQueue::sayToAll()
{
    const QByteArray line = ShellRequest::encodeReply({ShellReply::Kind::Working, {}});
    for (const Waiting &waiting : m_waiting)
        waiting.shell.say(line);
}
