// SPDX-License-Identifier: GPL-3.0-or-later
#include "SenderWrites.h"

// Follows a growing log of write stamps and judges the records in file order. Both take methods
// first call readNew, which turns finished lines into pending writes through judged; the writes
// then leave the queue oldest first. The write, byte and fault counters grow on reading, so they
// can run ahead of m_taken, which grows on taking.
SenderWrites::SenderWrites(const QString &logPath)
    : m_file(logPath)
{
}

void SenderWrites::readNew()
{
    // The program may start after us, so the log may appear late.
    if (!m_file.isOpen() && !m_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return;
    // The log grows in zeros that records fill later: read from the end of the records each
    // time, and no further than they go.
    if (!m_file.seek(m_read))
        return;
    QByteArray fresh = m_file.readAll();
    // m_read stops before the first zero, so the next call reads that place again once a record
    // has filled it.
    if (const qsizetype end = fresh.indexOf('\0'); end >= 0)
        fresh.truncate(end);
    m_read += fresh.size();
    m_partial += fresh;
    // Only whole lines are parsed: of "100 1\n200" the first record is judged now, and "200" waits
    // in m_partial for its rest.
    const qsizetype end = m_partial.lastIndexOf('\n');
    if (end < 0)
        return;
    const QList<QByteArray> lines = m_partial.left(end).split('\n');
    m_partial.remove(0, end + 1);
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        bool timeOk = false;
        bool countOk = false;
        // value() gives an empty text for a missing field, which fails to convert, so a malformed
        // line is skipped and leaves the counters alone.
        const qint64 nanoseconds = fields.value(0).toLongLong(&timeOk);
        const qint64 count = fields.value(1).toLongLong(&countOk);
        if (fields.size() == 2 && timeOk && countOk && count > 0)
            m_pending.append(judged(Clock::time_point(std::chrono::nanoseconds(nanoseconds)), count));
    }
}

SenderWrites::Write SenderWrites::judged(Clock::time_point at, std::int64_t bytes)
{
    Write write{at, bytes, std::nullopt, {}};
    ++m_writes;
    m_bytes += bytes;
    if (m_last) {
        write.gap = at - *m_last;
        if (!m_smallestGap || *write.gap < *m_smallestGap)
            m_smallestGap = write.gap;
    }
    m_last = at;
    // The size is checked first, so a write that is both too large and too early counts as one
    // fault. A gap of exactly 10 ms passes; 9,999,000 ns is reported as 9.999 ms.
    if (bytes != 1)
        write.fault = "write " + QByteArray::number(m_writes) + " carried " + QByteArray::number(bytes) + " bytes";
    else if (write.gap && *write.gap < kMinimumGap)
        write.fault = "write " + QByteArray::number(m_writes) + " came "
            + QByteArray::number(double(write.gap->count()) / 1e6, 'f', 3) + " ms after the one before";
    if (!write.fault.isEmpty()) {
        ++m_faults;
        if (m_firstFault.isEmpty())
            m_firstFault = write.fault;
    }
    return write;
}

QList<SenderWrites::Write> SenderWrites::takeUpTo(std::int64_t byteCount)
{
    readNew();
    QList<Write> taken;
    // byteCount is a total since the start, and writes are taken whole: with 3 bytes taken and 5
    // asked for, pending writes of 1 and 4 bytes both go, leaving m_taken at 8.
    while (!m_pending.isEmpty() && m_taken < byteCount) {
        m_taken += m_pending.constFirst().bytes;
        taken.append(m_pending.takeFirst());
    }
    return taken;
}

QList<SenderWrites::Write> SenderWrites::takeRest()
{
    readNew();
    QList<Write> taken;
    taken.swap(m_pending);
    for (const Write &write : taken)
        m_taken += write.bytes;
    return taken;
}
