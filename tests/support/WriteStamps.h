// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QObject>
#include <QList>
#include <QString>

#include <functional>

// Every write() this process makes to one device, stamped as it returns: the bytes entering
// the line, free of the pseudo-terminal's delivery jitter. The test program's own write()
// stands in for the C library's (see kavel_add_test's WRITE_STAMPS), so the driver's writes are
// seen from whichever thread makes them.
namespace WriteStamps {

struct Write
{
    QByteArray bytes;
    qint64 nanoseconds; // steady clock, as the write returned
};

// Starts recording the writes to this device node (matched by device number, so a reopen or
// a reused descriptor is followed), or to this pipe (as another process's /proc/PID/fd/N
// names it), and forgets earlier ones.
bool watch(const QString &devicePath);
void stop();
void clear();
QList<Write> writes();
QByteArray bytes();

// The writes another process made, as the preloaded stamping library logged them: each write's
// byte count (the bytes themselves are not logged) and time.
QList<Write> fromLog(const QString &logPath);

// Runs action once, from the event loop, as soon as `count` writes have been seen: for a
// click that must land between two given bytes, whatever the machine's load.
void afterWrites(QObject *context, qsizetype count, std::function<void()> action);

// Empty when every write carried one byte and each came at least pauseMs after the one
// before, else what is wrong. No tolerance: load only ever makes the gaps longer.
QString pacingProblem(const QList<Write> &writes, double pauseMs = 10.0);

} // namespace WriteStamps
