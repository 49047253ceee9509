// SPDX-License-Identifier: GPL-3.0-or-later
// The window's work per byte, from outside: the real program on an X server of the bench's own
// (Xvfb and openbox, started and ended here), its line a pseudo-terminal, its CPU read from
// /proc/PID/stat (user and system time) and from the scheduler's account of its threads.
// - upload: 1000 bytes by a click on "S1", the same file by `kavelwin --send-file` into the same
//   window, and the SCHED_FIFO C writer on the same line, in turn, three rounds: the spread of
//   each one's first to last write over the floor, the window's CPU a byte, and the scheduling
//   each of the window's threads had at the last write of "S1";
// - monitor: the unit's replies at the line's 960 bytes a second, one byte a write, into the
//   window and into cutecom on the same display, in turn, three rounds: CPU % of a core.
// Each part runs quiet, then with a spinning process on every core. Run as a normal user, the
// sections say so, and KAVEL_BENCH_PASS names a pass of the same user apart (the service it had).
//
//   bench_window [upload] [monitor] [quiet] [busy] [LABEL=PROGRAM ...]
//   (no part or load named: all of them; no program: the one built beside the bench)

#include "BenchProcess.h"
#include "BenchRow.h"
#include "PacedSenders.h"

#include "PtyPair.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <unistd.h>

using bench::format;
using bench::row;

