// SPDX-License-Identifier: GPL-3.0-or-later
#include "PacedSenders.h"

#include "BenchRow.h"
#include "WriteStamps.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

namespace {

constexpr std::int64_t kPause = 10'000'000;   // ns between two writes
// Sleeping ends this much early and a busy loop covers the rest, so a wake-up up to 100 µs late
// does not delay the write.
constexpr std::int64_t kSpinLead = 100'000;   // ns spun before the deadline
constexpr int kFifoPriority = 2;              // as the program's sender asks for
// startCutecom also allows this long for the line to be opened.
constexpr std::int64_t kStartupWait = 60'000'000'000; // ns for its X server or window manager

// The deadline is absolute, so a sleep cut short by a signal restarts with the same value and does
// not drift. clock_nanosleep returns its error instead of setting errno, hence the direct
// comparison.
void sleepUntil(std::int64_t deadline)
{
    const timespec at{time_t(deadline / 1'000'000'000), long(deadline % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

} // namespace

// The timeout applies to the start and to the finish separately, so a call may take about twice
// timeoutMs, plus 2 s for the kill. Whatever was printed is returned even on failure; only ok,
// which may be null, tells a clean exit with code 0 from the rest.
QByteArray run(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment,
               int timeoutMs, bool *ok)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    const bool finished = process.waitForStarted(timeoutMs) && process.waitForFinished(timeoutMs);
    if (!finished) {
        process.kill();
        process.waitForFinished(2000);
    }
    if (ok)
        *ok = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return process.readAllStandardOutput();
}

// Asks politely first and kills after 3 s. A process that never started counts as not running, so
// this can be called after a failed start too.
void end(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

// Carries over only the time and size of each write; when a sleep was asked to end and when it did
// is known only to runPlainWriter.
std::vector<PacedRun::Write> readStampLog(const QString &path)
{
    std::vector<PacedRun::Write> writes;
    for (const WriteStamps::Write &w : WriteStamps::fromLog(path))
        writes.push_back({w.nanoseconds, long(w.bytes.size())});
    return writes;
}

long bytesIn(const std::vector<PacedRun::Write> &writes)
{
    long total = 0;
    for (const auto &w : writes)
        total += w.bytes;
    return total;
}

// Polls the log until it holds the expected bytes, has not grown for quietMs, or timeoutMs has
// passed. In the last two cases the result is short or empty, which the caller has to check.
std::vector<PacedRun::Write> waitForStamps(const QString &log, long bytes, int quietMs, int timeoutMs)
{
    const std::int64_t start = now();
    std::int64_t lastChange = start;
    // No total is negative, so the first pass counts as a change even with an empty log, and the
    // quiet period starts there.
    long seen = -1;
    std::vector<PacedRun::Write> writes;
    for (;;) {
        writes = readStampLog(log);
        const long total = bytesIn(writes);
        if (total >= bytes)
            return writes;
        if (total != seen) {
            seen = total;
            lastChange = now();
        }
        // Widened before multiplying: 120000 ms is 120,000,000,000 ns, which does not fit an int.
        if (now() - lastChange > std::int64_t(quietMs) * 1'000'000 || now() - start > std::int64_t(timeoutMs) * 1'000'000)
            return writes;
        QThread::msleep(200);
    }
}

// Looks for path among the link targets in the process's /proc fd directory. Names are compared
// exactly, so path must be the device's own name and not a link to it. A process that is gone has
// no entries and gives false.
bool holdsOpen(qint64 pid, const std::string &path)
{
    QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    // Without QDir::System the listing would leave out links to devices, which are the ones looked
    // for.
    for (const QFileInfo &entry : fds.entryInfoList(QDir::System | QDir::NoDotAndDotDot))
        if (entry.symLinkTarget().toStdString() == path)
            return true;
    return false;
}

// Reads the calling thread's own counters, so it must run on the thread being measured. They are
// running totals; runPlainWriter takes the difference of two readings.
ThreadWaits threadWaits()
{
    ThreadWaits waits;
    // "<time on a core> <time waiting for one> <time slices>", all of this thread.
    const std::string schedstat = readText("/proc/thread-self/schedstat");
    char *end = nullptr;
    const long long onCore = std::strtoll(schedstat.c_str(), &end, 10);
    // strtoll leaves end at the start of the text when it finds no number, as with an unreadable
    // file; the two figures then keep their initial values.
    if (end && end != schedstat.c_str()) {
        waits.onCore = onCore;
        waits.runDelay = std::strtoll(end, nullptr, 10);
    }
    rusage usage{};
    if (::getrusage(RUSAGE_THREAD, &usage) == 0)
        waits.preempted = usage.ru_nivcsw;
    return waits;
}

// Asks the kernel for a time slice of this length for the calling thread, under the normal policy.
// False means the kernel refused, and the caller may go on without it.
bool requestSlice(std::int64_t nanoseconds)
{
    // The kernel's struct sched_attr, which this C library does not declare and whose kernel
    // header clashes with it.
    struct
    {
        // The kernel reads these as raw bytes, so order and widths must stay as they are. The size
        // field tells it how much of the struct is filled in, 56 bytes here.
        std::uint32_t size;
        std::uint32_t sched_policy;
        std::uint64_t sched_flags;
        std::int32_t sched_nice;
        std::uint32_t sched_priority;
        std::uint64_t sched_runtime, sched_deadline, sched_period;
        std::uint32_t sched_util_min, sched_util_max;
    } attr{};
    attr.size = sizeof attr;
    attr.sched_policy = SCHED_OTHER;
    attr.sched_runtime = std::uint64_t(nanoseconds);
    return ::syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}

PacedRun runPlainWriter(const std::string &slavePath, PlainWriter kind, int count, std::int64_t slice)
{
    const int fd = ::open(slavePath.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        PacedRun result;
        result.failure = "cannot open the line";
        return result;
    }
    // The descriptor may be closed right after this call, because the other overload joins its
    // writer thread before returning.
    PacedRun result = runPlainWriter(fd, kind, count, slice);
    ::close(fd);
    return result;
}

// Writes count single bytes from a thread of its own and stamps each one. The descriptor stays the
// caller's and is not closed.
PacedRun runPlainWriter(int fd, PlainWriter kind, int count, std::int64_t slice)
{
    PacedRun result;
    result.writes.reserve(std::size_t(count));
    std::thread writer([&] {
        if (slice > 0)
            result.note = requestSlice(slice) ? format("%.1f ms slice granted", double(slice) / 1e6)
                                              : std::string("slice refused");
        // Set either way: a thread inherits the policy of the one that starts it.
        sched_param param{};
        if (kind == PlainWriter::AbsoluteSpinFifo) {
            param.sched_priority = kFifoPriority;
            const bool granted = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0;
            result.note = granted ? "SCHED_FIFO granted" : "SCHED_FIFO refused, ran as a normal thread";
        } else {
            ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &param);
        }
        // Read after the scheduling is set, so the set-up does not count towards the figures.
        const ThreadWaits before = threadWaits();
        std::int64_t last = 0;
        // The first byte goes out at once; its asked and woke times stay 0 because no sleep came
        // before it.
        for (int i = 0; i < count; ++i) {
            std::int64_t asked = 0, woke = 0;
            if (i > 0) {
                if (kind == PlainWriter::RelativeSleep) {
                    // The plain way: the pause starts only once the previous write is over, so any
                    // oversleep adds straight to the gap.
                    const timespec pause{0, long(kPause)};
                    asked = now() + kPause;
                    ::nanosleep(&pause, nullptr);
                    woke = now();
                } else {
                    // Counted from the previous write's stamp: with last at 5,000,000 ns the sleep
                    // ends at 14,900,000 and the spin at 15,000,000. A late write moves the later
                    // ones along instead of shortening the next gap.
                    const std::int64_t deadline = last + kPause;
                    asked = deadline - kSpinLead;
                    sleepUntil(asked);
                    woke = now();
                    while (now() < deadline) {
                    }
                }
            }
            // Cycles through the 90 characters from '!' (33) to 'z' (122), then starts again at i
            // = 90, so no control character or space reaches the line.
            const char byte = char('!' + i % 90);
            // Straight to the kernel: this writer is the reference, nothing of ours in between.
            const auto written = ::syscall(SYS_write, fd, &byte, 1);
            // Stamped once the call has returned. A failed write leaves no record but still moves
            // the schedule on, so writes can hold fewer than count entries.
            last = now();
            if (written == 1)
                result.writes.push_back({last, 1, asked, woke});
        }
        const ThreadWaits after = threadWaits();
        // A negative figure means it could not be read; a difference is taken only when both
        // readings are there.
        if (before.runDelay >= 0 && after.runDelay >= 0) {
            result.onCore = after.onCore - before.onCore;
            result.waitedForCore = after.runDelay - before.runDelay;
        }
        if (before.preempted >= 0 && after.preempted >= 0)
            result.preempted = after.preempted - before.preempted;
    });
    // The thread fills result by reference, so result must not be read or returned before this.
    writer.join();
    return result;
}

// Sends the file with ascii-xfr, with the stamp library preloaded, and reads the stamp log once
// the program has ended. Its -c 10 asks for the same 10 ms between characters as kPause.
PacedRun runAsciiXfr(const std::string &slavePath, const External &external)
{
    PacedRun result;
    const QString log = QString::fromStdString(external.workDir) + QStringLiteral("/ascii-xfr.stamps");
    // Stamps left by an earlier run would otherwise be read as this one's.
    QFile::remove(log);
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"), QString::fromStdString(external.stampLibrary));
    environment.insert(QStringLiteral("KAVEL_STAMP_DEVICE"), QString::fromStdString(slavePath));
    environment.insert(QStringLiteral("KAVEL_STAMP_LOG"), log);
    QProcess process;
    process.setProcessEnvironment(environment);
    // Its input on the line too: once the file is out it reads the line until it falls
    // silent, and on an input that is always at its end it would spin for ever.
    process.setStandardInputFile(QString::fromStdString(slavePath));
    process.setStandardOutputFile(QString::fromStdString(slavePath), QIODevice::Append);
    process.start(QStringLiteral("ascii-xfr"),
                  {QStringLiteral("-s"), QStringLiteral("-n"), QStringLiteral("-c"), QStringLiteral("10"),
                   QString::fromStdString(external.file)});
    if (!process.waitForStarted(10000)) {
        result.failure = "ascii-xfr did not start (package minicom)";
        return result;
    }
    if (!process.waitForFinished(120000)) {
        end(process);
        // The writes logged up to then are still returned along with the failure.
        result.failure = "ascii-xfr did not finish within 120 s";
    }
    result.writes = readStampLog(log);
    return result;
}

// The window manager is a client of the X server, so it goes first, while its display is still
// there.
XDisplay::~XDisplay()
{
    end(m_openbox);
    end(m_xvfb);
}

// Brings up a private X server and a window manager on it, and puts its DISPLAY into the caller's
// environment, which must then be used for every program meant for it. An empty string means
// success, otherwise it says what failed.
std::string XDisplay::start(QProcessEnvironment &environment)
{
    // With -displayfd the server picks a free display number itself and prints it to descriptor 1,
    // so it does not collide with displays already running.
    m_xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                          QStringLiteral("0"), QStringLiteral("1280x1024x24"),
                                          QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    // The number may arrive in pieces, so reading goes on until the newline; "99\n" then becomes
    // ":99".
    QByteArray number;
    for (const std::int64_t until = now() + kStartupWait;
         !number.endsWith('\n') && now() < until && m_xvfb.waitForStarted(1000);) {
        m_xvfb.waitForReadyRead(100);
        number += m_xvfb.readAllStandardOutput();
    }
    number = number.trimmed();
    if (number.isEmpty())
        return "its X server did not start";
    environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":") + QString::fromLatin1(number));

