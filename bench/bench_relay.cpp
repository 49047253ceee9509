// SPDX-License-Identifier: GPL-3.0-or-later
// The program at a remote site, as OpenSSH's server starts it, measured from outside:
//
//   bench_relay RUNS LABEL=PROGRAM [LABEL=PROGRAM ...]
//
// Each run starts PROGRAM --relay on a fresh pseudo-terminal with no display in its
// environment, its standard input a pipe of the benchmark's, and times from fork() to the
// status line that says it is ready; then it reads what the relay holds (VmRSS, and VmHWM, its
// peak so far) and whether a widget library is mapped, and ends it by closing its input, as a
// panel that goes does. The programs take turns run by run, so a drift of the machine meets
// them alike. The first program is the one reported; every other one is printed beside it.

#include "BenchProcess.h"
#include "BenchRow.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using bench::format;
using bench::now;
using bench::readText;
using bench::row;
using bench::statusField;

namespace {

constexpr int kReadyTimeoutMs = 15000;
constexpr const char *kReady = "kavelwin-relay ready";

using bench::Program;

struct Run
{
    double readyMs = 0;
    double residentMb = 0;
    double peakMb = 0;
    bool widgets = false;
};

// One relay from fork() to its end; nothing when it did not say it was ready.
std::optional<Run> runOnce(const Program &program, const std::string &home, int index)
{
    const std::string runtime = home + "/runtime-" + std::to_string(index);
    ::mkdir(runtime.c_str(), 0700);
    int master = -1;
    int slave = -1;
    char name[256] = {};
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&master, &slave, name, &raw, nullptr) != 0)
        return std::nullopt;
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    int input[2];
    int errors[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0)
        return std::nullopt;

    const std::int64_t started = now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        for (const char *variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "KAVEL_COM2"})
            ::unsetenv(variable);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(input[0], 0);
        ::dup2(null, 1);
        ::dup2(errors[1], 2);
        ::execl(program.path.c_str(), program.path.c_str(), "--relay", name, static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(errors[1]);
    std::optional<Run> run;
    std::string said;
    const std::int64_t deadline = started + std::int64_t(kReadyTimeoutMs) * 1'000'000;
    while (pid > 0 && said.find('\n') == std::string::npos && now() < deadline) {
        pollfd p{errors[0], POLLIN, 0};
        ::poll(&p, 1, int((deadline - now()) / 1'000'000) + 1);
        char bytes[512];
        const ssize_t got = ::read(errors[0], bytes, sizeof bytes);
        if (got <= 0)
            break;
        said.append(bytes, size_t(got));
    }
    if (pid > 0 && said.rfind(kReady, 0) == 0) {
        Run r;
        r.readyMs = double(now() - started) / 1e6;
        const std::string status = readText("/proc/" + std::to_string(pid) + "/status");
        r.residentMb = double(statusField(status, "VmRSS:")) / 1024.0;
        r.peakMb = double(statusField(status, "VmHWM:")) / 1024.0;
        r.widgets = readText("/proc/" + std::to_string(pid) + "/maps").find("/libQt6Widgets.so") != std::string::npos;
        run = r;
    } else {
        std::fprintf(stderr, "%s did not say it was ready: %s\n", program.label.c_str(), said.c_str());
    }
    // Its input ends: the relay finishes what it holds and goes.
    ::close(input[1]);
    if (pid > 0) {
        if (!run)
            ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(errors[0]);
    ::close(master);
    ::close(slave);
    std::error_code ignored;
    std::filesystem::remove_all(runtime, ignored);
    return run;
}

std::string spreadText(const std::vector<double> &values, const char *unit)
{
    const bench::Spread s = bench::spread(values);
    return format("%.1f ", s.median) + unit + format(" (%.1f", s.min) + format(" to %.1f ", s.max) + unit + ")";
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s RUNS LABEL=PROGRAM [LABEL=PROGRAM ...]\n", argv[0]);
        return 2;
    }
    const int runs = std::max(1, std::atoi(argv[1]));
    const std::vector<Program> programs = bench::programsFrom(argc, argv, 2);
    char pattern[] = "/tmp/bench-relay-XXXXXX";
    const char *home = ::mkdtemp(pattern);
    if (!home)
        return 1;

    std::vector<std::vector<Run>> results(programs.size());
    int index = 0;
    // One run of each first, not counted: the files are then in the page cache for all alike.
    for (const Program &program : programs)
        runOnce(program, home, index++);
    for (int r = 0; r < runs; ++r)
        for (std::size_t p = 0; p < programs.size(); ++p)
            if (const std::optional<Run> run = runOnce(programs[p], home, index++))
                results[p].push_back(*run);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);

    for (std::size_t p = 0; p < programs.size(); ++p) {
        const std::vector<Run> &got = results[p];
        const std::string section = p == 0 ? "relay" : "relay, " + programs[p].label;
        if (got.empty()) {
            row(section, "start-up", "never ready", "", "MISS");
            continue;
        }
        std::vector<double> ready, resident, peak;
        bool widgets = false;
        for (const Run &run : got) {
            ready.push_back(run.readyMs);
            resident.push_back(run.residentMb);
            peak.push_back(run.peakMb);
            widgets = widgets || run.widgets;
        }
        const std::string of = ", median of " + std::to_string(got.size());
        row(section, "start to \"ready\" on a pty" + of, spreadText(ready, "ms"));
        row(section, "resident once ready (VmRSS)" + of, spreadText(resident, "MB"));
        row(section, "peak resident (VmHWM)" + of, spreadText(peak, "MB"));
        if (p == 0)
            row(section, "Qt Widgets mapped", widgets ? "yes" : "no", "no", !widgets);
        else
            row(section, "Qt Widgets mapped", widgets ? "yes" : "no");
        if (p > 0 && !results[0].empty()) {
            std::vector<double> first;
            std::vector<double> firstResident;
            for (const Run &run : results[0]) {
                first.push_back(run.readyMs);
                firstResident.push_back(run.residentMb);
            }
            row(section, programs[0].label + " against " + programs[p].label,
                format("start-up %.2f x", bench::spread(first).median / bench::spread(ready).median)
                    + format(", resident %.2f x", bench::spread(firstResident).median / bench::spread(resident).median));
        }
    }
    return 0;
}