namespace {

constexpr int kBytes = 1000;
constexpr int kRounds = 3;
constexpr double kFloorSeconds = (kBytes - 1) * 0.010;
constexpr double kLineRate = 960.0; // bytes a second at 9600 baud, 8N1
constexpr int kMonitorSeconds = 10;
constexpr double kMaxCpuOverSendFile = 1.1;
constexpr double kMaxRatioOverFifo = 0.001;
// What the window still does once the last byte is out (the gauge's last frame, the end of the
// handler) is counted too.
constexpr int kSettleMs = 300;
constexpr int kWaitMs = 120000;

// Where the layout puts the notebook's "R&S" tab and its "S1", in the window's client area.
constexpr int kTabRsX = 248 + 361 * 9 / 16;
constexpr int kTabRsY = 256 + 10;
constexpr int kS1X = 248 + 5 + 280 + 16;
constexpr int kS1Y = 256 + 26 + 24 + 16;

// User and system time of a process, seconds.
double cpuOf(qint64 pid)
{
    const std::string stat = bench::readText("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    // After the name: state is field 3, utime and stime fields 14 and 15.
    std::vector<std::string> fields;
    std::string field;
    for (std::size_t i = close + 2; i <= stat.size(); ++i) {
        if (i == stat.size() || stat[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += stat[i];
        }
    }
    if (fields.size() < 13)
        return -1;
    const double ticks = double(::sysconf(_SC_CLK_TCK));
    return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// Time on a core of all the process's threads, seconds, by the scheduler's own account: finer
// than the clock ticks of /proc/PID/stat.
double onCoreOf(qint64 pid)
{
    double total = 0;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        total += std::strtod(bench::readText(tasks.filePath(task + QStringLiteral("/schedstat")).toStdString()).c_str(),
                             nullptr)
                 / 1e9;
    return total;
}

// Who the window runs as, for the sections' names: root's figures are the ones without a
// suffix; a second pass of the same user with a service the first had not says so apart.
std::string passSuffix()
{
    std::string suffix;
    const uid_t uid = ::geteuid();
    if (uid != 0) {
        const passwd *entry = ::getpwuid(uid);
        suffix = ", as user " + (entry ? std::string(entry->pw_name) : "uid " + std::to_string(uid));
    }
    if (const char *pass = std::getenv("KAVEL_BENCH_PASS"); pass && *pass)
        suffix += std::string(", ") + pass;
    return suffix;
}

// A thread's scheduling as the kernel holds it; any process may ask this of any other.
std::string schedulingOfThread(pid_t tid)
{
    const int policy = ::sched_getscheduler(tid);
    sched_param param{};
    if (policy < 0 || ::sched_getparam(tid, &param) != 0)
        return {};
    std::string text;
    switch (policy & ~SCHED_RESET_ON_FORK) {
    case SCHED_OTHER:
        text = "normal";
        break;
    case SCHED_BATCH:
        text = "SCHED_BATCH";
        break;
    case SCHED_IDLE:
        text = "SCHED_IDLE";
        break;
    case SCHED_FIFO:
        text = "SCHED_FIFO " + std::to_string(param.sched_priority);
        break;
    case SCHED_RR:
        text = "SCHED_RR " + std::to_string(param.sched_priority);
        break;
    default:
        text = "policy " + std::to_string(policy & ~SCHED_RESET_ON_FORK);
    }
    if (policy & SCHED_RESET_ON_FORK)
        text += " (reset on fork)";
    return text;
}

// What scheduling each thread of the process has, the main thread (the window's, which sends)
// first, the others counted by kind, named where they are not normal.
std::string schedulingOf(qint64 pid)
{
    std::string main = "gone";
    std::map<std::string, std::vector<std::string>> others;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const pid_t tid = pid_t(task.toLong());
        const std::string kind = schedulingOfThread(tid);
        if (kind.empty())
            continue;
        if (tid == pid) {
            main = kind;
            continue;
        }
        std::string name = bench::readText(tasks.filePath(task + QStringLiteral("/comm")).toStdString());
        while (!name.empty() && name.back() == '\n')
            name.pop_back();
        others[kind].push_back(name);
    }
    std::string text = "main thread " + main;
    for (const auto &[kind, names] : others) {
        text += ", " + std::to_string(names.size()) + " other thread" + (names.size() == 1 ? "" : "s") + " " + kind;
        if (kind == "normal")
            continue;
        text += " (";
        for (std::size_t i = 0; i < names.size(); ++i)
            text += (i ? ", " : "") + names[i];
        text += ")";
    }
    if (others.empty())
        text += ", no other thread";
    return text;
}

double ratioOf(const std::vector<bench::PacedRun::Write> &writes)
{
    if (writes.size() < 2)
        return 0;
    return double(writes.back().nanoseconds - writes.front().nanoseconds) / 1e9 / kFloorSeconds;
}

std::string spreadText(const std::vector<double> &values, const char *pattern)
{
    const bench::Spread s = bench::spread(values);
    return format(pattern, s.min) + " / " + format(pattern, s.median) + " / " + format(pattern, s.max);
}

// One text where every round saw the same, else each round's.
std::string sameOrEach(const std::vector<std::string> &rounds)
{
    if (rounds.empty())
        return "not read: no upload came out";
    if (std::all_of(rounds.begin(), rounds.end(), [&](const std::string &r) { return r == rounds.front(); }))
        return rounds.front() + (rounds.size() > 1 ? " (every round)" : "");
    std::string text;
    for (std::size_t i = 0; i < rounds.size(); ++i)
        text += (i ? "; " : "") + std::string("round ") + std::to_string(i + 1) + ": " + rounds[i];
    return text;
}

// The real program, its window shown, on a line of its own.
class Window
{
public:
    Window(const bench::Program &program, const QProcessEnvironment &display, const QString &work, const PtyPair &line)
        : m_program(QString::fromStdString(program.path))
        , m_environment(display)
        , m_work(work)
        , m_stamps(work + QStringLiteral("/writes.stamps"))
    {
        m_environment.insert(QStringLiteral("HOME"), work);
        m_environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), work + QStringLiteral("/runtime"));
        m_environment.insert(QStringLiteral("KAVEL_COM2"), line.slavePath());
        m_environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(KAVEL_WRITESTAMP_LIBRARY));
        m_environment.insert(QStringLiteral("KAVEL_STAMP_DEVICE"), line.slavePath());
        m_environment.insert(QStringLiteral("KAVEL_STAMP_LOG"), m_stamps);
        m_environment.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
        m_environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        m_environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        QDir().mkpath(work + QStringLiteral("/runtime"));
        QFile::setPermissions(work + QStringLiteral("/runtime"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // Sound has nowhere to go here; ALSA's null device keeps the end sound a real call.
        QFile asound(work + QStringLiteral("/.asoundrc"));
        if (asound.open(QIODevice::WriteOnly))
            asound.write("pcm.!default { type null }\n");
    }
    ~Window() { bench::end(m_process); }

    std::string start()
    {
        m_process.setProcessEnvironment(m_environment);
        m_process.setWorkingDirectory(m_work);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(m_work + QStringLiteral("/kavelwin.stderr"));
        m_process.start(m_program, {});
        if (!m_process.waitForStarted(10000))
            return "the program did not start";
        m_window = QString::fromLatin1(bench::xdotool({QStringLiteral("search"), QStringLiteral("--sync"),
                                                       QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                                       QString::number(m_process.processId())},
                                                      m_environment, 60000)
                                           .split('\n')
                                           .value(0));
        if (m_window.isEmpty())
            return "its window did not appear";
        // Settled: shown and drawn, its port open.
        QThread::msleep(1000);
        return {};
    }

    qint64 pid() const { return m_process.processId(); }
    double cpu() const { return cpuOf(pid()); }
    double onCore() const { return onCoreOf(pid()); }
    const QProcessEnvironment &environment() const { return m_environment; }
    const QString &program() const { return m_program; }

    void click(int x, int y) const
    {
        bench::xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), m_window, QString::number(x),
                        QString::number(y), QStringLiteral("click"), QStringLiteral("1")},
                       m_environment);
    }

    // The writes to the line from the count-th on, once `bytes` more have come or none for a
    // while; seen tells how many of them there were when the first of them was seen.
    std::vector<bench::PacedRun::Write> writesAfter(std::size_t count, long bytes,
                                                    const std::function<void(std::size_t)> &seen = {}) const
    {
        bool first = true;
        for (const std::int64_t until = bench::now() + std::int64_t(kWaitMs) * 1'000'000; bench::now() < until;
             QThread::msleep(10)) {
            std::vector<bench::PacedRun::Write> writes = bench::readStampLog(m_stamps);
            if (writes.size() <= count)
                continue;
            writes.erase(writes.begin(), writes.begin() + std::ptrdiff_t(count));
            if (first && seen)
                seen(writes.size());
            first = false;
            if (bench::bytesIn(writes) >= bytes)
                return writes;
        }
        return {};
    }
    std::size_t writesSoFar() const { return bench::readStampLog(m_stamps).size(); }