    m_openbox.setProcessEnvironment(environment);
    m_openbox.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    // Generous: with every core busy an X server and its window manager take their time.
    for (const std::int64_t until = now() + kStartupWait; now() < until;) {
        // A window manager sets this property on the root window once it runs, and xprop prints a
        // window id only then. Having started openbox is not enough, as windowactivate needs it
        // working.
        if (run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")},
                environment)
                .contains("window id"))
            return {};
        QThread::msleep(100);
    }
    return "no window manager on its X server";
}

// Gives the trimmed output, or nothing if the call failed or timed out. Callers that only click or
// type ignore the result.
QByteArray xdotool(const QStringList &arguments, const QProcessEnvironment &environment, int timeoutMs)
{
    bool ok = false;
    const QByteArray out = run(QStringLiteral("xdotool"), arguments, environment, timeoutMs, &ok);
    return ok ? out.trimmed() : QByteArray();
}

// Starts cutecom with a home directory of its own and returns once it holds the line open. On
// failure the process has already been ended and failure says why. An empty stampLog runs it
// without the stamp library.
Cutecom startCutecom(const std::string &slavePath, const External &external, const QProcessEnvironment &display,
                     const QString &stampLog)
{
    Cutecom result;
    const QString work = QString::fromStdString(external.workDir) + QStringLiteral("/cutecom");
    QDir().mkpath(work + QStringLiteral("/config/CuteCom"));
    // The directory also serves as XDG_RUNTIME_DIR, which must be accessible to its owner alone.
    QFile::setPermissions(work, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    {
        // A session on the line at the unit's rate.
        QFile settings(work + QStringLiteral("/config/CuteCom/CuteCom5.conf"));
        if (!settings.open(QIODevice::WriteOnly)) {
            result.failure = "cannot write its settings";
            return result;
        }
        // The file is a QSettings array with one session, hence the "1\" prefix and size=1. The
        // enclosing block closes it, and so flushes it, before cutecom starts and reads it.
        settings.write("[sessions]\n1\\BaudRate=9600\n1\\DataBits=8\n1\\Device=" + QByteArray(slavePath.c_str())
                       + "\n1\\FlowControl=0\n1\\OpenMode=3\n1\\Parity=0\n1\\StopBits=1\n1\\autoReconnect=false\n"
                         "1\\name=Default\n1\\showCtrlCharacters=false\n1\\showTimestamp=false\nsize=1\n");
    }

    QProcessEnvironment environment = display;
    environment.insert(QStringLiteral("HOME"), work);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), work + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), work);
    // An inherited value could choose a platform other than X11, and then xdotool would find no
    // window.
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    QString preload = QString::fromStdString(external.modemLinesLibrary);
    if (!stampLog.isEmpty()) {
        // LD_PRELOAD separates its entries by spaces, so neither library path may contain one.
        preload += QLatin1Char(' ') + QString::fromStdString(external.stampLibrary);
        environment.insert(QStringLiteral("KAVEL_STAMP_DEVICE"), QString::fromStdString(slavePath));
        environment.insert(QStringLiteral("KAVEL_STAMP_LOG"), stampLog);
    }
    environment.insert(QStringLiteral("LD_PRELOAD"), preload);

    result.process = std::make_unique<QProcess>();
    // The reference stays good when result is moved, since only the pointer moves and not the
    // process it owns.
    QProcess &cutecom = *result.process;
    cutecom.setProcessEnvironment(environment);
    cutecom.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    cutecom.setStandardOutputFile(QProcess::nullDevice());
    cutecom.start(QStringLiteral("cutecom"), {});
    const auto fail = [&](const char *why) {
        result.failure = why;
        end(cutecom);
        return std::move(result);
    };
    if (!cutecom.waitForStarted(10000))
        return fail("cutecom did not start");
    // The search prints one window id per line and the first is taken; a failed search gives an
    // empty string.
    result.window = QString::fromLatin1(xdotool({QStringLiteral("search"), QStringLiteral("--sync"),
                                                 QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                                 QStringLiteral("^CuteCom")},
                                                display, 60000)
                                            .split('\n')
                                            .value(0));
    if (result.window.isEmpty())
        return fail("its window did not appear");
    xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), result.window}, display);
    // Open, then the line is held open unless the program gave up on it.
    xdotool({QStringLiteral("key"), QStringLiteral("alt+o")}, display);
    bool open = false;
    for (const std::int64_t until = now() + kStartupWait; !open && now() < until;) {
        QThread::msleep(100);
        // Checked from outside through /proc, since a sent key press does not show whether the
        // line was opened.
        open = holdsOpen(cutecom.processId(), slavePath);
    }
    if (!open)
        return fail("it did not open the line");
    return result;
}

