// SPDX-License-Identifier: GPL-3.0-or-later
#include "Sender.h"

#include "Comm.h"
#include "CommDriver.h"
#include "RealtimeKit.h"
#include "Report.h"
#include "Sleeper.h"

#include <QScopeGuard>
#include <QTimer>

#include <algorithm>

#include <pthread.h>
#include <sched.h>

namespace {
using Clock = std::chrono::steady_clock;

// Commands that follow each other (an upload's bytes) keep the priority between them; it is
// given back once the line has been quiet this long.
constexpr std::chrono::milliseconds kKeepPriority{200};
// Low among real-time threads: the pauses need to preempt ordinary work, not the system's.
constexpr int kRealtimePriority = 2;
} // namespace

Sender::Sender(TComm *comm, TSleeper *sleeper, QObject *parent)
    : QObject(parent)
    , m_comm(comm)
    , m_sleeper(sleeper)
    , m_lowerLater(new QTimer(this))
{
    m_lowerLater->setSingleShot(true);
    connect(m_lowerLater, &QTimer::timeout, this, [this] {
        // One timer for a whole run of commands rather than one per command: it looks back
        // at the last activity and waits out the rest.
        // A command still going out (a long one outlasts the wait) counts as activity now.
        const Clock::duration idle = m_running == 0 ? Clock::now() - m_lastActive : Clock::duration::zero();
        if (m_running == 0 && idle >= kKeepPriority)
            lowerPriority();
        else
            m_lowerLater->start(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    kKeepPriority - std::max(idle, Clock::duration::zero()))
                                + std::chrono::milliseconds(1));
    });
}

Sender::~Sender()
{
    lowerPriority();
}

