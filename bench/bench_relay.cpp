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
//
// Then each program uploads a script through a line at a site, as a shell here does it: the
// panel runs PROGRAM --send-file, its ssh a stand-in that runs the site's command on this
// machine, so the relay is the real one on a pseudo-terminal and its writes are stamped. The
// pacing is judged at those writes; the upload time runs from the relay's first write to the
// panel's exit, which for a panel that waits for the site's word on the last byte includes it.
// Each is measured quiet and again with a spinning process on every core.

#include "BenchProcess.h"
#include "BenchRow.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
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

constexpr int kUploadBytes = 300;
constexpr int kUploadRuns = 3;
constexpr double kPauseMs = 10.0;
constexpr int kUploadTimeoutMs = 120000;

void writeFile(const std::string &path, const std::string &text, mode_t mode)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return;
    if (::write(fd, text.data(), text.size()) < 0) {
        // Seen as an upload that does not start.
    }
    ::close(fd);
}

std::string quoted(const std::string &word)
{
    std::string result = "'";
    for (const char c : word)
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

struct Upload
{
    std::vector<double> gapsMs;  // between the relay's writes to the line
    std::size_t writes = 0;      // writes to the line
    std::size_t multiByte = 0;   // of them, ones of more than a byte
    double uploadMs = 0;         // from the relay's first write to the panel's exit
    bool ok = false;
    std::string why;
};

// One --send-file of kUploadBytes through a stand-in ssh to the real relay on a fresh pty.
Upload uploadOnce(const Program &program, const std::string &home, int index)
{
    Upload upload;
    const std::string dir = home + "/upload-" + std::to_string(index);
    const std::string desk = dir + "/desk";
    const std::string site = dir + "/site";
    for (const std::string &folder : {dir, desk, site})
        ::mkdir(folder.c_str(), 0700);
    int master = -1;
    int slave = -1;
    char name[256] = {};
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&master, &slave, name, &raw, nullptr) != 0) {
        upload.why = "no pty";
        return upload;
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    const std::string stamps = dir + "/writes.log";
    // The site's side: a runtime folder of its own, so the panel's guard and the relay's never
    // meet, and the relay's writes to the pty stamped.
    writeFile(dir + "/ssh",
              "#!/bin/sh\n"
              "while [ $# -gt 0 ]; do case \"$1\" in --) shift; break ;; -e|-o|-p|-l) shift 2 ;; *) shift ;; esac; done\n"
              "shift\n"
              "export XDG_RUNTIME_DIR=" + quoted(site) + "\n"
              "export LD_PRELOAD=" + quoted(KAVEL_WRITESTAMP_LIBRARY) + "\n"
              "export KAVEL_STAMP_DEVICE=" + quoted(name) + "\n"
              "export KAVEL_STAMP_LOG=" + quoted(stamps) + "\n"
              "exec /bin/sh -c \"$1\"\n",
              0700);
    std::string body;
    for (int i = 0; i < kUploadBytes; ++i)
        body += char('a' + i % 26);
    writeFile(dir + "/page.IMG", body, 0600);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("XDG_RUNTIME_DIR", desk.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", desk.c_str(), 1);
        ::setenv("KAVEL_SSH_COMMAND", (dir + "/ssh").c_str(), 1);
        for (const char *variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "KAVEL_COM2", "LD_PRELOAD"})
            ::unsetenv(variable);
        const int null = ::open("/dev/null", O_RDWR);
        const int errors = ::open((dir + "/panel.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(errors, 2);
        const std::string port = std::string("ssh://site") + name;
        ::execl(program.path.c_str(), program.path.c_str(), "--port", port.c_str(), "--remote-program",
                program.path.c_str(), "--send-file", (dir + "/page.IMG").c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    // The unit's end is read all along, as a unit would, so the line never fills.
    std::atomic<bool> done{false};
    std::thread unit([&] {
        char bytes[4096];
        while (!done) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0 && ::read(master, bytes, sizeof bytes) < 0)
                bench::sleepMs(5);
        }
    });
    int status = 0;
    const std::int64_t deadline = now() + std::int64_t(kUploadTimeoutMs) * 1'000'000;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && now() < deadline)
        bench::sleepMs(1);
    const std::int64_t exited = now();
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    // The relay ends once its input does; its last writes are in the log by then.
    bench::sleepMs(300);
    done = true;
    unit.join();
    ::close(master);
    ::close(slave);

    std::vector<std::int64_t> times;
    {
        std::istringstream lines(readText(stamps));
        long long at = 0;
        long long count = 0;
        while (lines >> at >> count) {
            times.push_back(at);
            ++upload.writes;
            if (count != 1)
                ++upload.multiByte;
        }
    }
    for (std::size_t i = 1; i < times.size(); ++i)
        upload.gapsMs.push_back(double(times[i] - times[i - 1]) / 1e6);
    if (ended == 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || times.empty()) {
        upload.why = "the panel ended " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ": "
            + readText(dir + "/panel.err");
        return upload;
    }
    upload.uploadMs = double(exited - times.front()) / 1e6;
    upload.ok = true;
    return upload;
}

