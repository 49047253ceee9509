// SPDX-License-Identifier: GPL-3.0-or-later
// Pacing, upload and idle figures of the real window, run in this process under the offscreen
// platform against a pseudo-terminal whose far end stamps every byte as it arrives, and the
// same paced bytes sent by plain writers and by terminal programs, quiet and with every core
// busy.
//
//   bench_sender [pty] [pacing] [pacing-plain] [pacing-why] [pacing30] [inuse] [upload] [relay] [idle]
//
// No argument runs all of them but two: pacing-plain, the pacing side by side with the plain C
// writers only, for a second pass under another user, and pacing-why, which tries what might
// bring a normal thread's sender nearer the best plain writer. Run by anyone but root, the
// pacing's sections name the user, so that both passes fit in one table.

#include "BenchRow.h"
#include "PacedSenders.h"
#include "WakeStamps.h"

#include "Comm.h"
#include "CommandBuffer.h"
#include "Fonts.h"
#include "Kavelwin.h"
#include "PtyPair.h"
#include "Sender.h"
#include "Sleeper.h"
#include "SshSite.h"
#include "WriteStamps.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

using bench::format;
using bench::row;

namespace {

constexpr double kPauseMs = 10.0;
// The whole run may exceed the floor by this much on a quiet machine, and by kBusyLimit with
// every core busy unless the sender ran real-time.
constexpr double kQuietLimit = 1.002;
constexpr double kBusyLimit = 1.01;
// Sending may use at most this share of one core.
constexpr double kCpuLimit = 0.02;
constexpr int kIdleSettleMs = 2000;
constexpr int kPacedBytes = 1000;

enum class Load { Quiet, Busy };

struct Usage
{
    double cpuSeconds = 0;
    long wakeups = 0; // context switches, voluntary and not, of every thread
};

Usage processUsage()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return {double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
                + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6,
            usage.ru_nvcsw + usage.ru_nivcsw};
}