void Sender::raisePriority()
{
    m_lastActive = Clock::now();
    if (m_raised)
        return;
    switch (m_grant) {
    case Grant::Unasked:
        askForRealtime();
        return;
    case Grant::System:
        m_realtime = setFifo() == 0;
        m_raised = m_realtime;
        return;
    case Grant::RealtimeKit:
        // Kept from the one grant; a handler that overran the service's bound lost it.
        m_realtime = (::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_RR;
        return;
    case Grant::Refused:
        return;
    }
}

int Sender::setFifo()
{
    // Where the system grants it (root, or an RTPRIO limit), the thread that makes the pauses
    // runs real-time while it sends, so a machine with every core busy cannot make a byte late.
    // Children of ours must not inherit it.
    sched_param param{};
    param.sched_priority = kRealtimePriority;
    return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
}

Sender::RealtimeAnswer Sender::askForRealtimeHere()
{
    RealtimeAnswer answer;
    const int refused = setFifo();
    if (refused == 0) {
        answer.grant = Grant::System;
        answer.text = QStringLiteral("real-time (SCHED_FIFO %1)").arg(kRealtimePriority);
        return answer;
    }
    // The service's grant cannot be handed back and taken up again without asking anew, so
    // the thread keeps it; its waits sleep, and the service's bound on each run guards the rest.
    const RealtimeKit::Grant kit = RealtimeKit::makeCallingThreadRealtime(kRealtimePriority);
    if (kit.granted) {
        answer.grant = Grant::RealtimeKit;
        answer.text = QStringLiteral("real-time from RealtimeKit (SCHED_RR %1)").arg(kit.priority);
        return answer;
    }
    answer.grant = Grant::Refused;
    answer.text = QStringLiteral("not real-time (%1; RealtimeKit: %2)").arg(Report::systemError(refused), kit.refusal);
    answer.refusal = QStringLiteral("real-time scheduling refused (%1; RealtimeKit: %2): bytes are paced by a normal "
                                    "thread, which a busy machine can make late")
                         .arg(Report::systemError(refused), kit.refusal);
    return answer;
}

void Sender::askForRealtime()
{
    const auto told = qScopeGuard([this] { emit grantDecided(); });
    // Asked once: a refusal does not change from one command to the next, and each ask of the
    // service costs a trip over the bus.
    const RealtimeAnswer answer = askForRealtimeHere();
    m_grant = answer.grant;
    m_grantText = answer.text;
    m_realtime = m_grant != Grant::Refused;
    m_raised = m_grant == Grant::System;
    if (!answer.refusal.isEmpty())
        Report::say(answer.refusal);
}

void Sender::lowerPriority()
{
    if (!m_raised)
        return;
    sched_param param{};
    ::pthread_setschedparam(::pthread_self(), SCHED_OTHER | SCHED_RESET_ON_FORK, &param);
    m_raised = false;
}

void Sender::waitForPacing()
{
    // Whoever wrote the previous byte, its pause may have been cut short by a nested send.
    if (m_lastByteAt)
        m_sleeper->SleepUntil(*m_lastByteAt + kBytePause);
}

bool Sender::writeNextByte()
{
    Outgoing &head = m_outgoing.front();
    const char byte = head.bytes.at(head.next);
    const int result = m_comm->Write(&byte, 1);
    if (result == CommResult::QueueFull || result == 0) {
        // The line takes nothing now; the byte stays first and is tried again a pause later,
        // so held bytes never leave faster than the pacing.
        m_sleeper->SleepUntil(Clock::now() + kBytePause);
        return false;
    }
    // The pause counts from the moment the byte left, not from the bookkeeping after it.
    const Clock::time_point now = Clock::now();
    const auto left = result > 0 ? m_comm->lastWriteTime() : std::nullopt;
    m_lastByteAt = left && *left <= now ? *left : now;
    if (result < 0)
        head.lost = true;
    if (++head.next == head.bytes.size()) {
        const Outgoing done = std::move(head);
        m_outgoing.pop_front();
        // A far end that serves others between commands learns that this one is whole.
        if (!done.lost)
            m_comm->commandEnded();
        if (done.lost)
            emit commandLost(done.bytes, done.job);
        else
            emit commandSent(done.bytes, done.job);
        if (done.owner)
            *done.owner = !done.lost;
    }
    m_sleeper->SleepUntil(*m_lastByteAt + kBytePause);
    return true;
}

int Sender::undelivered() const
{
    return m_comm ? m_comm->Undelivered() : 0;
}

int Sender::waitUntilDelivered()
{
    int undelivered = m_comm ? m_comm->Undelivered() : 0;
    const Clock::time_point deadline = Clock::now() + kDeliveryDeadline;
    while (undelivered > 0 && Clock::now() < deadline) {
        m_sleeper->SleepUntil(Clock::now() + std::chrono::milliseconds(5));
        // A line that went meanwhile delivers nothing more: what it held last is what was lost.
        // A failed line keeps its port until it is back, so its state tells, not the port.
        if (!m_comm->isOpen() || m_comm->lineState() != TComm::LineState::Open)
            break;
        undelivered = m_comm->Undelivered();
    }
    return undelivered;
}

void Sender::finishHandedOver()
{
    if (m_outgoing.empty())
        return;
    raisePriority();
    ++m_running;
    const auto done = qScopeGuard([this] { sendEnded(); });
    // Ids grow in the order commands were handed over; those handed over meanwhile by nested
    // handlers go out inside their own sends.
    const quint64 last = m_outgoing.back().id;
    const auto pendingUpToLast = [this, last] { return !m_outgoing.empty() && m_outgoing.front().id <= last; };
    bool held = false;
    Clock::time_point heldSince;
    while (pendingUpToLast()) {
        waitForPacing();
        if (!pendingUpToLast())
            break;
        if (writeNextByte()) {
            held = false;
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (!held) {
            held = true;
            heldSince = now;
        } else if (now - heldSince >= kHeldLineGiveUp) {
            break;
        }
    }
    // Their rest would otherwise go to whatever the line is next.
    while (pendingUpToLast()) {
        const Outgoing dropped = std::move(m_outgoing.front());
        m_outgoing.pop_front();
        if (dropped.owner)
            *dropped.owner = false;
        emit commandLost(dropped.bytes, dropped.job);
    }
}

void Sender::sendEnded()
{
    m_lastActive = Clock::now();
    if (--m_running == 0 && m_raised && !m_lowerLater->isActive())
        m_lowerLater->start(kKeepPriority);
}

bool Sender::send(const CommandBuffer &buffer, bool receiveBusy, quint64 job)
{
    raisePriority();
    ++m_running;
    const auto done = qScopeGuard([this] { sendEnded(); });
    if (receiveBusy)
        m_sleeper->Sleep(qint32(kReceivePause.count()));
    if (buffer.isEmpty())
        return true;

    const quint64 id = ++m_nextId;
    bool reached = false;
    std::optional<bool> outcome;
    m_outgoing.push_back({buffer.bytes(), 0, id, job, false, &outcome});
    const auto mine = [this, id] {
        return std::find_if(m_outgoing.begin(), m_outgoing.end(), [id](const Outgoing &o) { return o.id == id; });
    };
    try {
        // Whichever send runs innermost writes the head's next byte, so a command handed over
        // during another's pauses goes out after it, whole.
        while (!outcome) {
            waitForPacing();
            if (outcome)
                break;
            writeNextByte();
        }
        reached = *outcome;
    } catch (...) {
        // The rest of this command is dropped; commands of outer sends stay queued for them.
        if (auto it = mine(); it != m_outgoing.end())
            m_outgoing.erase(it);
        throw;
    }
    return reached;
}
