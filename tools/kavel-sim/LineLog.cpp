// SPDX-License-Identifier: GPL-3.0-or-later
#include "LineLog.h"

#include <cinttypes>

namespace {

std::int64_t nanoseconds(LineLog::Clock::time_point at)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

double milliseconds(std::chrono::nanoseconds span)
{
    return double(span.count()) / 1e6;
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
    if (byte < 32)
        return "<^" + QByteArray(1, char('@' + byte)) + '>';
    if (byte > 127)
        return "<" + QByteArray::number(byte, 16).toUpper() + "h>";
    return QByteArray(1, char(byte));
}

} // namespace

LineLog::LineLog(std::FILE *human, std::FILE *machine, std::chrono::nanoseconds quietTime)
    : m_human(human)
    , m_machine(machine)
    , m_quietTime(quietTime)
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

void LineLog::started(const QByteArray &device, Clock::time_point at)
{
    m_start = at;
    if (m_machine) {
        std::fprintf(m_machine, "# kavel-sim: rx t_ns gap_us hex | cmd t_ns length hex | tx t_ns hex | summary\n");
        std::fprintf(m_machine, "device %s\n", device.constData());
        std::fprintf(m_machine, "start %" PRId64 "\n", nanoseconds(at));
        std::fflush(m_machine);
    }
}

void LineLog::received(unsigned char byte, Clock::time_point at)
{
    ++m_bytes;
    std::optional<std::chrono::nanoseconds> gap;
    if (m_last)
        gap = at - *m_last;
    const bool violation = gap && *gap < kMinimumGap;
    if (violation)
        ++m_violations;
    if (gap && (!m_smallestGap || *gap < *m_smallestGap)) {
        m_smallestGap = gap;
        m_smallestGapAt = m_bytes;
    }
    if (m_command.isEmpty())
        m_commandStart = at;
    m_command.append(char(byte));
    m_last = at;

    const QByteArray name = byteName(byte);
    if (gap)
        std::fprintf(m_human, violation ? "%12.6f s  gap %9.3f ms  %02X  %-6s  << PACING VIOLATION: under 10 ms\n"
                                        : "%12.6f s  gap %9.3f ms  %02X  %s\n",
                     secondsSinceStart(at), milliseconds(*gap), byte, name.constData());
    else
        std::fprintf(m_human, "%12.6f s  gap         - ms  %02X  %s\n", secondsSinceStart(at), byte, name.constData());
    if (m_machine) {
        if (gap)
            std::fprintf(m_machine, "rx %" PRId64 " %" PRId64 " %02x\n", nanoseconds(at),
                         std::int64_t(std::chrono::duration_cast<std::chrono::microseconds>(*gap).count()), byte);
        else
            std::fprintf(m_machine, "rx %" PRId64 " - %02x\n", nanoseconds(at), byte);
        std::fflush(m_machine);
    }
}

std::optional<LineLog::Clock::time_point> LineLog::commandDeadline() const
{
    if (m_command.isEmpty() || !m_last)
        return std::nullopt;
    return *m_last + m_quietTime;
}

QByteArray LineLog::endCommand()
{
    const QByteArray command = m_command;
    if (command.isEmpty())
        return command;
    m_command.clear();
    ++m_commands;
    const auto span = *m_last - m_commandStart;
    std::fprintf(m_human, "command %" PRId64 ": %s  (%" PRId64 " byte%s in %.1f ms)\n", m_commands,
                 readable(command).constData(), std::int64_t(command.size()), command.size() == 1 ? "" : "s",
                 milliseconds(span));
    if (m_machine) {
        std::fprintf(m_machine, "cmd %" PRId64 " %" PRId64 " %s\n", nanoseconds(m_commandStart), std::int64_t(command.size()),
                     command.toHex().constData());
        std::fflush(m_machine);
    }
    std::fflush(m_human);
    return command;
}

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

void LineLog::summary(Clock::time_point at)
{
    std::fprintf(m_human, "\nkavel-sim summary after %.1f s\n", secondsSinceStart(at));
    std::fprintf(m_human, "  bytes received     %" PRId64 "\n", m_bytes);
    std::fprintf(m_human, "  commands seen      %" PRId64 "  (bursts of bytes with %.0f ms of quiet between them)\n",
                 m_commands, milliseconds(m_quietTime));
    if (m_smallestGap)
        std::fprintf(m_human, "  smallest gap       %.3f ms  (before byte %" PRId64 ")\n", milliseconds(*m_smallestGap),
                     m_smallestGapAt);
    else
        std::fprintf(m_human, "  smallest gap       -  (fewer than two bytes)\n");
    std::fprintf(m_human, "  pacing violations  %" PRId64 "  (gaps under 10 ms)%s\n", m_violations,
                 m_violations ? "  << FAULT" : "");
    std::fprintf(m_human, "  replies sent       %" PRId64 "\n", m_replies);
    std::fflush(m_human);
    if (m_machine) {
        std::fprintf(m_machine, "summary bytes=%" PRId64 " commands=%" PRId64 " min_gap_us=%s violations=%" PRId64
                                " replies=%" PRId64 "\n",
                     m_bytes, m_commands,
                     m_smallestGap ? QByteArray::number(std::chrono::duration_cast<std::chrono::microseconds>(
                                                            *m_smallestGap)
                                                            .count())
                                         .constData()
                                   : "-",
                     m_violations, m_replies);
        std::fflush(m_machine);
    }
}