// Runs the event loop, sleeping in it, for a while: no polling of our own.
void runEventLoopFor(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

std::string limitText(double limit)
{
    return format("<= %.3f x", limit);
}

// The real window on a fresh line, as the program builds it at start.
struct Bench
{
    PtyPair far;
    std::unique_ptr<TForm1> form;
    // The sender on its own line, beside a window whose COM2 is elsewhere.
    std::unique_ptr<TComm> comm;
    std::unique_ptr<TSleeper> sleeper;
    std::unique_ptr<Sender> sender;

    explicit Bench(bool windowOnTheLine = true)
    {
        const QByteArray slave = far.slavePath().toLocal8Bit();
        ::setenv("KAVEL_COM2", windowOnTheLine ? slave.constData() : "/nonexistent", 1);
        TForm1::Platform platform;
        platform.instanceKey = QStringLiteral("bench-%1").arg(QCoreApplication::applicationPid());
        form = std::make_unique<TForm1>(std::move(platform));
        form->show();
        form->activateWindow();
        if (!windowOnTheLine) {
            ::setenv("KAVEL_COM2", slave.constData(), 1);
            comm = std::make_unique<TComm>(nullptr);
            comm->setPort(TComm::TPort::tptTwo);
            comm->Loaded();
            sleeper = std::make_unique<TSleeper>();
            sender = std::make_unique<Sender>(comm.get(), sleeper.get());
        }
        runEventLoopFor(300);
        far.clearReceived();
        WriteStamps::watch(far.slavePath());
    }
    ~Bench()
    {
        WriteStamps::stop();
        sender.reset();
        sleeper.reset();
        comm.reset();
        form.reset();
        // Let the port's close and any deferred deletes run before the next bench.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

std::vector<double> gapsMs(const std::vector<std::int64_t> &stamps)
{
    std::vector<double> gaps;
    for (std::size_t i = 1; i < stamps.size(); ++i)
        gaps.push_back(double(stamps[i] - stamps[i - 1]) / 1e6);
    return gaps;
}

std::string spreadText(const bench::Spread &s)
{
    char text[128];
    std::snprintf(text, sizeof text, "%.3f / %.3f / %.3f / %.3f ms", s.min, s.median, s.p99, s.max);
    return text;
}

std::string totalText(double totalS, double floorS)
{
    return format("%.3f s", totalS) + format(" = %.4f x", totalS / floorS) + format(" floor %.2f s", floorS);
}

// What the far end saw of `expected` bytes. Under load the kernel hands a pseudo-terminal's
// bytes over late and in bunches, so its gaps and total are shown, and only the order of
// things is held: every byte there, each late perhaps but never ahead of its pacing.
// Returns false when nothing reached the line.
bool farEndRows(const std::string &section, const QList<PtyPair::Byte> &arrivals, std::size_t expected)
{
    const bool complete = std::size_t(arrivals.size()) == expected;
    row(section, "bytes at the far end",
        std::to_string(arrivals.size()) + " of " + std::to_string(expected)
            + (arrivals.empty() ? " (nothing reached the line)" : ""),
        "all", complete);
    if (arrivals.size() < 2)
        return false;

    std::vector<std::int64_t> stamps;
    for (const auto &a : arrivals)
        stamps.push_back(a.nanoseconds);
    const double floorS = double(expected - 1) * kPauseMs / 1e3;
    row(section, "far end, first to last byte", totalText(double(stamps.back() - stamps.front()) / 1e9, floorS));
    const auto gaps = gapsMs(stamps);
    row(section, "far-end gap min / median / p99 / max", spreadText(bench::spread(gaps)));
    const auto shortGaps = std::count_if(gaps.begin(), gaps.end(), [](double g) { return g < kPauseMs; });
    row(section, "far-end gaps under 10.0 ms", std::to_string(shortGaps) + " of " + std::to_string(gaps.size()));
    const QString problem = PtyPair::arrivalProblem(arrivals, kPauseMs);
    row(section, "far end: late at most 100 ms, never early", problem.isEmpty() ? "yes" : problem.toStdString(),
        "yes", problem.isEmpty());
    return true;
}

std::vector<std::int64_t> writeStamps(const QList<WriteStamps::Write> &writes)
{
    std::vector<std::int64_t> stamps;
    for (const auto &w : writes)
        stamps.push_back(w.nanoseconds);
    return stamps;
}

// The same figures for the program's write() calls on the port, which the pseudo-terminal's
// delivery does not blur. A limit of 0 shows the total without holding it.
// Returns false when the program wrote nothing to the port.
bool writeRows(const std::string &section, const QList<WriteStamps::Write> &writes, std::size_t expected,
               double limit)
{
    if (writes.isEmpty())
        return false;
    const auto multi =
        std::count_if(writes.begin(), writes.end(), [](const WriteStamps::Write &w) { return w.bytes.size() != 1; });
    row(section, "write calls to the port, of 1 B each",
        std::to_string(writes.size()) + " of " + std::to_string(expected)
            + (multi ? ", " + std::to_string(multi) + " of more than 1 B" : ""),
        "all, 1 B each", std::size_t(writes.size()) == expected && multi == 0);
    const auto stamps = writeStamps(writes);
    const double floorS = double(expected - 1) * kPauseMs / 1e3;
    const double totalS = double(stamps.back() - stamps.front()) / 1e9;
    if (limit > 0)
        row(section, "total, first to last write", totalText(totalS, floorS), limitText(limit),
            totalS <= limit * floorS);
    else
        row(section, "total, first to last write", totalText(totalS, floorS));
    const auto s = bench::spread(gapsMs(stamps));
    row(section, "write gap min / median / p99 / max", spreadText(s), "min >= 10.000 ms", s.min >= kPauseMs);
    return true;
}

void cpuRow(const std::string &section, const Usage &before, const Usage &after, double readerCpu, double wallS,
            bool held = true)
{
    const double cpu = std::max(0.0, after.cpuSeconds - before.cpuSeconds - readerCpu);
    const std::string value = format("%.3f s", cpu) + format(" = %.2f %% of a core", 100.0 * cpu / wallS);
    if (held)
        row(section, "CPU while sending (far end's reader excluded)", value, format("<= %.0f %%", kCpuLimit * 100),
            cpu <= kCpuLimit * wallS);
    else
        row(section, "CPU while sending and used (reader excluded)", value);
}

std::vector<QByteArray> singleBytes(int count)
{
    std::vector<QByteArray> commands;
    for (int i = 0; i < count; ++i)
        commands.push_back(QByteArray(1, char('!' + i % 90)));
    return commands;
}

std::vector<QByteArray> thirtyByteCommands(int count)
{
    std::vector<QByteArray> commands;
    for (int i = 0; i < count; ++i)
        commands.push_back(QByteArray("L9abcdefghijklmnopqrstuvwxyz") + QByteArray::number(10 + i % 90));
    return commands;
}

// One sender's line of the side-by-side table.
struct Compared
{
    std::string name;
    bench::PacedRun run;
    double limit = 0; // 0: no target, a reference
};

// The program's writes, each with the wake-up the thread asked for after the write before it and
// the return of its last wait for events before it: the wait that ended in the write.
bench::PacedRun asRun(const QList<WriteStamps::Write> &writes, const std::vector<WakeStamps::Arming> &armings,
                      const std::vector<std::int64_t> &pollReturns)
{
    bench::PacedRun run;
    auto arming = armings.begin();
    auto returned = pollReturns.begin();
    std::int64_t previous = 0;
    for (const auto &w : writes) {
        std::int64_t asked = 0, woke = 0;
        while (arming != armings.end() && arming->at < w.nanoseconds) {
            if (arming->at > previous)
                asked = arming->wakeAt;
            ++arming;
        }
        while (returned != pollReturns.end() && *returned < w.nanoseconds) {
            if (*returned > previous)
                woke = *returned;
            ++returned;
        }
        run.writes.push_back({w.nanoseconds, long(w.bytes.size()), previous ? asked : 0, previous ? woke : 0});
        previous = w.nanoseconds;
    }
    if (run.writes.empty())
        run.failure = "wrote nothing to the line";
    return run;
}

// Sends the commands one after another through the sender, as Poslji1 does, and returns its
// writes for the side-by-side table.
bench::PacedRun pacing(const std::string &section, const std::vector<QByteArray> &commands, bool windowInUse,
                       Load load, bool *realtime = nullptr, std::int64_t wakeLater = 0)
{
    Bench b(false);
    std::size_t expected = 0;
    for (const auto &c : commands)
        expected += std::size_t(c.size());

    // A brisk user at the window while it sends: a page switched and the window repainted ten
    // times a second, and the unit answering every fifth of a second.
    auto *notebook = b.form->findChild<QTabWidget *>(QStringLiteral("TabbedNotebook1"));
    QTimer user;
    int page = 0;
    QObject::connect(&user, &QTimer::timeout, b.form.get(), [&] {
        page = notebook ? (page + 1) % notebook->count() : page + 1;
        if (notebook)
            notebook->setCurrentIndex(page);
        b.form->repaint();
        if (page % 2 == 0)
            b.far.send("ok\r\n");
    });
    if (windowInUse)
        user.start(100);

    std::vector<std::int64_t> returns;
    const double readerBefore = b.far.readerCpuSeconds();
    const Usage before = processUsage();
    const bench::ThreadWaits waitsBefore = bench::threadWaits();
    WakeStamps::start(wakeLater);
    const std::int64_t start = bench::now();
    for (const QByteArray &command : commands) {
        b.sender->send(CommandBuffer(command), false);
        returns.push_back(bench::now());
    }
    const std::int64_t end = bench::now();
    WakeStamps::stop();
    const bench::ThreadWaits waitsAfter = bench::threadWaits();
    const Usage after = processUsage();
    const double readerCpu = b.far.readerCpuSeconds() - readerBefore;
    const bool granted = b.sender->realtime();
    const auto writes = WriteStamps::writes();
    user.stop();
    b.far.waitForQuiet(100);

    // Only a run at the window is held to the limits: a window kept busy may stretch the
    // total, never a gap.
    const double limit = windowInUse ? 0 : (load == Load::Quiet || granted) ? kQuietLimit : kBusyLimit;
    row(section, "sender ran real-time (Sender::realtime)", granted ? "yes" : "no");
    row(section, "what was granted, asked once (Sender::grantText)", b.sender->grantText().toStdString());
    const bool written = writeRows(section, writes, expected, limit);
    const bool reached = farEndRows(section, b.far.received(), expected);
    const double wallS = double(end - start) / 1e9;
    const double callFloorS = double(expected) * kPauseMs / 1e3;
    if (limit > 0)
        row(section, "Poslji1 calls, start to last return", totalText(wallS, callFloorS), limitText(limit),
            wallS <= limit * callFloorS);
    else
        row(section, "Poslji1 calls, start to last return", totalText(wallS, callFloorS));
    if (!reached && !written && commands.size() > 1 && commands.front().size() == 1) {
        // Without a line, the sender's own rhythm is all there is to see.
        const auto s = bench::spread(gapsMs(returns));
        row(section, "gap between Poslji1 returns (sender side)", spreadText(s), "min >= 10.000 ms",
            s.min >= kPauseMs);
    }
    cpuRow(section, before, after, readerCpu, wallS, !windowInUse);
    if (writes.size() == qsizetype(commands.size()) && returns.size() == commands.size() && writes.size() > 1) {
        // A command's pause is taken before Poslji1 returns, so whatever the caller and the next
        // Poslji1 do before its byte falls after the deadline, where no spin can hide it.
        std::vector<double> toReturn, toWrite;
        for (qsizetype i = 0; i + 1 < writes.size(); ++i) {
            const std::int64_t due = writes[i].nanoseconds + std::int64_t(kPauseMs * 1e6);
            toReturn.push_back(double(returns[std::size_t(i)] - due) / 1e3);
            toWrite.push_back(double(writes[i + 1].nanoseconds - returns[std::size_t(i)]) / 1e3);
        }
        const auto r = bench::spread(toReturn), w = bench::spread(toWrite);
        row(section, "after each pause: due to Poslji1's return, return to the next write",
            format("%.1f", r.median) + format(" / %.1f us", r.p99) + format(", %.1f", w.median)
                + format(" / %.1f us (median / p99)", w.p99));
    }
    if (windowInUse) {
        auto *monitor = b.form->findChild<QWidget *>(QStringLiteral("Memo1"));
        const QString memo = monitor ? monitor->property("plainText").toString() : QString();
        row(section, "replies shown in the monitor meanwhile", std::to_string(memo.count(QStringLiteral("ok"))));
    }
    if (realtime)
        *realtime = granted;
    auto run = asRun(writes, WakeStamps::armings(), WakeStamps::pollReturns());
    if (waitsBefore.runDelay >= 0 && waitsAfter.runDelay >= 0) {
        run.onCore = waitsAfter.onCore - waitsBefore.onCore;
        run.waitedForCore = waitsAfter.runDelay - waitsBefore.runDelay;
    }
    if (waitsBefore.preempted >= 0 && waitsAfter.preempted >= 0)
        run.preempted = waitsAfter.preempted - waitsBefore.preempted;
    return run;
}

// Whether the time over the floor is spread thin, a wake-up's latency on every gap, or held by
// a few gaps in which the thread was not run at all: with every core busy a normal thread now
// and then waits milliseconds for a core, which no spin margin of a few hundred microseconds
// covers.
std::string lateGapsText(const std::vector<double> &gaps)
{
    constexpr double kLateMs = kPauseMs + 1.0;
    double excess = 0, late = 0;
    int count = 0;
    for (const double g : gaps) {
        excess += g - kPauseMs;
        if (g > kLateMs) {
            late += g - kPauseMs;
            ++count;
        }
    }
    if (count == 0)
        return ", no gap over 11 ms";
    return ", " + std::to_string(count) + (count == 1 ? " gap" : " gaps") + " over 11 ms"
        + format(" hold %.0f %% of the time over the floor", excess > 0 ? 100.0 * late / excess : 0.0);
}

// Where a sender's time over the floor went, for a sender whose waits were seen: how much of
// each gap the thread spent coming back after its byte was due (the timer's own latency and
// slack, or a busy core), and how much from then (or from the deadline, when it was back in
// time) to the write: what runs between a wake-up and a write, the spin past its deadline.
// Beside it, how late the wake-ups came after the time asked for, and how long the thread
// waited for a core.
std::string overTheFloorText(const bench::PacedRun &run)
{
    double excess = 0, lateWake = 0;
    int lateGaps = 0, seen = 0;
    std::vector<double> wakeLatencyUs;
    for (std::size_t i = 1; i < run.writes.size(); ++i) {
        const auto &w = run.writes[i];
        const std::int64_t due = run.writes[i - 1].nanoseconds + std::int64_t(kPauseMs * 1e6);
        excess += double(w.nanoseconds - due) / 1e6;
        if (w.woke == 0)
            continue;
        ++seen;
        if (w.woke > due) {
            lateWake += double(w.woke - due) / 1e6;
            ++lateGaps;
        }
        if (w.askedWake > 0)
            wakeLatencyUs.push_back(double(w.woke - w.askedWake) / 1e3);
    }
    if (seen == 0)
        return "";
    std::string text = format("%.1f ms over the floor: ", excess) + format("%.1f ms waking after the byte was due", lateWake)
        + " (" + std::to_string(lateGaps) + " gaps), " + format("%.1f ms from the wake or the deadline to the write", excess - lateWake);
    if (!wakeLatencyUs.empty()) {
        const auto l = bench::spread(wakeLatencyUs);
        text += format("; woke %.0f", l.min) + format(" / %.0f", l.median) + format(" / %.0f", l.p99)
            + format(" / %.0f us after the time asked (min / median / p99 / max)", l.max);
    }
    if (run.onCore >= 0)
        text += format("; on a core %.0f us a byte", double(run.onCore) / 1e3 / double(run.writes.size()));
    if (run.waitedForCore >= 0)
        text += format(", waited %.1f ms for one in all", double(run.waitedForCore) / 1e6);
    if (run.preempted >= 0)
        text += ", taken off one " + std::to_string(run.preempted) + " times";
    if (std::size_t(seen) + 1 < run.writes.size())
        text += ", " + std::to_string(run.writes.size() - 1 - std::size_t(seen)) + " writes without a wait seen";
    return text;
}

// One line per sender: first to last write over the floor, and the spread of its write gaps.
void comparedRow(const std::string &section, const Compared &c, std::size_t expected)
{
    const auto &writes = c.run.writes;
    if (writes.size() < 2) {
        row(section, c.name, "no figure: " + (c.run.failure.empty() ? std::string("fewer than two writes") : c.run.failure),
            c.limit > 0 ? limitText(c.limit) : "", c.limit > 0 ? "MISS" : "-");
        return;
    }
    std::vector<std::int64_t> stamps;
    long bytes = 0;
    bool single = true;
    for (const auto &w : writes) {
        stamps.push_back(w.nanoseconds);
        bytes += w.bytes;
        single = single && w.bytes == 1;
    }
    const double floorS = double(expected - 1) * kPauseMs / 1e3;
    const double ratio = double(stamps.back() - stamps.front()) / 1e9 / floorS;
    const auto gaps = gapsMs(stamps);
    const auto s = bench::spread(gaps);
    std::string value = format("%.4f x", ratio) + ", gaps " + spreadText(s) + lateGapsText(gaps);
    if (std::size_t(bytes) != expected || !single || writes.size() != expected)
        value += ", " + std::to_string(bytes) + " B in " + std::to_string(writes.size()) + " writes";
    if (!c.run.failure.empty())
        value += " (" + c.run.failure + ")";
    if (!c.run.note.empty())
        value += " (" + c.run.note + ")";
    if (c.limit > 0)
        row(section, c.name, value, limitText(c.limit) + ", min >= 10.000 ms",
            ratio <= c.limit && s.min >= kPauseMs && single && writes.size() == expected);
    else
        row(section, c.name, value);
}

void overTheFloorRow(const std::string &section, const Compared &c)
{
    const std::string text = overTheFloorText(c.run);
    if (!text.empty())
        row(section, c.name, text);
}

std::string buildFile(const std::string &directory)
{
    std::string bytes;
    for (int i = 0; i < kPacedBytes; ++i)
        bytes += char('!' + i % 90);
    const std::string path = directory + "/paced-1000.bin";
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()))
        return {};
    return path;
}

// The other senders, one after another, each on a line of its own; the terminal programs only
// where asked for.
std::vector<Compared> otherSenders(const bench::External &external, bool terminals)
{
    std::vector<Compared> compared;
    const auto plain = [&](const char *name, bench::PlainWriter kind) {
        PtyPair line;
        compared.push_back({name, bench::runPlainWriter(line.slavePath().toStdString(), kind, kPacedBytes)});
        line.waitForQuiet(100);
    };
    plain("plain C writer, relative 10 ms sleep", bench::PlainWriter::RelativeSleep);
    plain("plain C writer, absolute deadline, spin last 100 us", bench::PlainWriter::AbsoluteSpin);
    plain("the same under SCHED_FIFO", bench::PlainWriter::AbsoluteSpinFifo);
    if (!terminals)
        return compared;
    {
        PtyPair line;
        bench::PacedRun run;
        if (external.file.empty())
            run.failure = "no file to send";
        else if (QStandardPaths::findExecutable(QStringLiteral("cutecom")).isEmpty())
            run.failure = "cutecom is not installed";
        else
            run = bench::runCutecom(line.slavePath().toStdString(), external);
        compared.push_back({"cutecom 0.51, char delay 10 ms, send file", run});
    }
    {
        PtyPair line;
        bench::PacedRun run;
        if (external.file.empty())
            run.failure = "no file to send";
        else
            run = bench::runAsciiXfr(line.slavePath().toStdString(), external);
        compared.push_back({"ascii-xfr -s -n -c 10", run});
    }
    return compared;
}

// On a shared machine "quiet" means no load of ours; what the others ran meanwhile is shown.
std::string loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return "unknown";
    const QList<QByteArray> fields = file.readLine().split(' ');
    return fields.size() >= 3 ? (fields[0] + " / " + fields[1] + " / " + fields[2] + " (1 / 5 / 15 min)").toStdString()
                              : "unknown";
}

