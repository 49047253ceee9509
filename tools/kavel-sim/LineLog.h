// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "SenderWrites.h"

#include <QByteArray>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>

// Keeps the account of everything that reached this end of the line: each byte with its time
// and the gap to the byte before, the commands (bursts of bytes with quiet between them) and,
// where the program's write stamps are given, the verdict on its pacing. Writes it as it
// happens, for people to stdout and, when asked, line by line for scripts.
//
// The gaps seen here are not the sender's: the kernel hands the bytes of a pseudo-terminal over
// late and in bunches, never before they were written. So they are reported, never judged;
// only the program's own writes are.
class LineLog
{
public:
    using Clock = std::chrono::steady_clock;

    // The program keeps 10 ms between the bytes it writes.
    static constexpr std::chrono::nanoseconds kPace = std::chrono::milliseconds(10);

    // writes may be null: then the sender's pacing is not judged.
    LineLog(std::FILE *human, std::FILE *machine, std::chrono::nanoseconds quietTime, SenderWrites *writes);

    void started(const QByteArray &device, Clock::time_point at);
    void received(unsigned char byte, Clock::time_point at);
    // When the running command ends if nothing else arrives.
    std::optional<Clock::time_point> commandDeadline() const;
    // Closes the running command and returns its bytes.
    QByteArray endCommand();
    void replied(const QByteArray &reply, Clock::time_point at);
    void summary(Clock::time_point at);

    std::int64_t bytes() const { return m_bytes; }
    std::int64_t commands() const { return m_commands; }
    // Whether the sender's writes were judged and broke the pacing or left bytes unaccounted.
    bool senderFaulted() const;
    std::optional<Clock::time_point> lastByte() const { return m_last; }

    // "L1abc\r" becomes L1abc<CR>: commands are shown as a user would read them.
    static QByteArray readable(const QByteArray &bytes);

private:
    double secondsSinceStart(Clock::time_point at) const;
    void reportWrites(const QList<SenderWrites::Write> &writes, std::int64_t commandBytes);
    void logWrites(const QList<SenderWrites::Write> &writes);

    std::FILE *m_human;
    std::FILE *m_machine;
    std::chrono::nanoseconds m_quietTime;
    SenderWrites *m_writes;
    Clock::time_point m_start{};
    std::optional<Clock::time_point> m_last;
    QByteArray m_command;
    Clock::time_point m_commandStart{};
    std::int64_t m_bytes = 0;
    std::int64_t m_commands = 0;
    std::int64_t m_shortGaps = 0;
    std::int64_t m_replies = 0;
    std::optional<std::chrono::nanoseconds> m_smallestGap;
    std::int64_t m_smallestGapAt = 0; // number of the byte after the gap, from 1
    // Late but never early: a byte written at least n paces after another arrives no sooner
    // than n paces after it, unless the earlier one came late. The most that any byte came
    // ahead of that, and between which bytes.
    std::optional<std::chrono::nanoseconds> m_highestShifted; // arrival less (number x pace)
    std::int64_t m_highestShiftedAt = 0;
    std::chrono::nanoseconds m_lead{0};
    std::int64_t m_leadFrom = 0;
    std::int64_t m_leadTo = 0;
};
