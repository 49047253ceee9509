// Pacing, upload and idle figures of the real window, run in this process under the offscreen
// platform against a pseudo-terminal whose far end stamps every byte as it arrives.
//
//   bench_sender [pty] [pacing] [pacing30] [busy] [upload] [idle]     (no argument: all of them)

#include "BenchRow.h"
#include "FarEnd.h"

#include "Comm.h"
#include "CommandBuffer.h"
#include "Fonts.h"
#include "Kavelwin.h"
#include "Sender.h"
#include "Sleeper.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

using bench::format;
using bench::row;

namespace {
// Every write() on the port's descriptor, stamped as it returns: the bytes entering the line,
// before the pseudo-terminal's own delivery adds its jitter.
std::atomic<int> g_portFd{-1};
std::vector<std::int64_t> g_writes;
} // namespace

// Stands in for the C library's write() in this process (exported to the shared libraries by
// the link options), so the serial driver's writes are seen without touching the program.
extern "C" ssize_t write(int fd, const void *buffer, size_t count)
{
    const auto written = ssize_t(::syscall(SYS_write, fd, buffer, count));
    if (written > 0 && fd == g_portFd.load(std::memory_order_relaxed))
        for (ssize_t i = 0; i < written; ++i)
            g_writes.push_back(FarEnd::now());
    return written;
}

namespace {

constexpr double kPauseMs = 10.0;
// The whole run may exceed the floor by one percent.
constexpr double kTotalLimit = 1.01;
// Sending may use at most this share of one core.
constexpr double kCpuLimit = 0.01;
constexpr int kIdleSettleMs = 2000;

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

// The real window on a fresh line, as the program builds it at start.
struct Bench
{
    FarEnd far;
    std::unique_ptr<TForm1> form;
    // The sender on its own line, beside a window whose COM2 is elsewhere.
    std::unique_ptr<TComm> comm;
    std::unique_ptr<TSleeper> sleeper;
    std::unique_ptr<Sender> sender;

    // The descriptor the program opened on the line's slave, if it did.
    int portDescriptor() const
    {
        int found = -1;
        if (DIR *dir = ::opendir("/proc/self/fd")) {
            while (dirent *entry = ::readdir(dir)) {
                const int fd = std::atoi(entry->d_name);
                char target[256] = {};
                const std::string link = std::string("/proc/self/fd/") + entry->d_name;
                const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
                if (n > 0 && far.slavePath() == target && fd != far.slaveKeepAliveFd())
                    found = fd;
            }
            ::closedir(dir);
        }
        return found;
    }

