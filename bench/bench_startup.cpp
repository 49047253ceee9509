// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up to the window shown, and what an idle program holds, measured from outside on a
// running X server with a window manager:
//
//   bench_startup RUNS LABEL=PROGRAM [LABEL=PROGRAM ...]
//
// The first program is the one held to the targets; every other one is printed beside it as
// a ratio. Each run starts from fork() and ends when the program's first top-level window is
// viewable (it and its frame mapped), seen as the X event that made it so; the tool selects
// structure events on the root and on every new top-level window, so nothing is polled.
// Each run gets a fresh XDG_RUNTIME_DIR and XDG_CONFIG_HOME and KAVEL_COM2 on a pty.

#include "BenchProcess.h"
#include "BenchRow.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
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
#include <xcb/xcb.h>

using bench::format;
using bench::now;
using bench::readText;
using bench::sleepMs;
using bench::statusField;
using bench::row;

namespace {

// The row texts in main spell these limits out as literals ("<= 120 ms", "<= 34 MB"), so a changed
// limit has to be changed there as well.
constexpr double kStartupLimitMs = 120;
constexpr double kResidentLimitMb = 34;
constexpr int kShowTimeoutMs = 15000;
// Both waits also appear as "2 s" in the row labels of main; keep the two in step.
constexpr int kSettleMs = 2000;
constexpr int kIdleMs = 2000;

using bench::Program;

// One successful start. A run that never shows its window yields no Run at all, so the zeros below
// are never reported as measurements.
struct Run
{
    double startupMs = 0;
    double residentMb = 0;
    double anonMb = 0;
    double fileMb = 0;
    // The two idle figures are differences over the kIdleMs window, not totals since the start of
    // the process.
    double idleCpuMs = 0;
    long idleWakeups = 0;
    int threads = 0;
};

// What the kernel says about a process and all its threads.
struct ProcessState
{
    std::int64_t cpuNanoseconds = 0;
    long wakeups = 0;
    int threads = 0;
};

// Sums the counters of the threads alive at the time of the call. They are cumulative, so a caller
// takes two snapshots and subtracts. If the process has gone, the error_code overload yields an
// empty range and the state stays all zero instead of throwing.
ProcessState processState(pid_t pid)
{
    ProcessState state;
    std::error_code error;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        // schedstat: time on the CPU in nanoseconds, finer than the clock ticks of stat.
        std::istringstream sched(readText(task.path() / "schedstat"));
        // Stays 0 if the thread ends between the listing and the read, so that thread then adds
        // nothing.
        std::int64_t onCpu = 0;
        sched >> onCpu;
        state.cpuNanoseconds += onCpu;
        const std::string status = readText(task.path() / "status");
        // Both kinds of context switch count, whether the thread gave up the CPU or was preempted.
        state.wakeups += statusField(status, "voluntary_ctxt_switches:")
                         + statusField(status, "nonvoluntary_ctxt_switches:");
        ++state.threads;
    }
    return state;
}

// One X connection serves all runs. The events are selected in the constructor, before any program
// is started, so the creation of its first window cannot be missed. Runs must follow one another,
// since waitForWindowOf resets the shared candidate set.
class Display
{
public:
    Display()
    {
        m_connection = xcb_connect(nullptr, nullptr);
        // xcb_connect returns an object even on failure, so the error has to be asked for. m_valid
        // then stays false and the destructor still releases the object.
        if (xcb_connection_has_error(m_connection))
            return;
        ::fcntl(xcb_get_file_descriptor(m_connection), F_SETFD, FD_CLOEXEC);
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        // On the root this reports the creation, mapping and reparenting of its direct children,
        // which is how new top-level windows are found.
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
        m_pidAtom = atom("_NET_WM_PID");
        xcb_flush(m_connection);
        m_valid = true;
    }
    ~Display()
    {
        if (m_connection)
            xcb_disconnect(m_connection);
    }

    bool isValid() const { return m_valid; }