// Who sends, and what the system would let it have: a station runs the program as a normal
// user, who gets no real-time scheduling, so its figures are the ones that user sees.
struct Runner
{
    std::string sectionSuffix; // empty for root, else the user's name
    std::string description;
};

Runner runner()
{
    Runner r;
    const uid_t uid = ::geteuid();
    const passwd *entry = ::getpwuid(uid);
    const std::string name = entry ? entry->pw_name : "uid " + std::to_string(uid);
    if (uid != 0)
        r.sectionSuffix = ", as user " + name;
    // A second pass of the same user, with a service the first had not: its sections apart.
    if (const char *pass = std::getenv("KAVEL_BENCH_PASS"); pass && *pass)
        r.sectionSuffix += std::string(", ") + pass;
    rlimit limit{};
    ::getrlimit(RLIMIT_RTPRIO, &limit);
    const auto limitText = [](rlim_t value) {
        return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value);
    };
    const std::string status = bench::readText("/proc/self/status");
    const auto at = status.find("CapEff:");
    const unsigned long long caps =
        at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + std::strlen("CapEff:"), nullptr, 16);
    const bool sysNice = caps & (1ULL << CAP_SYS_NICE);
    r.description = name + " (uid " + std::to_string(uid) + "), RLIMIT_RTPRIO " + limitText(limit.rlim_cur) + " / "
        + limitText(limit.rlim_max) + ", CAP_SYS_NICE " + (sysNice ? "held" : "not held");
    return r;
}

