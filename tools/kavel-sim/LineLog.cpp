// SPDX-License-Identifier: GPL-3.0-or-later
#include "LineLog.h"

#include <cinttypes>

namespace {

// Records serial traffic as it happens, as text for a person and, if wanted, as line records for a
// program. The started call sets the zero point for later times, so it comes first; received then
// measures the gap before a byte and gathers the bytes of a command. Once commandDeadline has
// passed with no new byte, endCommand closes the command and, where the sender's write stamps are
// available, sets them against the bytes that arrived. The totals kept along the way feed summary
// and senderFaulted. Arrival gaps are only reported, while the verdict on the sender rests on its
// stamps.
std::int64_t nanoseconds(LineLog::Clock::time_point at)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

double milliseconds(std::chrono::nanoseconds span)
{
    return double(span.count()) / 1e6;
}

// Cuts off the fraction instead of rounding, so 9,999,999 ns gives 9999 and a gap just short of 10
// ms never reads as 10000. No value gives "-", which keeps the column in place.
QByteArray microseconds(std::optional<std::chrono::nanoseconds> span)
{
    if (!span)
        return "-";
    return QByteArray::number(std::int64_t(std::chrono::duration_cast<std::chrono::microseconds>(*span).count()));
}

const char *plural(std::int64_t count)
{
    return count == 1 ? "" : "s";
}

QByteArray byteName(unsigned char byte)
{
    switch (byte) {
    case 0: return "<NUL>";
    case 9: return "<TAB>";
    case 10: return "<LF>";
    case 13: return "<CR>";
    case 26: return "<SUB>";
    case 27: return "<ESC>";
    case 127: return "<DEL>";
    default: break;
    }
    // The remaining control bytes use caret notation: 3 is added to '@' and gives <^C>.
    if (byte < 32)
        return "<^" + QByteArray(1, char('@' + byte)) + '>';
    // Bytes beyond ASCII show as hex, so 0xE4 becomes <E4h>.
    if (byte > 127)
        return "<" + QByteArray::number(byte, 16).toUpper() + "h>";
    return QByteArray(1, char(byte));
}

} // namespace

// The human stream is written to without a check and must not be null. The machine stream and the
// writes may be null, which turns their part off.
LineLog::LineLog(std::FILE *human, std::FILE *machine, std::chrono::nanoseconds quietTime, SenderWrites *writes)
    : m_human(human)
    , m_machine(machine)
    , m_quietTime(quietTime)
    , m_writes(writes)
{
}

QByteArray LineLog::readable(const QByteArray &bytes)
{
    QByteArray text;
    for (char c : bytes)
        text += byteName(static_cast<unsigned char>(c));
    return text;
}

double LineLog::secondsSinceStart(Clock::time_point at) const
{
    return std::chrono::duration<double>(at - m_start).count();
}

// Times in the human log count from here, while the machine log keeps the clock's own nanoseconds;
// its start record lets a reader convert them.
void LineLog::started(const QByteArray &device, Clock::time_point at)
{
    m_start = at;
    if (m_machine) {
        std::fprintf(m_machine, "# kavel-sim: rx t_ns gap_us hex | cmd t_ns length hex | tx t_ns hex"
                                " | wr t_ns count gap_us ok|fault | summary\n");
        std::fprintf(m_machine, "device %s\n", device.constData());
        std::fprintf(m_machine, "start %" PRId64 "\n", nanoseconds(at));
        // Machine records are flushed as they are written, so a program following the log sees
        // them without delay.
        std::fflush(m_machine);
    }
}