    // Waits until a top-level window of pid is viewable; returns when it became so.
    std::optional<std::int64_t> waitForWindowOf(pid_t pid, int timeoutMs)
    {
        // Windows of the previous run are forgotten. Its late events may still be queued and are
        // handled here, but their windows carry another pid and do not match.
        m_candidates.clear();
        m_parent.clear();
        const std::int64_t deadline = now() + std::int64_t(timeoutMs) * 1'000'000;
        const int fd = xcb_get_file_descriptor(m_connection);
        for (;;) {
            xcb_generic_event_t *event = nullptr;
            // The queue is drained before sleeping in poll. Replies awaited in handle can pull
            // events off the socket into xcb's queue, and poll on the descriptor would not report
            // those.
            while (!(event = xcb_poll_for_event(m_connection))) {
                if (xcb_connection_has_error(m_connection))
                    return std::nullopt;
                const std::int64_t left = deadline - now();
                if (left <= 0)
                    return std::nullopt;
                // The extra millisecond rounds up: with 400,000 ns left the division gives 0, and
                // a timeout of 0 would spin until the deadline.
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, int(left / 1'000'000) + 1);
            }
            // Taken before handle, whose round trips to the server would otherwise be added to the
            // start-up time.
            const std::int64_t at = now();
            const bool shown = handle(event, pid);
            std::free(event);
            if (shown)
                return at;
        }
    }

private:
    xcb_atom_t atom(const char *name)
    {
        // The 0 means the atom is created if it does not exist yet, so the lookup also works
        // before any client has used the name.
        auto *reply = xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, 0, uint16_t(std::strlen(name)), name),
                                            nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    }

    std::optional<std::uint32_t> pidOf(xcb_window_t window)
    {
        // Asks for one 32-bit unit. A missing property gives length 0 and a vanished window gives
        // no reply; both end as nullopt, which compares unequal to every pid.
        auto *reply = xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, window, m_pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        std::optional<std::uint32_t> pid;
        if (reply && xcb_get_property_value_length(reply) == 4)
            pid = *static_cast<std::uint32_t *>(xcb_get_property_value(reply));
        std::free(reply);
        return pid;
    }

    bool viewable(xcb_window_t window)
    {
        // The server calls a window viewable only if it and all its ancestors are mapped, so this
        // one query covers the frame too. Override-redirect windows, such as menus and tooltips,
        // do not count.
        auto *reply = xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, window),
                                                      nullptr);
        const bool yes = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE && !reply->override_redirect;
        std::free(reply);
        return yes;
    }

    // Checks every candidate because the map event may name the frame, not the client window
    // inside it. A frame may itself be a candidate, having been created under the root; the pid
    // match decides which window counts.
    bool anyCandidateShown(pid_t pid)
    {
        for (xcb_window_t w : m_candidates)
            if (viewable(w) && pidOf(w) == std::uint32_t(pid))
                return true;
        return false;
    }

    // Updates the window sets from one event and returns true once a window of pid is viewable.
    // The event stays owned by the caller.
    bool handle(xcb_generic_event_t *event, pid_t pid)
    {
        // The top bit marks events sent by another client with SendEvent; masking it lets those
        // take the same path.
        switch (event->response_type & 0x7f) {
        case XCB_CREATE_NOTIFY: {
            auto *e = reinterpret_cast<xcb_create_notify_event_t *>(event);
            if (e->parent != m_root || e->override_redirect)
                return false;
            if (m_frames.count(e->window))
                return false;
            m_candidates.insert(e->window);
            // The window's own map arrives at its new parent, the frame; ask for it here.
            const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            xcb_change_window_attributes(m_connection, e->window, XCB_CW_EVENT_MASK, &mask);
            xcb_flush(m_connection);
            // The window may have been mapped and framed before the selection above took effect,
            // in which case its map event never arrives. Asking once now closes that gap.
            return viewable(e->window) && pidOf(e->window) == std::uint32_t(pid);
        }
        case XCB_REPARENT_NOTIFY: {
            auto *e = reinterpret_cast<xcb_reparent_notify_event_t *>(event);
            // A new parent other than the root is the window manager's frame. Remembering it lets
            // the frame's own map event trigger a check.
            if (m_candidates.count(e->window) && e->parent != m_root) {
                m_parent[e->window] = e->parent;
                m_frames.insert(e->parent);
            }
            return false;
        }
        case XCB_MAP_NOTIFY: {
            auto *e = reinterpret_cast<xcb_map_notify_event_t *>(event);
            // Client and frame can be mapped in either order. The first event finds the window not
            // yet viewable, and the second one succeeds.
            if (m_candidates.count(e->window) || m_frames.count(e->window))
                return anyCandidateShown(pid);
            return false;
        }
        default:
            return false;
        }
    }

    xcb_connection_t *m_connection = nullptr;
    xcb_window_t m_root = 0;
    xcb_atom_t m_pidAtom = XCB_ATOM_NONE;
    bool m_valid = false;
    std::set<xcb_window_t> m_candidates;
    std::set<xcb_window_t> m_frames;
    std::map<xcb_window_t, xcb_window_t> m_parent;
};

