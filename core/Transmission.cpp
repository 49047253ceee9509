// SPDX-License-Identifier: GPL-3.0-or-later
#include "Transmission.h"

#include "CommandBuffer.h"
#include "Escapes.h"
#include "ScriptReader.h"
#include "ScriptStream.h"
#include "Sender.h"
#include "TrafficLog.h"

#include <QFileInfo>
#include <QScopeGuard>

#include <algorithm>
#include <exception>

namespace {
// Jobs are told apart in the sender's reports by this; 0 is a command of nobody's job.
quint64 g_lastJob = 0;

QString describe(const SendItem &item)
{
    if (item.kind == SendItem::Kind::Script)
        return item.path;
    return QStringLiteral("the command %1").arg(Escapes::encode(item.bytes));
}
} // namespace

void StopToken::request()
{
    m_state->asked = true;
}

void StopToken::portMoved(const QString &from, const QString &to)
{
    m_state->moved = true;
    m_state->from = from;
    m_state->to = to;
}

QString Transmission::Outcome::problem() const
{
    if (end == End::Unreadable)
        return QStringLiteral("%1: %2").arg(script, why);
    return why;
}

QString Transmission::Outcome::moveReason() const
{
    return QStringLiteral("COM2 moved from %1 to %2").arg(movedFrom, movedTo);
}

Transmission::Transmission(Sender &sender, QList<SendItem> items)
    : m_sender(sender)
    , m_items(std::move(items))
    , m_id(++g_lastJob)
{
}

Transmission::~Transmission()
{
    QObject::disconnect(m_sentReports);
    QObject::disconnect(m_lostReports);
}

bool Transmission::holdsScript() const
{
    return std::any_of(m_items.cbegin(), m_items.cend(),
                       [](const SendItem &item) { return item.kind == SendItem::Kind::Script; });
}

Transmission::Outcome Transmission::run()
{
    // The sender reports each command as its last byte leaves, before nested commands of
    // others that wait behind it: the records keep the order of the line.
    m_sentReports = QObject::connect(&m_sender, &Sender::commandSent, &m_sender,
                                     [this](const QByteArray &bytes, quint64 job) { reported(bytes, job, true); });
    m_lostReports = QObject::connect(&m_sender, &Sender::commandLost, &m_sender,
                                     [this](const QByteArray &bytes, quint64 job) { reported(bytes, job, false); });
    const auto over = qScopeGuard([this] {
        QObject::disconnect(m_sentReports);
        QObject::disconnect(m_lostReports);
    });
    try {
        return sendAll();
    } catch (const std::exception &error) {
        Outcome failed;
        failed.end = Outcome::End::Failed;
        failed.why = QString::fromLocal8Bit(error.what());
        return failed;
    }
}

void Transmission::reported(const QByteArray &bytes, quint64 job, bool onLine)
{
    if (job != m_id)
        return;
    // A job hands over one command at a time: while a script streams, what it reports is
    // that script's byte.
    if (!m_uploads.empty()) {
        // The one that did not reach the line is said in the upload's end.
        if (onLine)
            for (const Upload &upload : m_uploads)
                upload.log->uploaded(upload.id, bytes.front());
        return;
    }
    for (TrafficLog *log : m_logs)
        log->sent(bytes, onLine);
}

bool Transmission::send(const QByteArray &bytes)
{
    const bool busy = m_receiveBusy && *m_receiveBusy;
    if (!m_buffer)
        return m_sender.send(CommandBuffer(bytes), busy, m_id);
    *m_buffer = bytes;
    return m_sender.send(*m_buffer, busy, m_id);
}

Transmission::Outcome Transmission::ended(Outcome::End end, qsizetype item, qint64 sentOfItem) const
{
    Outcome outcome = m_last;
    // A line that held the command as COM2 moved, or a stop as it moved: the move ended it.
    if (m_stop.isMoved() && (end == Outcome::End::Stopped || end == Outcome::End::LineGone)) {
        end = Outcome::End::PortMoved;
        outcome.movedFrom = m_stop.movedFrom();
        outcome.movedTo = m_stop.movedTo();
    }
    outcome.end = end;
    outcome.item = item;
    if (end == Outcome::End::Complete)
        return outcome;
    QStringList parts;
    for (qsizetype i = item; i < m_items.size(); ++i) {
        if (i == item && sentOfItem > 0)
            parts.append(QStringLiteral("%1 from byte %2 on").arg(describe(m_items.at(i))).arg(sentOfItem + 1));
        else
            parts.append(describe(m_items.at(i)));
    }
    outcome.notSent = parts.join(QStringLiteral(", "));
    return outcome;
}