// 1000 paced bytes through the program's sender, then the same from the other senders; all of
// it quiet and again with a spinning process on every core.
void pacingSideBySide(bool terminals)
{
    const Runner who = runner();
    const std::string &as = who.sectionSuffix;
    QTemporaryDir scratch;
    bench::External external{KAVEL_WRITESTAMP_LIBRARY, KAVEL_MODEMLINES_LIBRARY,
                             buildFile(scratch.path().toStdString()), scratch.path().toStdString()};
    std::vector<Compared> quiet, busy;
    bool realtimeQuiet = false, realtimeBusy = false;
    const std::string quietSection = "pacing 1000 x 1 B, quiet" + as;
    row(quietSection, "sent by", who.description);
    row(quietSection, "load average before, others' work", loadAverage());

    auto run = pacing(quietSection, singleBytes(kPacedBytes), false, Load::Quiet, &realtimeQuiet);
    quiet.push_back({std::string("KAVELwin Sender") + (realtimeQuiet ? " (real-time)" : " (not real-time)"),
                     std::move(run), kQuietLimit});
    for (auto &c : otherSenders(external, terminals))
        quiet.push_back(std::move(c));

    {
        bench::BusyLoad load;
        const int spinners = load.start();
        const std::string section = "pacing 1000 x 1 B, every core busy" + as;
        row(section, "busy loops, one a core", std::to_string(spinners));
        row(section, "load average before the spinners", loadAverage());
        run = pacing(section, singleBytes(kPacedBytes), false, Load::Busy, &realtimeBusy);
        busy.push_back({std::string("KAVELwin Sender") + (realtimeBusy ? " (real-time)" : " (not real-time)"),
                        std::move(run), realtimeBusy ? kQuietLimit : kBusyLimit});
        for (auto &c : otherSenders(external, terminals))
            busy.push_back(std::move(c));
    }

    for (const auto &c : quiet)
        comparedRow("side by side, quiet" + as, c, kPacedBytes);
    for (const auto &c : busy)
        comparedRow("side by side, every core busy" + as, c, kPacedBytes);
    for (const auto &c : quiet)
        overTheFloorRow("where the time over the floor goes, quiet" + as, c);
    for (const auto &c : busy)
        overTheFloorRow("where the time over the floor goes, every core busy" + as, c);
}

