// SPDX-License-Identifier: GPL-3.0-or-later
#include "LineSession.h"

#include "Comm.h"
#include "CommDriver.h"
#include "LineAddress.h"
#include "Report.h"
#include "ScriptRecorder.h"
#include "Sender.h"
#include "Sleeper.h"
#include "TrafficLog.h"

#include <QTimer>

#include <algorithm>

LineSession::LineSession(const QString &portOption, std::unique_ptr<CommDriver> driver, LineOptions options,
                         QObject *parent)
    : QObject(parent)
    , m_comm(new TComm(this, driver ? std::move(driver) : createCommDriver(options)))
    , m_sleeper(new TSleeper(this))
    , m_sender(new Sender(m_comm, m_sleeper, this))
    , m_log(new TrafficLog(this))
    , m_recorder(new ScriptRecorder(this))
    , m_keepAlive(new QTimer(this))
    , m_runner([](const std::function<void()> &job) { job(); })
{
    const Com2Choice choice = startingCom2Choice(portOption);
    m_com2Source = choice.source;
    m_comm->setPort(TComm::TPort::tptTwo);
    m_comm->setRemedy(com2Remedy(choice.source));
    m_comm->setDevice(choice.device);
    // The log has each command as it went out, whoever handed it over.
    connect(m_sender, &Sender::commandSent, m_log, [this](const QByteArray &bytes) { m_log->sent(bytes); });
    // A lost command is not recorded: the unit never got it.
    connect(m_sender, &Sender::commandSent, m_recorder, &ScriptRecorder::record);
    connect(m_sender, &Sender::commandLost, m_log, [this](const QByteArray &bytes) { m_log->sent(bytes, false); });
    m_keepAlive->setInterval(ShellRequest::kKeepAlive);
    connect(m_keepAlive, &QTimer::timeout, this, &LineSession::sayToAll);
}

LineSession::~LineSession()
{
    // Whoever still waits hears why nothing more comes, rather than a closed connection.
    for (Waiting &waiting : m_waiting) {
        waiting.shell.say(ShellRequest::encodeReply(
            {ShellReply::Kind::Failed, QStringLiteral("the running window ends; not sent: all of it")}));
        waiting.shell.hangUp();
    }
}

QString LineSession::useChosenDevice(const QString &path)
{
    const QString from = m_comm->lineDevice();
    const quint64 move = ++m_deviceMoves;
    // What goes out now stops at its next command or byte, so no request and no script has
    // its rest sent to another device; the shell hears why.
    for (Waiting &waiting : m_waiting) {
        if (waiting.started) {
            waiting.stop = true;
            waiting.movedAway = QStringLiteral("stopped as COM2 moved from %1 to %2").arg(from, path);
        }
    }
    // The line moves between two commands, never inside one.
    m_sender->finishHandedOver();
    // A newer choice made meanwhile has the last word.
    if (move != m_deviceMoves)
        return {};

    const QString before = rememberedCom2Device();
    const QString problem = rememberCom2Device(path);
    QString notKept;
    if (!problem.isEmpty()) {
        notKept = QStringLiteral("COM2 uses %1 for this session only: the choice cannot be kept, %2; %3")
                      .arg(path, problem,
                           before.isEmpty() ? QStringLiteral("the next start does not know it")
                                            : QStringLiteral("the settings still name %1").arg(before));
        Report::say(notKept);
    }
    m_com2Source = Com2Source::Remembered;
    m_comm->setRemedy(com2Remedy(m_com2Source));
    m_comm->setDevice(path);
    return notKept;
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

namespace {
bool holdsScript(const QList<SendItem> &items)
{
    return std::any_of(items.cbegin(), items.cend(), [](const SendItem &item) { return item.kind == SendItem::Kind::Script; });
}
} // namespace

ShellSend::Outcome LineSession::send(const QList<SendItem> &items, const ShellSend::Hooks &hooks)
{
    // Served like a shell's request: whole, with others' commands only between its script's bytes.
    ++m_nested;
    const bool script = holdsScript(items);
    if (script)
        beginScript();
    ShellSend::Hooks own = hooks;
    if (!own.betweenScriptBytes)
        own.betweenScriptBytes = [this] { serveWaiting(Turn::BetweenScriptBytes); };
    own.logs.append(m_log);
    const ShellSend::Outcome outcome = ShellSend::run(*m_sender, items, m_receiveBusy, own);
    --m_nested;
    if (script)
        endScript();
    if (!m_waiting.empty())
        QMetaObject::invokeMethod(this, [this] { serveWaiting(Turn::FromLoop); }, Qt::QueuedConnection);
    return outcome;
}

bool LineSession::isOwnDevice(const QString &path) const
{
    return sameLine(path, m_comm->lineDevice());
}

std::function<void()> LineSession::take(const QByteArray &line, Shell shell)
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
    if (!request->port.isEmpty() && !isOwnDevice(request->port))
        return refuse(ShellReply::Kind::WrongPort, m_comm->lineDevice());
    if (qsizetype(m_waiting.size()) >= kMaxWaiting)
        return refuse(ShellReply::Kind::Busy, QStringLiteral("%1 requests wait already").arg(m_waiting.size()));

    const quint64 id = ++m_nextId;
    m_waiting.push_back({id, std::move(*request), std::move(shell), false, false, {}});
    if (!m_keepAlive->isActive())
        m_keepAlive->start();
    // Its turn comes from the event loop, never inside the guard's own reading.
    QMetaObject::invokeMethod(this, [this] { serveWaiting(Turn::FromLoop); }, Qt::QueuedConnection);
    return [this, id] { stop(id); };
}