    explicit Bench(bool windowOnTheLine = true)
    {
        ::setenv("KAVEL_COM2", windowOnTheLine ? far.slavePath().c_str() : "/nonexistent", 1);
        TForm1::Platform platform;
        platform.instanceKey = QStringLiteral("bench-%1").arg(QCoreApplication::applicationPid());
        form = std::make_unique<TForm1>(std::move(platform));
        form->show();
        form->activateWindow();
        if (!windowOnTheLine) {
            ::setenv("KAVEL_COM2", far.slavePath().c_str(), 1);
            comm = std::make_unique<TComm>(nullptr);
            comm->setPort(TComm::TPort::tptTwo);
            comm->Loaded();
            sleeper = std::make_unique<TSleeper>();
            sender = std::make_unique<Sender>(comm.get(), sleeper.get());
        }
        runEventLoopFor(300);
        far.clear();
        g_writes.clear();
        g_writes.reserve(4096);
        g_portFd = portDescriptor();
    }
    ~Bench()
    {
        g_portFd = -1;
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

// What the far end saw of `expected` bytes, against the floor of (expected - 1) pauses.
// Returns false when nothing reached the line.
// With held false the total is only shown: a window kept busy may stretch it, never a gap.
bool farEndRows(const std::string &section, const std::vector<FarEnd::Arrival> &arrivals, std::size_t expected,
                bool held = true)
{
    const bool complete = arrivals.size() == expected;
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
    const double totalS = double(stamps.back() - stamps.front()) / 1e9;
    const std::string total =
        format("%.3f s", totalS) + format(" = %.4f x", totalS / floorS) + format(" floor %.2f s", floorS);
    if (held)
        row(section, "total, first to last byte", total, "<= 1.01 x", complete && totalS <= kTotalLimit * floorS);
    else
        row(section, "total, first to last byte", total);

    const auto gaps = gapsMs(stamps);
    const auto s = bench::spread(gaps);
    row(section, "gap min / median / p99 / max", spreadText(s), "min >= 10.0 ms", s.min >= kPauseMs);
    const auto shortGaps = std::count_if(gaps.begin(), gaps.end(), [](double g) { return g < kPauseMs; });
    row(section, "gaps under 10.0 ms", std::to_string(shortGaps) + " of " + std::to_string(gaps.size()), "0",
        shortGaps == 0);
    return true;
}

// The same figures for the write() calls on the port, which the pseudo-terminal's delivery
// does not blur. Returns false when the program wrote nothing to the port.
bool writeRows(const std::string &section, std::size_t expected, bool held = true)
{
    const std::vector<std::int64_t> stamps = g_writes;
    if (stamps.empty())
        return false;
    row(section, "bytes written to the port (write calls)", std::to_string(stamps.size()) + " of " + std::to_string(expected),
        "all", stamps.size() == expected);
    const double floorS = double(expected - 1) * kPauseMs / 1e3;
    const double totalS = double(stamps.back() - stamps.front()) / 1e9;
    const std::string total =
        format("%.3f s", totalS) + format(" = %.4f x", totalS / floorS) + format(" floor %.2f s", floorS);
    if (held)
        row(section, "total, first to last write", total, "<= 1.01 x", totalS <= kTotalLimit * floorS);
    else
        row(section, "total, first to last write", total);
    const auto gaps = gapsMs(stamps);
    const auto s = bench::spread(gaps);
    row(section, "write gap min / median / p99 / max", spreadText(s), "min >= 10.0 ms", s.min >= kPauseMs);
    return true;
}

void cpuRow(const std::string &section, const Usage &before, const Usage &after, double readerCpu, double wallS,
            bool held = true)
{
    const double cpu = std::max(0.0, after.cpuSeconds - before.cpuSeconds - readerCpu);
    const std::string value = format("%.3f s", cpu) + format(" = %.2f %% of a core", 100.0 * cpu / wallS);
    if (held)
        row(section, "CPU while sending (reader thread excluded)", value, "< 1 %", cpu < kCpuLimit * wallS);
    else
        row(section, "CPU while sending and used (reader excluded)", value);
}

// Sends the commands one after another through the sender, as Poslji1 does.
void pacing(const std::string &section, const std::vector<QByteArray> &commands, bool windowInUse)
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
            b.far.send("ok\r\n", 4);
    });
    if (windowInUse)
        user.start(100);

    std::vector<std::int64_t> returns;
    const double readerBefore = b.far.readerCpuSeconds();
    const Usage before = processUsage();
    const std::int64_t start = FarEnd::now();
    for (const QByteArray &command : commands) {
        b.sender->send(CommandBuffer(command), false);
        returns.push_back(FarEnd::now());
    }
    const std::int64_t end = FarEnd::now();
    const Usage after = processUsage();
    const double readerCpu = b.far.readerCpuSeconds() - readerBefore;
    user.stop();
    runEventLoopFor(100);