void LineLog::received(unsigned char byte, Clock::time_point at)
{
    // Counted first, so byte numbers in the log start at 1.
    ++m_bytes;
    std::optional<std::chrono::nanoseconds> gap;
    if (m_last)
        gap = at - *m_last;
    const bool shortGap = gap && *gap < kPace;
    if (shortGap)
        ++m_shortGaps;
    // Strictly smaller, so among equal gaps the first one keeps its byte number.
    if (gap && (!m_smallestGap || *gap < *m_smallestGap)) {
        m_smallestGap = gap;
        m_smallestGapAt = m_bytes;
    }
    // Arrival time less the time the byte's place in the stream allows; a stream exactly on pace
    // keeps this constant. With a pace of 10 ms, bytes at 0, 25, 30 and 32 ms give 0, 15, 10 and
    // 2.
    const std::chrono::nanoseconds shifted = (at - m_start) - kPace * (m_bytes - 1);
    // The lead is the largest drop below an earlier peak. In that example byte 4 is 13 ms ahead of
    // byte 2: two places are worth 20 ms and it came after 7. This finds a run that is too fast
    // overall, which single gaps do not show.
    if (m_highestShifted && *m_highestShifted - shifted > m_lead) {
        m_lead = *m_highestShifted - shifted;
        m_leadFrom = m_highestShiftedAt;
        m_leadTo = m_bytes;
    }
    if (!m_highestShifted || shifted > *m_highestShifted) {
        m_highestShifted = shifted;
        m_highestShiftedAt = m_bytes;
    }
    if (m_command.isEmpty())
        m_commandStart = at;
    m_command.append(char(byte));
    // Set only after the gap is taken, and kept when a command ends, so the next command's first
    // byte gets a gap too.
    m_last = at;

    // The texts here and in the summary spell out 10 ms instead of reading kPace, so both must
    // change together. The human log is not flushed here; endCommand and replied do that.
    const QByteArray name = byteName(byte);
    if (gap)
        std::fprintf(m_human, shortGap ? "%12.6f s  gap %9.3f ms  %02X  %-6s  (under 10 ms as delivered)\n"
                                       : "%12.6f s  gap %9.3f ms  %02X  %s\n",
                     secondsSinceStart(at), milliseconds(*gap), byte, name.constData());
    else
        std::fprintf(m_human, "%12.6f s  gap         - ms  %02X  %s\n", secondsSinceStart(at), byte, name.constData());
    if (m_machine) {
        std::fprintf(m_machine, "rx %" PRId64 " %s %02x\n", nanoseconds(at), microseconds(gap).constData(), byte);
        std::fflush(m_machine);
    }
}

// Moves on with every byte: a last byte at 120 ms and a quiet time of 50 ms give 170 ms. With no
// command open there is nothing to wait for and no deadline.
std::optional<LineLog::Clock::time_point> LineLog::commandDeadline() const
{
    if (m_command.isEmpty() || !m_last)
        return std::nullopt;
    return *m_last + m_quietTime;
}

// Does not check the deadline itself, so a call before it splits a command in two. With no bytes
// gathered it returns empty and counts nothing.
QByteArray LineLog::endCommand()
{
    const QByteArray command = m_command;
    if (command.isEmpty())
        return command;
    m_command.clear();
    ++m_commands;
    // Runs from first to last byte without the quiet time, so a command of one byte shows 0.0 ms.
    // m_last is set whenever a command holds bytes.
    const auto span = *m_last - m_commandStart;
    std::fprintf(m_human, "command %" PRId64 ": %s  (%" PRId64 " byte%s in %.1f ms)\n", m_commands,
                 readable(command).constData(), std::int64_t(command.size()), plural(command.size()),
                 milliseconds(span));
    if (m_machine) {
        std::fprintf(m_machine, "cmd %" PRId64 " %" PRId64 " %s\n", nanoseconds(m_commandStart), std::int64_t(command.size()),
                     command.toHex().constData());
        std::fflush(m_machine);
    }
    if (m_writes) {
        // The command ended after a quiet time, long after the writes of its bytes returned
        // and were stamped.
        const QList<SenderWrites::Write> writes = m_writes->takeUpTo(m_bytes);
        // The stamps were taken up to the count of all bytes so far, but are compared with this
        // command's bytes alone: 3 bytes following 5 mean 8 there and 3 here.
        reportWrites(writes, command.size());
        logWrites(writes);
    }
    std::fflush(m_human);
    return command;
}

