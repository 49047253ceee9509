// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>

// The program's own writes to the line, read from the log that the write-stamping library
// keeps inside the program: one line "<CLOCK_MONOTONIC ns> <byte count>" per write, stamped as
// the write returned. Only these show the sender's pacing: this end of a pseudo-terminal gets
// the bytes when the kernel hands them over, late and in bunches. Each write is judged as it
// is read, with no tolerance: one byte, at least 10 ms after the write before.
class SenderWrites
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::nanoseconds kMinimumGap = std::chrono::milliseconds(10);

    struct Write
    {
        Clock::time_point at;
        std::int64_t bytes = 0;
        std::optional<std::chrono::nanoseconds> gap; // to the write before; none for the first
        QByteArray fault;                            // empty when the write kept the pacing
    };

    explicit SenderWrites(const QString &logPath);

    QString logPath() const { return m_file.fileName(); }

    // The writes that carried the line's bytes up to `byteCount` in all, as far as they are
    // logged yet; the bytes on the line are the program's, in the order it wrote them.
    QList<Write> takeUpTo(std::int64_t byteCount);
    // Every write logged so far that was not taken yet.
    QList<Write> takeRest();

    // Whether the log could be read at all: the program makes it at its first write.
    bool logFound() const { return m_file.isOpen(); }
    std::int64_t writes() const { return m_writes; }
    std::int64_t bytes() const { return m_bytes; }
    std::int64_t faults() const { return m_faults; }
    QByteArray firstFault() const { return m_firstFault; }
    std::optional<std::chrono::nanoseconds> smallestGap() const { return m_smallestGap; }

private:
    void readNew();
    Write judged(Clock::time_point at, std::int64_t bytes);

    QFile m_file;
    qint64 m_read = 0;    // how far the log's records have been read
    QByteArray m_partial; // a line not yet ended
    QList<Write> m_pending;
    std::optional<Clock::time_point> m_last;
    std::int64_t m_writes = 0;
    std::int64_t m_bytes = 0;
    std::int64_t m_taken = 0; // bytes carried by the writes taken so far
    std::int64_t m_faults = 0;
    QByteArray m_firstFault;
    std::optional<std::chrono::nanoseconds> m_smallestGap;
};