// Starts the program once, measures it and ends it again. Returns nullopt if the set-up or fork
// fails or no window appears in time.
std::optional<Run> runOnce(Display &display, const Program &program)
{
    int master = -1;
    int slave = -1;
    char slaveName[256] = {};
    // Raw mode keeps the terminal layer from echoing or translating bytes on the pty.
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&master, &slave, slaveName, &raw, nullptr) != 0)
        return std::nullopt;
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);

    // Must be a writable array: mkdtemp fills in the X's in place, and home points into it until
    // the clean-up at the end.
    char pattern[] = "/tmp/bench-startup-XXXXXX";
    const char *home = ::mkdtemp(pattern); // mode 0700, as a runtime directory must be
    if (!home)
        return std::nullopt;
    const std::string runtimeDir = std::string(home) + "/runtime";
    const std::string configDir = std::string(home) + "/config";
    ::mkdir(runtimeDir.c_str(), 0700);
    ::mkdir(configDir.c_str(), 0700);

    // Read after the pty and directories are made, so only fork and what follows it are timed.
    const std::int64_t start = now();
    const pid_t pid = ::fork();
    // The environment is set in the child, which leaves the tool's own unchanged for the next run.
    // exec keeps the pid, so the window's _NET_WM_PID can be compared with the one fork returned.
    // A failed exec shows up in the parent as a timeout.
    if (pid == 0) {
        ::setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", configDir.c_str(), 1);
        ::setenv("KAVEL_COM2", slaveName, 1);
        // Keeps the program's output out of the result table.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // The chdir comes before execl, which does no PATH search, so a relative program path
        // would be looked up inside home. _exit avoids flushing stdio buffers copied from the
        // parent.
        if (::chdir(home) != 0)
            ::_exit(126);
        ::execl(program.path.c_str(), program.path.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }

    std::optional<Run> run;
    if (pid > 0) {
        if (const auto shownAt = display.waitForWindowOf(pid, kShowTimeoutMs)) {
            Run r;
            // Nanoseconds to milliseconds: 87,500,000 ns becomes 87.5 ms.
            r.startupMs = double(*shownAt - start) / 1e6;
            sleepMs(kSettleMs);
            const std::string status = readText("/proc/" + std::to_string(pid) + "/status");
            // The kernel gives kB, so these are units of 1024 kB: 34,816 kB is exactly 34.0.
            r.residentMb = double(statusField(status, "VmRSS:")) / 1024.0;
            r.anonMb = double(statusField(status, "RssAnon:")) / 1024.0;
            r.fileMb = double(statusField(status, "RssFile:") + statusField(status, "RssShmem:")) / 1024.0;
            // Taken after the settling time, so start-up work done before then is subtracted out.
            const ProcessState before = processState(pid);
            sleepMs(kIdleMs);
            const ProcessState after = processState(pid);
            r.idleCpuMs = double(after.cpuNanoseconds - before.cpuNanoseconds) / 1e6;
            r.idleWakeups = after.wakeups - before.wakeups;
            r.threads = after.threads;
            run = r;
        } else {
            std::fprintf(stderr, "%s: no window within %d ms\n", program.label.c_str(), kShowTimeoutMs);
        }
        ::kill(pid, SIGTERM);
        // Allows about 2 s (200 tries of 10 ms) for a normal exit. The last try kills the process
        // and waits for it, so no child outlives its run to disturb the next one.
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid)
                break;
            if (i == 199) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            sleepMs(10);
        }
    }
    ::close(master);
    ::close(slave);
    // Runs after the child has been reaped; an entry that cannot be removed does not abort the
    // benchmark.
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return run;
}