void LineLog::reportWrites(const QList<SenderWrites::Write> &writes, std::int64_t commandBytes)
{
    if (writes.isEmpty()) {
        std::fprintf(m_human, "  written: no stamp of the program's writes for these bytes\n");
        return;
    }
    std::int64_t bytes = 0;
    std::int64_t faults = 0;
    QByteArray firstFault;
    std::optional<std::chrono::nanoseconds> smallestGap;
    for (const SenderWrites::Write &write : writes) {
        bytes += write.bytes;
        // The counter rises only for writes with a fault, and only the first of them finds it at 0
        // and leaves its text.
        if (!write.fault.isEmpty() && faults++ == 0)
            firstFault = write.fault;
        if (write.gap && (!smallestGap || *write.gap < *smallestGap))
            smallestGap = write.gap;
    }
    // Stays empty when the counts agree; 4 stamped bytes for a command of 5 add "(4 bytes stamped
    // for 5 received)".
    const QByteArray stamped = bytes == commandBytes ? QByteArray()
                                                     : "  (" + QByteArray::number(bytes) + " bytes stamped for "
                                                           + QByteArray::number(commandBytes) + " received)";
    if (faults) {
        // The temporary behind "and n more" lives until this statement ends. Its pointer must not
        // be stored and printed later.
        std::fprintf(m_human, "  written in %" PRId64 " write%s  << SENDER FAULT: %s%s%s\n", std::int64_t(writes.size()),
                     plural(writes.size()), firstFault.constData(),
                     faults > 1 ? (", and " + QByteArray::number(faults - 1) + " more").constData() : "",
                     stamped.constData());
        // Leaving here matters: the wording below claims single bytes and no gap under 10 ms,
        // which holds only without a fault.
        return;
    }
    // A lone write can only be measured against the one before it, possibly from an earlier
    // command; several writes report their smallest gap.
    QByteArray gaps;
    if (smallestGap && writes.size() == 1)
        gaps = ", " + QByteArray::number(milliseconds(*smallestGap), 'f', 3) + " ms after the write before";
    else if (smallestGap)
        gaps = ", none under 10 ms after the one before (smallest gap "
            + QByteArray::number(milliseconds(*smallestGap), 'f', 3) + " ms)";
    std::fprintf(m_human, "  written in %" PRId64 " write%s of one byte%s%s%s\n", std::int64_t(writes.size()),
                 plural(writes.size()), writes.size() == 1 ? "" : " each", gaps.constData(), stamped.constData());
}

void LineLog::logWrites(const QList<SenderWrites::Write> &writes)
{
    if (!m_machine)
        return;
    for (const SenderWrites::Write &write : writes)
        std::fprintf(m_machine, "wr %" PRId64 " %" PRId64 " %s %s\n", nanoseconds(write.at), write.bytes,
                     microseconds(write.gap).constData(), write.fault.isEmpty() ? "ok" : "fault");
    std::fflush(m_machine);
}

// Leaves m_last and the open command alone, so a reply changes neither the gaps between received
// bytes nor the deadline.
void LineLog::replied(const QByteArray &reply, Clock::time_point at)
{
    ++m_replies;
    std::fprintf(m_human, "%12.6f s  reply: %s\n", secondsSinceStart(at), readable(reply).constData());
    std::fflush(m_human);
    if (m_machine) {
        std::fprintf(m_machine, "tx %" PRId64 " %s\n", nanoseconds(at), reply.toHex().constData());
        std::fflush(m_machine);
    }
}

bool LineLog::senderFaulted() const
{
    // Differing byte counts count as a fault too, in either direction: 5 bytes received with 4
    // stamped is true even if no write broke the pace. Without stamps to judge by, the answer is
    // false.
    return m_writes && (m_writes->faults() > 0 || m_writes->bytes() != m_bytes);
}