Transmission::Outcome Transmission::lost(qsizetype item, qint64 sentOfItem, qint64 undelivered)
{
    // The undelivered bytes are the last the line took: counted back from where it stopped.
    qint64 back = std::max<qint64>(0, undelivered);
    qsizetype at = item;
    qint64 offset = sentOfItem;
    while (back > offset && !m_handed.empty() && m_handed.back().item < at) {
        back -= offset;
        at = m_handed.back().item;
        offset = m_handed.back().bytes;
        m_handed.pop_back();
    }
    const qint64 counted = std::min(back, offset);
    offset -= counted;
    back -= counted;
    if (at != item && m_items.at(at).kind == SendItem::Kind::Script && m_items.at(at).path == m_last.script)
        m_last.sent = offset;
    Outcome outcome = ended(Outcome::End::LineGone, at, offset);
    outcome.inFlight = std::max<qint64>(0, undelivered) - back;
    if (outcome.inFlight > 0)
        outcome.notSent += outcome.inFlight == 1
                               ? QStringLiteral(" (give or take the byte in flight as the line went)")
                               : QStringLiteral(" (give or take the %1 bytes in flight as the line went)").arg(outcome.inFlight);
    return outcome;
}

Transmission::Outcome Transmission::sendAll()
{
    for (qsizetype i = 0; i < m_items.size(); ++i) {
        const SendItem &item = m_items.at(i);
        if (m_stop.isStopped())
            return ended(Outcome::End::Stopped, i, 0);
        if (item.kind == SendItem::Kind::Command) {
            if (!send(item.bytes))
                return lost(i, 0, m_sender.undelivered());
            m_handed.push_back({i, item.bytes.size()});
            continue;
        }
        m_last = {};
        m_last.script = item.path;
        Script::Reader script;
        if (script.open(item.path) != Script::Error::None) {
            m_last.why = script.message();
            return ended(Outcome::End::Unreadable, i, 0);
        }
        m_last.size = script.size();
        if (m_opened)
            m_opened(item.path, m_last.size);
        if (m_progress)
            m_progress(0, m_last.size);

        // The record is named by where the file is, wherever the program runs.
        const QString where = QFileInfo(item.path).absoluteFilePath();
        for (TrafficLog *log : m_logs)
            if (const quint64 id = log->beginUpload(where))
                m_uploads.push_back({log, id});
        // A send that throws still ends the records, with what went out before.
        auto unlogged = qScopeGuard([this] {
            for (const Upload &upload : std::exchange(m_uploads, {}))
                upload.log->endUpload(upload.id, {ScriptStream::Result::End::Failed, m_last.sent},
                                      QStringLiteral("the send failed"));
        });
        ScriptStream::Hooks hooks;
        hooks.stopRequested = [this] {
            if (m_last.sent > 0 && m_between)
                m_between();
            return m_stop.isStopped();
        };
        hooks.progress = [this](qint64 sent) {
            m_last.sent = sent;
            if (m_progress)
                m_progress(sent, m_last.size);
        };
        ScriptStream::Result result
            = ScriptStream::run(script, [this](char byte) { return send(QByteArray(1, byte)); }, hooks);
        // A byte counts as sent once the line has delivered it: the end of an upload waits for
        // that, and what never arrived is not sent from its first byte on, also when the line
        // went with bytes it had taken but not delivered.
        qint64 undelivered = 0;
        const qint64 taken = result.sent;
        if (result.end == ScriptStream::Result::End::Complete || result.end == ScriptStream::Result::End::ControlZ)
            undelivered = m_sender.waitUntilDelivered();
        else if (result.end == ScriptStream::Result::End::LineGone)
            undelivered = m_sender.undelivered();
        if (undelivered > 0)
            result = {ScriptStream::Result::End::LineGone, std::max<qint64>(0, result.sent - undelivered)};
        unlogged.dismiss();
        for (const Upload &upload : std::exchange(m_uploads, {}))
            upload.log->endUpload(upload.id, result, script.message());
        m_last.sent = result.sent;
        switch (result.end) {
        case ScriptStream::Result::End::Complete:
            break;
        case ScriptStream::Result::End::ControlZ:
            m_last.controlZ = true;
            break;
        case ScriptStream::Result::End::LineGone:
            return lost(i, taken, undelivered);
        case ScriptStream::Result::End::Stopped:
            return ended(Outcome::End::Stopped, i, result.sent);
        case ScriptStream::Result::End::Failed:
            m_last.why = script.message();
            return ended(Outcome::End::Unreadable, i, result.sent);
        }
        m_handed.push_back({i, result.sent});
    }
    // Commands are sent once delivered, too: what was not is not sent from its first byte on.
    if (!m_items.isEmpty() && m_items.constLast().kind == SendItem::Kind::Command) {
        if (const int undelivered = m_sender.waitUntilDelivered(); undelivered > 0) {
            const Handed last = m_handed.back();
            m_handed.pop_back();
            return lost(last.item, last.bytes, undelivered);
        }
    }
    return ended(Outcome::End::Complete, m_items.size(), 0);
}
