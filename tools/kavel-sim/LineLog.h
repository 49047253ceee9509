// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>

// Keeps the account of everything the program sent: each byte with its time and the gap to the
// byte before, the commands (bursts of bytes with quiet between them) and the pacing verdict.
// Writes it as it happens, for people to stdout and, when asked, line by line for scripts.
class LineLog
{
public:
    using Clock = std::chrono::steady_clock;

    // The unit needs 10 ms to digest each byte; anything faster is a fault of the sender.
    static constexpr std::chrono::nanoseconds kMinimumGap = std::chrono::milliseconds(10);

    LineLog(std::FILE *human, std::FILE *machine, std::chrono::nanoseconds quietTime);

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
    std::int64_t violations() const { return m_violations; }
    std::optional<Clock::time_point> lastByte() const { return m_last; }

    // "L1abc\r" becomes L1abc<CR>: commands are shown as a user would read them.
    static QByteArray readable(const QByteArray &bytes);

private:
    double secondsSinceStart(Clock::time_point at) const;

    std::FILE *m_human;
    std::FILE *m_machine;
    std::chrono::nanoseconds m_quietTime;
    Clock::time_point m_start{};
    std::optional<Clock::time_point> m_last;
    QByteArray m_command;
    Clock::time_point m_commandStart{};
    std::int64_t m_bytes = 0;
    std::int64_t m_commands = 0;
    std::int64_t m_violations = 0;
    std::int64_t m_replies = 0;
    std::optional<std::chrono::nanoseconds> m_smallestGap;
    std::int64_t m_smallestGapAt = 0; // number of the byte after the gap, from 1
};