    const double wallS = double(end - start) / 1e9;
    const double callFloorS = double(expected) * kPauseMs / 1e3;
    const bool reached = farEndRows(section, b.far.arrivals(), expected, !windowInUse);
    const bool written = writeRows(section, expected, !windowInUse);
    const std::string calls =
        format("%.3f s", wallS) + format(" = %.4f x", wallS / callFloorS) + format(" floor %.2f s", callFloorS);
    if (windowInUse)
        row(section, "Poslji1 calls, start to last return", calls);
    else
        row(section, "Poslji1 calls, start to last return", calls, "<= 1.01 x", wallS <= kTotalLimit * callFloorS);
    if (!reached && !written && commands.size() > 1 && commands.front().size() == 1) {
        // Without a line, the sender's own rhythm is all there is to see.
        const auto s = bench::spread(gapsMs(returns));
        row(section, "gap between Poslji1 returns (sender side)", spreadText(s), "min >= 10.0 ms", s.min >= kPauseMs);
    }
    cpuRow(section, before, after, readerCpu, wallS, !windowInUse);
    if (windowInUse) {
        auto *monitor = b.form->findChild<QWidget *>(QStringLiteral("Memo1"));
        const QString memo = monitor ? monitor->property("plainText").toString() : QString();
        row(section, "replies shown in the monitor meanwhile", std::to_string(memo.count(QStringLiteral("ok"))));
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
    FarEnd far;
    std::vector<std::int64_t> writes;
    std::thread writer([&] {
        const int fd = ::open(far.slavePath().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        for (int i = 0; i < count && fd >= 0; ++i) {
            if (!writes.empty()) {
                const std::int64_t next = writes.back() + period;
                const timespec at{time_t(next / 1'000'000'000), long(next % 1'000'000'000)};
                while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
                }
            }
            ::syscall(SYS_write, fd, "p", 1);
            writes.push_back(FarEnd::now());
        }
        if (fd >= 0)
            ::close(fd);
    });
    writer.join();
    runEventLoopFor(100);
    const auto w = bench::spread(gapsMs(writes));
    row(section, "write gap min / median / p99 / max", spreadText(w));
    std::vector<std::int64_t> arrivals;
    for (const auto &a : far.arrivals())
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
    const std::int64_t start = FarEnd::now();
    button->click();
    const std::int64_t end = FarEnd::now();
    const Usage after = processUsage();
    const double readerCpu = b.far.readerCpuSeconds() - readerBefore;
    boxWatch.stop();
    runEventLoopFor(100);

    if (!boxText.isEmpty())
        row(section, "message shown", boxText.toStdString(), "none", "MISS");
    const double wallS = double(end - start) / 1e9;
    const auto arrivals = b.far.arrivals();
    const bool reached = farEndRows(section, arrivals, std::size_t(script.size()));
    writeRows(section, std::size_t(script.size()));
    if (reached) {
        QByteArray got;
        for (const auto &a : arrivals)
            got.append(char(a.value));
        row(section, "bytes as in the file", got == script ? "yes" : "no", "yes", got == script);
    }
    const double callFloorS = double(script.size()) * kPauseMs / 1e3;
    row(section, "click to handler's end",
        format("%.3f s", wallS) + format(" = %.4f x", wallS / callFloorS) + format(" floor %.2f s", callFloorS)
            + (wallS < 1.0 ? " (the upload did not run)" : ""),
        "<= 1.01 x", wallS >= callFloorS && wallS <= kTotalLimit * callFloorS);
    if (wallS >= 1.0)
        cpuRow(section, before, after, readerCpu, wallS);
    QDir::setCurrent(previous);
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
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kavelwin"));
    installFontSubstitutes();

    QStringList wanted = application.arguments().mid(1);
    if (wanted.isEmpty())
        wanted = {"pty", "pacing", "pacing30", "busy", "upload", "idle"};
    for (const QString &name : wanted) {
        if (name == u"pty")
            ptyAlone();
        else if (name == u"pacing")
            pacing("pacing 1000 x 1 B", singleBytes(1000), false);
        else if (name == u"pacing30")
            pacing("pacing 34 x 30 B", thirtyByteCommands(34), false);
        else if (name == u"busy")
            pacing("pacing 1000 x 1 B, window in use", singleBytes(1000), true);
        else if (name == u"upload")
            upload();
        else if (name == u"idle")
            idle();
        else {
            std::fprintf(stderr, "unknown bench: %s\n", qPrintable(name));
            return 2;
        }
    }
    return 0;
}