void LineSession::stop(quint64 id)
{
    const auto found = std::find_if(m_waiting.begin(), m_waiting.end(), [id](const Waiting &w) { return w.id == id; });
    if (found == m_waiting.end())
        return;
    found->stop = true;
    // One that goes out already stops at its next byte and answers for itself.
    if (!found->started)
        answer(id, {ShellReply::Kind::Stopped, QStringLiteral("all of it")});
}

void LineSession::stopAll()
{
    std::vector<quint64> ids;
    for (const Waiting &waiting : m_waiting)
        ids.push_back(waiting.id);
    for (const quint64 id : ids)
        stop(id);
}

void LineSession::answer(quint64 id, const ShellReply &reply)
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

void LineSession::beginScript()
{
    ++m_scriptsGoing;
}

void LineSession::endScript()
{
    --m_scriptsGoing;
    if (m_scriptsGoing == 0 && !m_waiting.empty())
        QMetaObject::invokeMethod(this, [this] { serveWaiting(Turn::FromLoop); }, Qt::QueuedConnection);
}

void LineSession::serveWaiting(Turn turn)
{
    // From the loop, while a request goes out, the next waits: it would land between two of that
    // request's commands. Its script lets commands in between its bytes itself.
    if (turn == Turn::FromLoop && m_nested > 0)
        return;
    while (m_nested < kMaxNested) {
        // A script waits until no other goes out, so the unit never gets one cut by another;
        // commands go out between two bytes of it, as a click's do.
        const auto next = std::find_if(m_waiting.begin(), m_waiting.end(), [this](const Waiting &w) {
            return !w.started && (m_scriptsGoing == 0 || !holdsScript(w.request.items));
        });
        if (next == m_waiting.end())
            return;
        if (next->shell.gone && next->shell.gone()) {
            stop(next->id);
            continue;
        }
        // COM2 moved while it waited: the device it named is not the line any more.
        if (!next->request.port.isEmpty() && !isOwnDevice(next->request.port)) {
            answer(next->id, {ShellReply::Kind::WrongPort, m_comm->lineDevice()});
            continue;
        }
        next->started = true;
        // Counted from here, not from its first byte: the window may run it a little later.
        if (holdsScript(next->request.items))
            beginScript();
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
    const quint64 id = waiting.id;
    // A list's element stays where it is while others come and go in nested turns.
    const SendRequest &request = waiting.request;
    ShellSend::Hooks hooks;
    hooks.stopRequested = [&waiting] { return waiting.stop; };
    // Between two bytes of its script, whoever waits with commands only goes first, whether or
    // not the loop has told of them yet; between its commands nobody does, so each goes out whole.
    hooks.betweenScriptBytes = [this] { serveWaiting(Turn::BetweenScriptBytes); };
    // This request's own records go to the shell's log as well; the shell made sure it can
    // write there, so one that cannot is only left out.
    hooks.logs.append(m_log);
    TrafficLog ownLog;
    if (!request.log.isEmpty() && ownLog.open(request.log)) {
        hooks.sent = [&ownLog](const QByteArray &bytes, bool onLine) { ownLog.sent(bytes, onLine); };
        hooks.logs.append(&ownLog);
    }

    ShellReply reply;
    const ShellSend::Outcome outcome = ShellSend::run(*m_sender, request.items, m_receiveBusy, hooks);
    switch (outcome.end) {
    case ShellSend::Outcome::End::Done:
        break;
    case ShellSend::Outcome::End::LineGone:
        // A line that held the command as COM2 moved: it is the move that ended the request.
        if (!waiting.movedAway.isEmpty()) {
            reply = {ShellReply::Kind::Failed,
                     QStringLiteral("%1; not sent: %2").arg(waiting.movedAway, outcome.notSent)};
            break;
        }
        reply = {ShellReply::Kind::Failed, QStringLiteral("COM2 (%1) is not open: %2; not sent: %3")
                                               .arg(m_comm->lineDevice(), m_comm->lineProblem(), outcome.notSent)};
        break;
    case ShellSend::Outcome::End::Stopped:
        // Not the shell's own stop: it is told why, and that the rest did not go out.
        if (!waiting.movedAway.isEmpty())
            reply = {ShellReply::Kind::Failed,
                     QStringLiteral("%1; not sent: %2").arg(waiting.movedAway, outcome.notSent)};
        else
            reply = {ShellReply::Kind::Stopped, outcome.notSent};
        break;
    case ShellSend::Outcome::End::Failed:
        reply = {ShellReply::Kind::Failed, outcome.error};
        break;
    }
    ownLog.close();
    const bool script = holdsScript(request.items);
    answer(id, reply);
    --m_nested;
    if (script)
        endScript();
    // A place is free: the next in line goes, from the loop, not deeper in this one's stack.
    QMetaObject::invokeMethod(this, [this] { serveWaiting(Turn::FromLoop); }, Qt::QueuedConnection);
}

void LineSession::sayToAll()
{
    const QByteArray line = ShellRequest::encodeReply({ShellReply::Kind::Working, {}});
    for (const Waiting &waiting : m_waiting)
        waiting.shell.say(line);
}