private:
    QString m_program;
    QProcessEnvironment m_environment;
    QString m_work;
    QString m_stamps;
    QProcess m_process;
    QString m_window;
};

struct UploadFigures
{
    std::vector<double> ratio;
    std::vector<double> cpuPerByte; // µs, user and system time
    std::vector<double> onCorePerByte; // µs, the scheduler's account
    std::vector<double> whileSendingPerByte; // µs on a core from the first write seen to the last
    std::vector<std::string> scheduling; // of the window's threads just after the last write
};

// Runs `start` and measures the window over the upload it starts.
void measureUpload(const Window &window, UploadFigures &figures, const std::function<void()> &start,
                   const std::function<void()> &finish = {})
{
    const std::size_t before = window.writesSoFar();
    const double cpuBefore = window.cpu();
    const double onCoreBefore = window.onCore();
    double onCoreAtFirst = 0;
    std::size_t writesAtFirst = 0;
    start();
    const std::vector<bench::PacedRun::Write> writes = window.writesAfter(before, kBytes, [&](std::size_t seen) {
        onCoreAtFirst = window.onCore();
        writesAtFirst = seen;
    });
    const double onCoreAtLast = window.onCore();
    // Read while the sender may still hold what it was given for the upload.
    if (!writes.empty())
        figures.scheduling.push_back(schedulingOf(window.pid()));
    if (finish)
        finish();
    QThread::msleep(kSettleMs);
    if (writes.size() != std::size_t(kBytes))
        return;
    figures.ratio.push_back(ratioOf(writes));
    figures.cpuPerByte.push_back((window.cpu() - cpuBefore) * 1e6 / kBytes);
    figures.onCorePerByte.push_back((window.onCore() - onCoreBefore) * 1e6 / kBytes);
    if (writesAtFirst < writes.size())
        figures.whileSendingPerByte.push_back((onCoreAtLast - onCoreAtFirst) * 1e6 / double(writes.size() - writesAtFirst));
}