// What would bring a normal thread's sender closer to the deadline-and-spin writer: the
// program's sender as it is, woken 70 us later (so that it spins 50 us before each deadline,
// as long as the writer's sleep with its timer slack leaves it), and either with a scheduler
// slice of 0.1 ms, which a normal user may ask for; the writer beside it, with and without
// that slice. Each in turn, quiet and with every core busy.
void pacingWhy()
{
    constexpr std::int64_t kSlice = 100'000;
    constexpr std::int64_t kLater = 70'000;
    const Runner who = runner();
    const std::string &as = who.sectionSuffix;
    for (const Load load : {Load::Quiet, Load::Busy}) {
        bench::BusyLoad spinners;
        if (load == Load::Busy)
            spinners.start();
        const std::string section =
            std::string("why, 1000 x 1 B, ") + (load == Load::Quiet ? "quiet" : "every core busy") + as;
        std::vector<Compared> compared;
        const auto program = [&](std::int64_t later, bool shortSlice) {
            const bool granted = shortSlice && bench::requestSlice(kSlice);
            bool realtime = false;
            auto run = pacing(section, singleBytes(kPacedBytes), false, load, &realtime, later);
            if (shortSlice)
                bench::requestSlice(0);
            compared.push_back({std::string("KAVELwin Sender") + (realtime ? " (real-time)" : "")
                                    + (later ? ", woken 70 us later" : "")
                                    + (!shortSlice ? "" : granted ? ", 0.1 ms slice" : ", 0.1 ms slice refused"),
                                std::move(run)});
        };
        const auto writer = [&](bool shortSlice) {
            PtyPair line;
            compared.push_back({std::string("plain C writer, absolute deadline, spin last 100 us")
                                    + (shortSlice ? ", 0.1 ms slice" : ""),
                                bench::runPlainWriter(line.slavePath().toStdString(), bench::PlainWriter::AbsoluteSpin,
                                                      kPacedBytes, shortSlice ? kSlice : 0)});
        };
        program(0, false);
        writer(false);
        program(kLater, false);
        writer(true);
        program(kLater, true);
        for (const auto &c : compared)
            comparedRow(section, c, kPacedBytes);
        for (const auto &c : compared)
            overTheFloorRow(section + ", where the time over the floor goes", c);
    }
}