// A spinning process on every core, ended by process id.
class Spinners
{
public:
    ~Spinners() { stop(); }
    int start()
    {
        const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
        for (long i = 0; i < cores; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                for (;;)
                    __asm__ __volatile__("");
            }
            if (pid > 0)
                m_pids.push_back(pid);
        }
        return int(m_pids.size());
    }
    void stop()
    {
        for (const pid_t pid : m_pids)
            ::kill(pid, SIGKILL);
        for (const pid_t pid : m_pids)
            ::waitpid(pid, nullptr, 0);
        m_pids.clear();
    }

private:
    std::vector<pid_t> m_pids;
};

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

    // Uploads: quiet, then with every core busy; the programs take turns here too.
    std::vector<std::vector<Upload>> quiet(programs.size()), busy(programs.size());
    for (int r = 0; r < kUploadRuns; ++r)
        for (std::size_t p = 0; p < programs.size(); ++p)
            quiet[p].push_back(uploadOnce(programs[p], home, index++));
    int spinning = 0;
    {
        Spinners spinners;
        spinning = spinners.start();
        for (int r = 0; r < kUploadRuns; ++r)
            for (std::size_t p = 0; p < programs.size(); ++p)
                busy[p].push_back(uploadOnce(programs[p], home, index++));
    }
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
    const double floorMs = (kUploadBytes - 1) * kPauseMs;
    for (const bool loaded : {false, true}) {
        for (std::size_t p = 0; p < programs.size(); ++p) {
            const std::vector<Upload> &runsOf = loaded ? busy[p] : quiet[p];
            std::string section = std::string("relay upload ") + std::to_string(kUploadBytes) + " B"
                + (loaded ? ", every core busy" : ", quiet") + (p == 0 ? "" : ", " + programs[p].label);
            if (loaded)
                row(section, "busy loops, one a core", std::to_string(spinning));
            std::vector<double> gaps, times;
            std::size_t writes = 0, multiByte = 0, good = 0;
            std::string why;
            for (const Upload &upload : runsOf) {
                if (!upload.ok) {
                    why = upload.why;
                    continue;
                }
                ++good;
                gaps.insert(gaps.end(), upload.gapsMs.begin(), upload.gapsMs.end());
                times.push_back(upload.uploadMs);
                writes += upload.writes;
                multiByte += upload.multiByte;
            }
            row(section, "uploads that ended 0", std::to_string(good) + " of " + std::to_string(runsOf.size()),
                std::to_string(runsOf.size()), good == runsOf.size());
            if (good == 0) {
                row(section, "why not", why.substr(0, 300));
                continue;
            }
            const bench::Spread s = bench::spread(gaps);
            const bool paced = s.min >= kPauseMs && multiByte == 0 && writes == good * kUploadBytes;
            row(section, "relay's writes to the line", std::to_string(writes) + format(" (%.0f a run)", double(writes) / double(good)),
                std::to_string(kUploadBytes) + " a run, one byte each", writes == good * kUploadBytes && multiByte == 0);
            row(section, "gap at the relay's writes",
                format("min %.3f", s.min) + format(" median %.3f", s.median) + format(" p99 %.3f", s.p99)
                    + format(" max %.3f ms", s.max),
                ">= 10 ms", p == 0 ? (paced ? "ok" : "MISS") : "-");
            row(section, "median gap against the floor", format("%.4f x", s.median / kPauseMs));
            row(section, "upload time, first write at the site to the panel's exit",
                spreadText(times, "ms") + format(", floor %.0f ms", floorMs));
            row(section, "upload time against the floor", format("%.4f x", bench::spread(times).median / floorMs));
        }
    }
    return 0;
}