void upload(const bench::Program &program, const std::string &load, const QProcessEnvironment &display,
            const QString &work)
{
    const std::string section = "window upload, 1000 B, " + program.label + ", " + load + passSuffix();
    PtyPair line;
    QDir().mkpath(work);
    QFile script(work + QStringLiteral("/KAVEL1.IMG"));
    if (!script.open(QIODevice::WriteOnly)) {
        row(section, "script", "cannot be written", "", "MISS");
        return;
    }
    for (int i = 0; i < kBytes; ++i)
        script.putChar(char('!' + i % 90));
    script.close();

    // The C writer's descriptor, taken before the window holds the line exclusively, which
    // keeps everyone but root from opening it while the window runs.
    const int writerLine = ::open(line.slavePath().toLocal8Bit().constData(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    const auto closeWriterLine = qScopeGuard([writerLine] {
        if (writerLine >= 0)
            ::close(writerLine);
    });
    Window window(program, display, work, line);
    if (const std::string failure = window.start(); !failure.empty()) {
        row(section, "the program", failure, "", "MISS");
        return;
    }
    window.click(kTabRsX, kTabRsY);
    QThread::msleep(300);

    UploadFigures s1, sendFile;
    std::vector<double> fifo;
    std::string fifoNote;
    bool fifoGranted = false;
    for (int round = 0; round < kRounds; ++round) {
        // S1, from the click until a little after its last byte.
        measureUpload(window, s1, [&] { window.click(kS1X, kS1Y); });

        // The reference on the same line, while the window's four seconds of a full gauge run out.
        if (writerLine < 0) {
            fifoNote = "cannot open the line";
        } else {
            const bench::PacedRun run = bench::runPlainWriter(writerLine, bench::PlainWriter::AbsoluteSpinFifo, kBytes);
            if (run.failure.empty() && run.writes.size() == std::size_t(kBytes))
                fifo.push_back(ratioOf(run.writes));
            fifoGranted = run.note == "SCHED_FIFO granted";
            fifoNote = run.note;
        }

        // The same file from a shell, into the running window.
        QProcess shell;
        shell.setProcessEnvironment(window.environment());
        shell.setWorkingDirectory(work);
        shell.setStandardOutputFile(QProcess::nullDevice());
        shell.setStandardErrorFile(QProcess::nullDevice());
        measureUpload(
            window, sendFile,
            [&] { shell.start(window.program(), {QStringLiteral("--send-file"), work + QStringLiteral("/KAVEL1.IMG")}); },
            [&] {
                if (!shell.waitForFinished(kWaitMs))
                    bench::end(shell);
            });
    }
    line.clearReceived();

    const auto rounds = [](const UploadFigures &f) { return std::to_string(f.ratio.size()) + " of " + std::to_string(kRounds); };
    row(section, "rounds with every byte out: S1 / --send-file / C writer",
        rounds(s1) + " / " + rounds(sendFile) + " / " + std::to_string(fifo.size()) + " of " + std::to_string(kRounds));
    row(section, "S1, the window's threads at its last write", sameOrEach(s1.scheduling));
    row(section, "S1, first to last write over the floor (min / median / max)", spreadText(s1.ratio, "%.4f"));
    row(section, "--send-file into the window, the same", spreadText(sendFile.ratio, "%.4f"));
    row(section, "C, deadline and spin, SCHED_FIFO, the same (" + fifoNote + ")", spreadText(fifo, "%.4f"));
    if (!s1.ratio.empty() && !fifo.empty()) {
        const double over = bench::spread(s1.ratio).median - bench::spread(fifo).median;
        // The target is set against a real-time writer; a normal thread's figure is only shown.
        if (fifoGranted)
            row(section, "S1 over the C writer, medians", format("%+.4f", over), format("<= %.3f", kMaxRatioOverFifo),
                over <= kMaxRatioOverFifo);
        else
            row(section, "S1 over the C writer (not real-time: no target), medians", format("%+.4f", over));
    }
    row(section, "window CPU a byte, S1 (min / median / max)", spreadText(s1.cpuPerByte, "%.0f") + " us");
    row(section, "window CPU a byte, --send-file", spreadText(sendFile.cpuPerByte, "%.0f") + " us");
    row(section, "window on a core a byte (schedstat), S1", spreadText(s1.onCorePerByte, "%.1f") + " us");
    row(section, "window on a core a byte (schedstat), --send-file", spreadText(sendFile.onCorePerByte, "%.1f") + " us");
    row(section, "the same from the first write to the last, S1", spreadText(s1.whileSendingPerByte, "%.1f") + " us");
    row(section, "the same from the first write to the last, --send-file",
        spreadText(sendFile.whileSendingPerByte, "%.1f") + " us");
    if (!s1.cpuPerByte.empty() && !sendFile.cpuPerByte.empty()) {
        const double times = bench::spread(s1.cpuPerByte).median / bench::spread(sendFile.cpuPerByte).median;
        row(section, "S1 / --send-file, medians", format("%.2f x", times), format("<= %.1f x", kMaxCpuOverSendFile),
            times <= kMaxCpuOverSendFile);
        const double onCoreTimes =
            bench::spread(s1.onCorePerByte).median / bench::spread(sendFile.onCorePerByte).median;
        row(section, "S1 / --send-file on a core, medians", format("%.2f x", onCoreTimes),
            format("<= %.1f x", kMaxCpuOverSendFile), onCoreTimes <= kMaxCpuOverSendFile);
    }
}

// The unit's replies at the line's pace, one byte a write, into the far end of a line.
void feed(const PtyPair &line, int seconds)
{
    static const QByteArray reply = "reply 0123456789 ok\r\n";
    const std::int64_t start = bench::now();
    const auto count = std::int64_t(seconds * kLineRate);
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t due = start + std::int64_t(double(i) * 1e9 / kLineRate);
        while (bench::now() < due) {
            const std::int64_t left = due - bench::now();
            if (left > 0)
                ::usleep(useconds_t(std::max<std::int64_t>(1, left / 1000)));
        }
        const char byte = reply.at(qsizetype(i % reply.size()));
        if (::write(line.masterFd(), &byte, 1) != 1)
            return;
    }
}

void monitor(const bench::Program &program, const std::string &load, const QProcessEnvironment &display,
             const QString &work)
{
    const std::string section = "window monitor, 960 B/s byte by byte, " + program.label + ", " + load + passSuffix();
    PtyPair ours;
    PtyPair theirs;
    Window window(program, display, work + QStringLiteral("/window"), ours);
    if (const std::string failure = window.start(); !failure.empty()) {
        row(section, "the program", failure, "", "MISS");
        return;
    }
    const bench::External external{KAVEL_WRITESTAMP_LIBRARY, KAVEL_MODEMLINES_LIBRARY, {}, work.toStdString()};
    bench::Cutecom cutecom;
    const bool haveCutecom = !QStandardPaths::findExecutable(QStringLiteral("cutecom")).isEmpty();
    if (haveCutecom)
        cutecom = bench::startCutecom(theirs.slavePath().toStdString(), external, display, {});

    // User and system time, and the scheduler's finer account of time on a core.
    std::vector<double> share, theirShare, onCore, theirOnCore;
    const auto measure = [](qint64 pid, const PtyPair &line, std::vector<double> &cpu, std::vector<double> &core) {
        const double before = cpuOf(pid);
        const double coreBefore = onCoreOf(pid);
        const std::int64_t start = bench::now();
        feed(line, kMonitorSeconds);
        // Its last frame drawn.
        QThread::msleep(100);
        const double seconds = double(bench::now() - start) / 1e9;
        cpu.push_back(100.0 * (cpuOf(pid) - before) / seconds);
        core.push_back(100.0 * (onCoreOf(pid) - coreBefore) / seconds);
    };
    for (int round = 0; round < kRounds; ++round) {
        measure(window.pid(), ours, share, onCore);
        if (cutecom.failure.empty() && cutecom.process)
            measure(cutecom.process->processId(), theirs, theirShare, theirOnCore);
    }
    row(section, program.label + ", CPU (min / median / max)", spreadText(share, "%.2f") + " % of a core");
    row(section, program.label + ", on a core (schedstat)", spreadText(onCore, "%.2f") + " % of a core");
    if (!haveCutecom) {
        row(section, "cutecom", "not installed (Debian package cutecom): no figure");
    } else if (!cutecom.failure.empty()) {
        row(section, "cutecom", cutecom.failure, "", "MISS");
    } else {
        row(section, "cutecom on the same stream, CPU", spreadText(theirShare, "%.2f") + " % of a core");
        row(section, "cutecom on a core (schedstat)", spreadText(theirOnCore, "%.2f") + " % of a core");
        const double ourMedian = bench::spread(share).median;
        const double theirMedian = bench::spread(theirShare).median;
        row(section, "KAVELwin / cutecom, medians", format("%.2f", ourMedian / theirMedian), "< 1",
            ourMedian < theirMedian);
        const double coreTimes = bench::spread(onCore).median / bench::spread(theirOnCore).median;
        row(section, "KAVELwin / cutecom on a core, medians", format("%.2f", coreTimes), "< 1", coreTimes < 1);
        bench::end(*cutecom.process);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList chosen;
    std::vector<bench::Program> programs;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]).find('/') == std::string::npos)
            chosen.append(QString::fromLocal8Bit(argv[i]));
        else
            programs.push_back(bench::programsFrom(i + 1, argv, i).front());
    }
    if (programs.empty())
        programs.push_back({"kavelwin", KAVEL_PROGRAM});
    const auto wanted = [&](const char *key, const QStringList &group) {
        bool any = false;
        for (const QString &k : group)
            any = any || chosen.contains(k);
        return !any || chosen.contains(QLatin1String(key));
    };
    const QStringList parts{QStringLiteral("upload"), QStringLiteral("monitor")};
    const QStringList loads{QStringLiteral("quiet"), QStringLiteral("busy")};

    QTemporaryDir work;
    QProcessEnvironment display = QProcessEnvironment::systemEnvironment();
    bench::XDisplay x;
    if (const std::string failure = x.start(display); !failure.empty()) {
        row("window" + passSuffix(), "X server", failure, "", "MISS");
        return 0;
    }
    int pass = 0;
    for (const char *load : {"quiet", "busy"}) {
        if (!wanted(load, loads))
            continue;
        bench::BusyLoad busy;
        std::string label = load;
        if (std::string(load) == "busy")
            label = "every core busy (" + std::to_string(busy.start()) + " spinners)";
        for (const bench::Program &program : programs) {
            const QString dir = work.path() + QStringLiteral("/") + QString::number(pass++);
            if (wanted("upload", parts))
                upload(program, label, display, dir + QStringLiteral("/upload"));
            if (wanted("monitor", parts))
                monitor(program, label, display, dir + QStringLiteral("/monitor"));
        }
    }
    return 0;
}
