#include "Sender.h"

#include "Comm.h"
#include "CommDriver.h"
#include "Sleeper.h"

#include <algorithm>

namespace {
constexpr qint64 kPauseNanoseconds = std::chrono::nanoseconds(Sender::kBytePause).count();
} // namespace

Sender::Sender(TComm *comm, TSleeper *sleeper, QObject *parent)
    : QObject(parent)
    , m_comm(comm)
    , m_sleeper(sleeper)
{
}

void Sender::waitForPacing()
{
    // Whoever wrote the previous byte, its pause may have been cut short by a nested send.
    if (m_lastByteAt >= 0)
        m_sleeper->SleepUntil(m_lastByteAt + kPauseNanoseconds);
}

void Sender::writeNextByte()
{
    Outgoing &head = m_outgoing.front();
    const char byte = head.bytes.at(head.next);
    const int result = m_comm->Write(&byte, 1);
    if (result == CommResult::QueueFull || result == 0) {
        // The line takes nothing now; the byte stays first and is tried again a pause later,
        // so held bytes never leave faster than the pacing.
        m_sleeper->SleepUntil(TSleeper::steadyNow() + kPauseNanoseconds);
        return;
    }
    m_lastByteAt = TSleeper::steadyNow();
    if (result < 0)
        head.lost = true;
    if (++head.next == head.bytes.size()) {
        const Outgoing done = std::move(head);
        m_outgoing.pop_front();
        if (!done.lost)
            emit commandSent(done.bytes);
        if (done.owner)
            *done.owner = !done.lost;
    }
    m_sleeper->SleepUntil(m_lastByteAt + kPauseNanoseconds);
}

bool Sender::send(const CommandBuffer &buffer, bool receiveBusy)
{
    if (receiveBusy)
        m_sleeper->Sleep(qint32(kReceivePause.count()));
    if (buffer.isEmpty())
        return true;

    const quint64 id = ++m_nextId;
    bool reached = false;
    std::optional<bool> outcome;
    m_outgoing.push_back({buffer.bytes(), 0, id, false, &outcome});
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