// Takes a copy, sorts it and hands the sorted values to quantile, leaving the caller's order
// alone.
double median(std::vector<double> values)
{
    return bench::quantile((std::sort(values.begin(), values.end()), values), 0.5);
}

struct Summary
{
    double startupMs, startupMin, startupMax, residentMb, anonMb, fileMb, idleCpuMs;
    long idleWakeups;
    int threads;
    std::size_t runs;
};

// Each median is taken on its own, so a summary need not match any single run. With anon/file
// pairs 10/20, 12/15 and 11/25 the medians are 11 and 20, while the median resident size is 30,
// not 31. The thread count comes from the last run.
Summary summarise(const std::vector<Run> &runs)
{
    std::vector<double> startup, resident, anon, file, cpu, wakeups;
    for (const Run &r : runs) {
        startup.push_back(r.startupMs);
        resident.push_back(r.residentMb);
        anon.push_back(r.anonMb);
        file.push_back(r.fileMb);
        cpu.push_back(r.idleCpuMs);
        wakeups.push_back(double(r.idleWakeups));
    }
    const auto s = bench::spread(startup);
    return {s.median,     s.min,        s.max, median(resident), median(anon), median(file), median(cpu),
            long(median(wakeups)), runs.empty() ? 0 : runs.back().threads, runs.size()};
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s RUNS LABEL=PROGRAM [LABEL=PROGRAM ...]\n", argv[0]);
        return 2;
    }
    // Text that is not a number makes atoi return 0, which becomes one run.
    const int runs = std::max(1, std::atoi(argv[1]));
    const std::vector<Program> programs = bench::programsFrom(argc, argv, 2);
    Display display;
    if (!display.isValid()) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }

    // One start of each first, to warm the page cache and font caches; then turn about.
    for (const Program &p : programs)
        runOnce(display, p);
    // Indexed like programs, as is summaries below. Failed runs are left out, so a program can
    // have fewer results than runs.
    std::vector<std::vector<Run>> results(programs.size());
    for (int i = 0; i < runs; ++i)
        for (std::size_t p = 0; p < programs.size(); ++p)
            if (auto r = runOnce(display, programs[p]))
                results[p].push_back(*r);

    std::vector<Summary> summaries;
    for (const auto &r : results)
        summaries.push_back(summarise(r));
    for (std::size_t p = 0; p < programs.size(); ++p) {
        const Summary &s = summaries[p];
        const std::string section = "start-up " + programs[p].label;
        const bool held = p == 0;
        // Leaves before the figures and ratios, which mean nothing without a run.
        if (s.runs == 0) {
            row(section, "window shown", "never", held ? "<= 120 ms" : "", held ? "MISS" : "-");
            continue;
        }
        const std::string startup = format("%.1f ms", s.startupMs) + format(" (min %.1f", s.startupMin)
                                    + format(", max %.1f", s.startupMax) + ", " + std::to_string(s.runs) + " runs)";
        const std::string resident = format("%.1f MB", s.residentMb) + format(" (anon %.1f", s.anonMb)
                                     + format(", file/shm %.1f)", s.fileMb);
        const std::string idle = format("%.2f ms CPU, ", s.idleCpuMs) + std::to_string(s.idleWakeups) + " wakeups, "
                                 + std::to_string(s.threads) + " threads (initial focus)";
        if (held) {
            row(section, "fork to window shown, median", startup, "<= 120 ms", s.startupMs <= kStartupLimitMs);
            row(section, "resident memory idle after 2 s, median", resident, "<= 34 MB", s.residentMb <= kResidentLimitMb);
            row(section, "idle 2 s after that, median", idle);
        } else {
            const Summary &ref = summaries[0];
            // The ratio is first program over this one: 100 ms against 250 ms prints 0.40, so
            // below 1 the first program is the faster.
            row(section, "fork to window shown, median", startup + format((", " + programs[0].label + "/this %.2f").c_str(), ref.startupMs / s.startupMs));
            row(section, "resident memory idle after 2 s, median",
                resident + format((", " + programs[0].label + "/this %.2f").c_str(), ref.residentMb / s.residentMb));
            row(section, "idle 2 s after that, median", idle);
        }
    }
    // A missed target is reported in its row only; the exit status stays 0.
    return 0;
}
