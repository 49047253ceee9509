// SPDX-License-Identifier: GPL-3.0-or-later
// The line left alone, measured from outside on the real program (offscreen, so no X server
// is needed): wake-ups per second with the port open, and while the device is unplugged and
// looked for; then how soon a device back at the same path is open again.
//
//   bench_line PROGRAM [SECONDS]
//
// COM2 is a symlink to a pty, as udev's names by id are. "Unplugging" closes the far end, so
// the node goes; "plugging back" points the link at a new pty. Reopening is seen in the
// program's traffic log, which notes every change of the line.

#include "BenchProcess.h"
#include "BenchRow.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using bench::format;
using bench::now;
using bench::readText;
using bench::sleepMs;
using bench::statusField;
using bench::row;

namespace {

constexpr int kSettleMs = 2000;

// Every time one of the program's threads was put back on a CPU, for whatever reason.
long wakeups(pid_t pid)
{
    long total = 0;
    std::error_code error;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const std::string status = readText(task.path() / "status");
        total += statusField(status, "voluntary_ctxt_switches:") + statusField(status, "nonvoluntary_ctxt_switches:");
    }
    return total;
}

double wakeupsPerSecond(pid_t pid, int seconds)
{
    const long before = wakeups(pid);
    const std::int64_t start = now();
    sleepMs(seconds * 1000);
    const long after = wakeups(pid);
    return double(after - before) / (double(now() - start) / 1e9);
}

struct Pty
{
    int master = -1;
    int slave = -1;
    std::string path;

    bool open()
    {
        char name[256] = {};
        termios raw{};
        ::cfmakeraw(&raw);
        if (::openpty(&master, &slave, name, &raw, nullptr) != 0)
            return false;
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        path = name;
        return true;
    }
    void close()
    {
        if (master >= 0)
            ::close(master);
        if (slave >= 0)
            ::close(slave);
        master = slave = -1;
    }
};

bool pointLink(const std::string &link, const std::string &target)
{
    const std::string fresh = link + ".new";
    ::unlink(fresh.c_str());
    return ::symlink(target.c_str(), fresh.c_str()) == 0 && ::rename(fresh.c_str(), link.c_str()) == 0;
}

std::size_t count(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [SECONDS]\n", argv[0]);
        return 2;
    }
    const std::string program = argv[1];
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;

    char pattern[] = "/tmp/bench-line-XXXXXX";
    const char *home = ::mkdtemp(pattern);
    if (!home)
        return 1;
    const std::string runtimeDir = std::string(home) + "/runtime";
    const std::string configDir = std::string(home) + "/config";
    const std::string link = std::string(home) + "/ttyKAVEL";
    const std::string log = std::string(home) + "/traffic.log";
    ::mkdir(runtimeDir.c_str(), 0700);
    ::mkdir(configDir.c_str(), 0700);

    Pty before;
    if (!before.open() || !pointLink(link, before.path))
        return 1;

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", configDir.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(program.c_str(), program.c_str(), "--port", link.c_str(), "--log", log.c_str(),
                static_cast<char *>(nullptr));
        ::_exit(127);
    }
    if (pid < 0)
        return 1;

    const std::string openLine = "line COM2 " + link + " open";
    int status = 0;
    sleepMs(kSettleMs);
    if (::waitpid(pid, &status, WNOHANG) == pid || count(readText(log), openLine) != 1) {
        row("line", "program", "did not start on its port", "", "MISS");
        return 1;
    }
    const double open = wakeupsPerSecond(pid, seconds);

    before.close();
    sleepMs(kSettleMs);
    const bool unplugged = count(readText(log), "line COM2 " + link + " unplugged") == 1;
    const double waiting = wakeupsPerSecond(pid, seconds);

    Pty after;
    after.open();
    const std::int64_t plugged = now();
    pointLink(link, after.path);
    double reopenMs = -1;
    while (now() - plugged < 10'000'000'000LL) {
        if (count(readText(log), openLine) == 2) {
            reopenMs = double(now() - plugged) / 1e6;
            break;
        }
        sleepMs(5);
    }

    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    after.close();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);

    const std::string span = " (" + std::to_string(seconds) + " s, all threads)";
    row("line", "idle wake-ups with the port open", format("%.1f /s", open) + span, "<= 1 /s", open <= 1.0);
    if (!unplugged)
        row("line", "unplugged noticed", "no", "yes", "MISS");
    row("line", "idle wake-ups while the device is away", format("%.1f /s", waiting) + span, "<= 1 /s (+ noise)",
        waiting <= 1.5);
    row("line", "device back to port open", reopenMs < 0 ? std::string("never") : format("%.0f ms", reopenMs),
        "<= 2000 ms", reopenMs >= 0 && reopenMs <= 2000);
    return 0;
}