// Drives cutecom's window by mouse and keyboard to send the file with a 10 ms character delay,
// then takes the writes from the stamp log.
PacedRun runCutecom(const std::string &slavePath, const External &external)
{
    PacedRun result;
    result.note = "modem-line requests answered for the pty";
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Declared before cutecom, so it is destroyed after it on every return and the X server
    // outlives its client.
    XDisplay display;
    result.failure = display.start(environment);
    if (!result.failure.empty())
        return result;
    const QString log = QString::fromStdString(external.workDir) + QStringLiteral("/cutecom.stamps");
    QFile::remove(log);
    Cutecom cutecom = startCutecom(slavePath, external, environment, log);
    if (!cutecom.failure.empty()) {
        result.failure = cutecom.failure;
        return result;
    }
    const QString &w = cutecom.window;
    // The file's size is the number of bytes to wait for; once that many are logged the run is
    // over without a quiet period.
    const QByteArray size = QByteArray::number(QFileInfo(QString::fromStdString(external.file)).size());
    // At the window's own layout: the character delay box and "Send file...", on one row. The
    // character delay is not kept in the session, so it is typed into the window.
    xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), w, QStringLiteral("430"), QStringLiteral("243"),
             QStringLiteral("click"), QStringLiteral("1")},
            environment);
    // Selects what the box holds, so the typed 10 replaces it; Tab then moves the focus out of the
    // box.
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+a")}, environment);
    xdotool({QStringLiteral("type"), QStringLiteral("10")}, environment);
    xdotool({QStringLiteral("key"), QStringLiteral("Tab")}, environment);
    QThread::msleep(300);
    // Both clicks use fixed positions relative to the window, so they hit only while the window
    // keeps its initial size and layout.
    xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), w, QStringLiteral("520"), QStringLiteral("243"),
             QStringLiteral("click"), QStringLiteral("1")},
            environment);
    const QByteArray dialog = xdotool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                                       QStringLiteral("--name"), QStringLiteral("^Open$")},
                                      environment, 15000)
                                  .split('\n')
                                  .value(0);
    if (dialog.isEmpty()) {
        result.failure = "its file dialog did not open";
        end(*cutecom.process);
        return result;
    }
    // Key presses go to the active window, so the dialog must have the focus before the path is
    // typed.
    xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::fromLatin1(dialog)}, environment);
    xdotool({QStringLiteral("type"), QString::fromStdString(external.file)}, environment);
    xdotool({QStringLiteral("key"), QStringLiteral("Return")}, environment);

    // Gives up after 5 s without a new byte, counted from the first look at the log, or after 120
    // s in all. A partial send is returned as it is; only an empty one is a failure.
    result.writes = waitForStamps(log, size.toLong(), 5000, 120000);
    if (result.writes.empty())
        result.failure = "it sent nothing to the line";
    end(*cutecom.process);
    return result;
}

// Forks one spinning process per online core and returns how many are running, which is fewer than
// the cores if a fork fails.
int BusyLoad::start()
{
    // A second start replaces the load instead of adding to it.
    stop();
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 0; i < cores; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Goes down with the bench, whatever ends it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // A child inherits its parent's policy; a spinner under a real-time one would keep
            // normal threads off its core.
            const sched_param param{};
            ::sched_setscheduler(0, SCHED_OTHER, &param);
            // Volatile, so the compiler has to keep the loop's work. The child never leaves this
            // loop and so never returns into the bench's code.
            volatile unsigned long spin = 0;
            for (;;)
                spin = spin + 1;
        }
        if (pid > 0)
            m_pids.push_back(pid);
    }
    return int(m_pids.size());
}

void BusyLoad::stop()
{
    // All are killed before any is waited for, so they end together. The waits reap them, and on
    // return the load is really gone.
    for (const pid_t pid : m_pids)
        ::kill(pid, SIGKILL);
    for (const pid_t pid : m_pids)
        ::waitpid(pid, nullptr, 0);
    // Once reaped, a pid may be given to another process, so it must not be signalled again by a
    // later stop.
    m_pids.clear();
}

} // namespace bench
