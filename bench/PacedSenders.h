// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The same paced bytes sent by other means than the program, to set its figures beside: plain
// writers of this process and terminal programs run as they are, each on a pseudo-terminal
// slave, each of their writes stamped as it returns.

#include "BenchProcess.h"

#include <QProcess>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace bench {

struct PacedRun
{
    struct Write
    {
        std::int64_t nanoseconds; // as the write returned
        long bytes;
        // Where the sender's wait before this write is seen: the time it asked to be woken
        // and the time it was back; 0 where not known.
        std::int64_t askedWake = 0;
        std::int64_t woke = 0;
    };
    std::vector<Write> writes;
    // Of the sending thread over the run, -1 where not known: how long it ran, how long it was
    // ready to run but waited for a core, and how often it was taken off one.
    std::int64_t onCore = -1;
    std::int64_t waitedForCore = -1;
    long preempted = -1;
    // Empty when the sender ran; else why there is no figure.
    std::string failure;
    // What a reader of the figure should know of how it was obtained.
    std::string note;
};

enum class PlainWriter {
    RelativeSleep, // write, sleep 10 ms, write again
    AbsoluteSpin,  // sleep to 10 ms after the last write less a little, spin the rest
    AbsoluteSpinFifo, // the same under SCHED_FIFO
};

// The calling thread's time on a core and its time runnable but waiting for one (the
// scheduler's run delay), ns, and its involuntary context switches.
struct ThreadWaits
{
    std::int64_t onCore = -1;
    std::int64_t runDelay = -1;
    long preempted = -1;
};
ThreadWaits threadWaits();

// Asks the scheduler to run the calling thread in slices of this length (0: its default), the
// one hint a normal thread may give without privilege: on a kernel that honours it, a thread
// with a shorter slice than the one running may take the core at its wake-up. Returns whether
// the kernel took it.
bool requestSlice(std::int64_t nanoseconds);

// One thread of this process writes `count` single bytes to the slave, 10 ms apart; with a
// slice, that thread asks for it first.
PacedRun runPlainWriter(const std::string &slavePath, PlainWriter kind, int count, std::int64_t slice = 0);
// The same on a descriptor of the slave the caller holds: a program that holds the line
// exclusively (TIOCEXCL, as Qt's serial port does) lets no one else open it but root.
PacedRun runPlainWriter(int fd, PlainWriter kind, int count, std::int64_t slice = 0);

// What the terminal programs are given: the preload libraries and the file to send.
struct External
{
    std::string stampLibrary;      // logs the writes to the line
    std::string modemLinesLibrary; // lets a program that reads the modem lines use a pty
    std::string file;              // the bytes to send, no line ends among them
    std::string workDir;           // scratch space of this run
};

// ascii-xfr -s -n -c 10 <file>, its standard input and output on the slave as minicom gives them.
PacedRun runAsciiXfr(const std::string &slavePath, const External &external);

// cutecom on an X server of its own, its character delay set to 10 ms, sending the file.
PacedRun runCutecom(const std::string &slavePath, const External &external);

// Runs a command to its end, killing it after timeoutMs; returns its standard output.
QByteArray run(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment,
               int timeoutMs = 10000, bool *ok = nullptr);
// Ends a process of ours politely, then for good.
void end(QProcess &process);
// The writes of a stamp log as the preload library leaves it: "<ns> <bytes>" a line.
std::vector<PacedRun::Write> readStampLog(const QString &path);
long bytesIn(const std::vector<PacedRun::Write> &writes);
// Waits until the stamp log holds `bytes` bytes, or nothing new came for quietMs.
std::vector<PacedRun::Write> waitForStamps(const QString &log, long bytes, int quietMs, int timeoutMs);
// Whether the process holds the file at path open.
bool holdsOpen(qint64 pid, const std::string &path);
// xdotool's standard output, trimmed; empty when it failed.
QByteArray xdotool(const QStringList &arguments, const QProcessEnvironment &environment, int timeoutMs = 10000);

// An X server of the bench's own with a window manager on it, both ended with this object.
class XDisplay
{
public:
    XDisplay() = default;
    ~XDisplay();
    XDisplay(const XDisplay &) = delete;
    XDisplay &operator=(const XDisplay &) = delete;

    // Gives environment the display's DISPLAY; returns why not where it did not come up.
    std::string start(QProcessEnvironment &environment);

private:
    QProcess m_xvfb;
    QProcess m_openbox;
};

// cutecom on the display of the environment given, its session on the line and the line open;
// its writes to the line stamped into stampLog unless that is empty.
struct Cutecom
{
    std::unique_ptr<QProcess> process; // null or ended where it did not come up
    QString window;
    std::string failure;
};
Cutecom startCutecom(const std::string &slavePath, const External &external, const QProcessEnvironment &display,
                     const QString &stampLog);

// A spinning process on every core, started and ended by process id.
class BusyLoad
{
public:
    BusyLoad() = default;
    ~BusyLoad() { stop(); }
    BusyLoad(const BusyLoad &) = delete;
    BusyLoad &operator=(const BusyLoad &) = delete;

    // Returns how many spinners run.
    int start();
    void stop();

private:
    std::vector<pid_t> m_pids;
};

} // namespace bench