// The pseudo-terminal alone: a plain thread writes a byte, sleeps until 10.05 ms after that
// write, and writes the next. Whatever short gaps the far end sees here come from the
// kernel's delivery, not from any sender.
void ptyAlone()
{
    const std::string section = "pty alone, 500 x 1 B";
    constexpr int count = 500;
    constexpr std::int64_t period = 10'050'000;
    PtyPair far;
    std::vector<std::int64_t> writes;
    std::thread writer([&] {
        const int fd = ::open(far.slavePath().toLocal8Bit().constData(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        for (int i = 0; i < count && fd >= 0; ++i) {
            if (!writes.empty()) {
                const std::int64_t next = writes.back() + period;
                const timespec at{time_t(next / 1'000'000'000), long(next % 1'000'000'000)};
                while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
                }
            }
            ::syscall(SYS_write, fd, "p", 1);
            writes.push_back(bench::now());
        }
        if (fd >= 0)
            ::close(fd);
    });
    writer.join();
    far.waitForQuiet(100);
    const auto w = bench::spread(gapsMs(writes));
    row(section, "write gap min / median / p99 / max", spreadText(w));
    std::vector<std::int64_t> arrivals;
    for (const auto &a : far.received())
        arrivals.push_back(a.nanoseconds);
    const auto gaps = gapsMs(arrivals);
    const auto s = bench::spread(gaps);
    row(section, "far-end gap min / median / p99 / max", spreadText(s));
    const auto shortGaps = std::count_if(gaps.begin(), gaps.end(), [](double g) { return g < kPauseMs; });
    row(section, "far-end gaps under 10.0 ms", std::to_string(shortGaps) + " of " + std::to_string(gaps.size()));
    std::int64_t worst = 0;
    for (std::size_t i = 0; i < std::min(writes.size(), arrivals.size()); ++i)
        worst = std::max(worst, arrivals[i] - writes[i]);
    row(section, "delivery delay, worst", format("%.3f ms", double(worst) / 1e6));
}

// "S1" on a script of 1000 bytes in the current directory, from the click to the handler's end.
void upload()
{
    const std::string section = "upload S1, 1000 B";
    QTemporaryDir dir;
    const QString previous = QDir::currentPath();
    QDir::setCurrent(dir.path());
    QByteArray script;
    while (script.size() < 1000)
        script += "T1 KAVEL BENCH LINE\r\n";
    script.truncate(1000);
    {
        QFile file(QStringLiteral("KAVEL1.IMG"));
        if (!file.open(QIODevice::WriteOnly) || file.write(script) != script.size()) {
            row(section, "script file", "cannot be written", "", "MISS");
            return;
        }
    }

    Bench b;
    auto *button = b.form->findChild<QPushButton *>(QStringLiteral("Button66"));
    if (!button) {
        row(section, "button S1", "not found", "", "MISS");
        return;
    }
    // A message box would hold the bench forever; note what it said and close it.
    QString boxText;
    QTimer boxWatch;
    QObject::connect(&boxWatch, &QTimer::timeout, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            boxText = box->text();
            box->reject();
        }
    });
    boxWatch.start(200);

    const double readerBefore = b.far.readerCpuSeconds();
    const Usage before = processUsage();
    const std::int64_t start = bench::now();
    button->click();
    const std::int64_t end = bench::now();
    const Usage after = processUsage();
    const double readerCpu = b.far.readerCpuSeconds() - readerBefore;
    const auto writes = WriteStamps::writes();
    boxWatch.stop();
    b.far.waitForQuiet(100);

    if (!boxText.isEmpty())
        row(section, "message shown", boxText.toStdString(), "none", "MISS");
    const double wallS = double(end - start) / 1e9;
    const bool reached = farEndRows(section, b.far.received(), std::size_t(script.size()));
    writeRows(section, writes, std::size_t(script.size()), kQuietLimit);
    if (reached) {
        const QByteArray got = b.far.receivedBytes();
        row(section, "bytes as in the file", got == script ? "yes" : "no", "yes", got == script);
    }
    const double callFloorS = double(script.size()) * kPauseMs / 1e3;
    row(section, "click to handler's end",
        format("%.3f s", wallS) + format(" = %.4f x", wallS / callFloorS) + format(" floor %.2f s", callFloorS)
            + (wallS < 1.0 ? " (the upload did not run)" : ""),
        limitText(kQuietLimit), wallS >= callFloorS && wallS <= kQuietLimit * callFloorS);
    if (wallS >= 1.0)
        cpuRow(section, before, after, readerCpu, wallS);
    QDir::setCurrent(previous);
}