// A command still open is missing from the commands count, though its bytes are in the byte count,
// so endCommand comes first.
void LineLog::summary(Clock::time_point at)
{
    // Writes that no command took still get their wr records, ahead of the summary record.
    if (m_writes)
        logWrites(m_writes->takeRest());

    std::fprintf(m_human, "\nkavel-sim summary after %.1f s\n", secondsSinceStart(at));
    std::fprintf(m_human, "  bytes received     %" PRId64 "\n", m_bytes);
    std::fprintf(m_human, "  commands seen      %" PRId64 "  (bursts of bytes with %.0f ms of quiet between them)\n",
                 m_commands, milliseconds(m_quietTime));
    std::fprintf(m_human, "  replies sent       %" PRId64 "\n", m_replies);
    std::fprintf(m_human, "  As the bytes arrived here. A pseudo-terminal hands them over late and in bunches,\n"
                          "  never before they were written, so these gaps do not show the sender's pacing:\n");
    // Needs two bytes; the first has no gap.
    if (m_smallestGap) {
        std::fprintf(m_human, "  smallest gap       %.3f ms  (before byte %" PRId64 ")\n", milliseconds(*m_smallestGap),
                     m_smallestGapAt);
        std::fprintf(m_human, "  gaps under 10 ms   %" PRId64 "\n", m_shortGaps);
        if (m_lead.count() > 0)
            std::fprintf(m_human, "  ahead of the pace  %.3f ms at most  (byte %" PRId64 " against byte %" PRId64
                                  ", at 10 ms a byte)\n",
                         milliseconds(m_lead), m_leadTo, m_leadFrom);
        else
            std::fprintf(m_human, "  ahead of the pace  none  (no byte came sooner than 10 ms a byte after another)\n");
    } else {
        std::fprintf(m_human, "  smallest gap       -  (fewer than two bytes)\n");
    }

    if (!m_writes) {
        std::fprintf(m_human, "  The sender's writes are not seen here, so its pacing is not judged; --write-stamps\n"
                              "  judges them from the log the stamping library keeps inside the program.\n");
    } else if (!m_writes->logFound()) {
        std::fprintf(m_human, "  No stamp log at %s, so the sender's pacing is not judged: was the program\n"
                              "  started with the stamping library?\n",
                     qPrintable(m_writes->logPath()));
    } else {
        std::fprintf(m_human, "  The sender's writes, from the stamp log %s:\n", qPrintable(m_writes->logPath()));
        std::fprintf(m_human, "  writes             %" PRId64 ", carrying %" PRId64 " byte%s\n", m_writes->writes(),
                     m_writes->bytes(), plural(m_writes->bytes()));
        if (const auto gap = m_writes->smallestGap())
            std::fprintf(m_human, "  smallest gap       %.3f ms\n", milliseconds(*gap));
        if (m_writes->faults())
            std::fprintf(m_human, "  pacing             FAULT: %" PRId64 " write%s broke it; the first: %s\n",
                         m_writes->faults(), plural(m_writes->faults()), m_writes->firstFault().constData());
        else if (m_writes->writes())
            std::fprintf(m_human, "  pacing             kept: one byte a write, each at least 10 ms after the one before\n");
        // Printed whatever the pacing line says, since a kept pace covers only the writes that
        // were stamped.
        if (m_writes->bytes() != m_bytes)
            std::fprintf(m_human, "  accounted          NOT ALL: the writes carried %" PRId64 " byte%s, %" PRId64
                                  " arrived here\n",
                         m_writes->bytes(), plural(m_writes->bytes()), m_bytes);
    }
    std::fflush(m_human);

    if (m_machine) {
        // Prints "-" where nothing could be judged, so that a 0 in these fields is a count and not
        // a missing log.
        const auto judged = [this](std::int64_t value) {
            return m_writes && m_writes->logFound() ? QByteArray::number(value) : QByteArray("-");
        };
        // The arguments to judged are worked out before it is called, so each needs its own null
        // check. The smallest write gap skips judged because an empty value already prints as "-".
        std::fprintf(m_machine,
                     "summary bytes=%" PRId64 " commands=%" PRId64 " replies=%" PRId64 " min_gap_us=%s short_gaps=%" PRId64
                     " lead_us=%s writes=%s write_bytes=%s min_write_gap_us=%s write_faults=%s\n",
                     m_bytes, m_commands, m_replies, microseconds(m_smallestGap).constData(), m_shortGaps,
                     microseconds(m_lead).constData(), judged(m_writes ? m_writes->writes() : 0).constData(),
                     judged(m_writes ? m_writes->bytes() : 0).constData(),
                     microseconds(m_writes ? m_writes->smallestGap() : std::nullopt).constData(),
                     judged(m_writes ? m_writes->faults() : 0).constData());
        std::fflush(m_machine);
    }
}