// 1000 bytes from a shell here through OpenSSH to the relay at a site of the bench's own on
// 127.0.0.1, stamped at the relay's writes to the site's line: the network may bunch the
// bytes, the relay may not.
void throughTheRelay()
{
    for (const Load load : {Load::Quiet, Load::Busy}) {
        const std::string section = std::string("through the relay over ssh, 1000 x 1 B, ")
            + (load == Load::Quiet ? "quiet" : "every core busy");
        if (const QString missing = SshSite::missingTools(); !missing.isEmpty()) {
            row(section, "OpenSSH", missing.toStdString(), "", "MISS");
            return;
        }
        SshSite site;
        if (!site.isValid()) {
            row(section, "a site of the bench's own", site.problem().section(u'\n', 0, 0).toStdString(), "", "MISS");
            return;
        }
        PtyPair far;
        const SshSite::SiteProgram program = site.siteProgram(far.slavePath());
        QTemporaryDir dir;
        QByteArray script;
        while (script.size() < kPacedBytes)
            script += "T1 KAVEL RELAY BENCH\r\n";
        script.truncate(kPacedBytes);
        QFile file(dir.filePath(QStringLiteral("relay.IMG")));
        QDir().mkpath(dir.filePath(QStringLiteral("runtime")));
        QFile::setPermissions(dir.filePath(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        if (!file.open(QIODevice::WriteOnly) || file.write(script) != script.size()) {
            row(section, "script file", "cannot be written", "", "MISS");
            return;
        }
        file.close();

        bench::BusyLoad spinners;
        if (load == Load::Busy)
            row(section, "busy loops, one a core", std::to_string(spinners.start()));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("runtime")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("KAVEL_SSH_COMMAND"), SshSite::sshCommand(site.clientConfig()));
        environment.remove(QStringLiteral("KAVEL_COM2"));
        QProcess shell;
        shell.setProcessEnvironment(environment);
        const std::int64_t start = bench::now();
        shell.start(ProgramRuns::executable(),
                    {QStringLiteral("--port"), QStringLiteral("ssh://%1%2").arg(SshSite::host(), far.slavePath()),
                     QStringLiteral("--remote-program"), program.path, QStringLiteral("--send-file"), file.fileName()});
        const bool ended = shell.waitForFinished(120000);
        const std::int64_t end = bench::now();
        spinners.stop();
        if (!ended) {
            shell.kill();
            shell.waitForFinished();
        }
        far.waitForQuiet(200);
        const bool clean = ended && shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0;
        row(section, "kavelwin --send-file, its end",
            clean ? std::string("exit 0")
                  : "exit " + std::to_string(shell.exitCode()) + ": "
                    + QString::fromLocal8Bit(shell.readAllStandardError()).trimmed().section(u'\n', 0, 0).toStdString(),
            "exit 0", clean);
        const bool reached = farEndRows(section, far.received(), std::size_t(script.size()));
        if (!writeRows(section, program.writes.read(), std::size_t(script.size()),
                       load == Load::Quiet ? kQuietLimit : kBusyLimit))
            row(section, "write calls to the port, of 1 B each", "none stamped at the relay", "all, 1 B each", "MISS");
        if (reached) {
            const QByteArray got = far.receivedBytes();
            row(section, "bytes as in the file", got == script ? "yes" : "no", "yes", got == script);
        }
        const double floorS = double(script.size()) * kPauseMs / 1e3;
        row(section, "start to the shell's end, connecting included", totalText(double(end - start) / 1e9, floorS));
    }
}

void idleWith(const std::string &section, const std::string &what, QWidget *focus, bool target)
{
    if (!focus) {
        row(section, "idle 2 s, focus on " + what, "control not found", "", "MISS");
        return;
    }
    focus->setFocus(Qt::OtherFocusReason);
    // Whatever the start and the focus change left to finish (one-shot timers) runs out first.
    runEventLoopFor(kIdleSettleMs);
    QWidget *has = QApplication::focusWidget();
    const Usage before = processUsage();
    runEventLoopFor(2000);
    const Usage after = processUsage();
    const double cpu = after.cpuSeconds - before.cpuSeconds;
    const std::string name = has ? has->objectName().toStdString() : std::string("nothing");
    // The loop's own 2 s timer wakes it once; anything beyond that is the program's.
    const long wakeups = after.wakeups - before.wakeups;
    const std::string value = format("%.4f s CPU, ", cpu) + std::to_string(wakeups) + " wakeups (focus: " + name + ")";
    if (target)
        row(section, "idle 2 s, focus on " + what, value, "0 CPU, no wakeups but the bench's own",
            cpu < 0.001 && wakeups <= 2 && has == focus);
    else
        row(section, "idle 2 s, focus on " + what, value);
}

void idle()
{
    Bench b;
    QWidget *atStart = QApplication::focusWidget();
    row("idle", "focus when the window opens",
        atStart ? atStart->objectName().toStdString() + " (" + atStart->metaObject()->className() + ")" : "nothing");
    idleWith("idle", "a button (QUIT)", b.form->findChild<QPushButton *>(QStringLiteral("Button20")), true);
    idleWith("idle", "the monitor (caret blinks)", b.form->findChild<QWidget *>(QStringLiteral("Memo1")), false);
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The relay's bench runs the built program, here and at the site.
    if (qEnvironmentVariableIsEmpty("KAVEL_BUILD_DIR"))
        qputenv("KAVEL_BUILD_DIR", KAVEL_BUILD_DIR);
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kavelwin"));
    installFontSubstitutes();

    QStringList wanted = application.arguments().mid(1);
    if (wanted.isEmpty())
        wanted = {"pty", "pacing", "pacing30", "inuse", "upload", "relay", "idle"};
    for (const QString &name : wanted) {
        if (name == u"pty")
            ptyAlone();
        else if (name == u"pacing")
            pacingSideBySide(true);
        else if (name == u"pacing-plain")
            pacingSideBySide(false);
        else if (name == u"pacing-why")
            pacingWhy();
        else if (name == u"pacing30")
            pacing("pacing 34 x 30 B", thirtyByteCommands(34), false, Load::Quiet);
        else if (name == u"inuse")
            pacing("pacing 1000 x 1 B, window in use", singleBytes(kPacedBytes), true, Load::Quiet);
        else if (name == u"upload")
            upload();
        else if (name == u"relay")
            throughTheRelay();
        else if (name == u"idle")
            idle();
        else {
            std::fprintf(stderr, "unknown bench: %s\n", qPrintable(name));
            return 2;
        }
    }
    return 0;
}
