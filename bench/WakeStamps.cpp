// SPDX-License-Identifier: GPL-3.0-or-later
#include "WakeStamps.h"

#include "BenchProcess.h"

#include <atomic>

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

// Only the recording thread appends, and it reads only after stop(), so no lock is needed.
std::atomic<pid_t> recorded{0};
std::int64_t delay = 0;
std::vector<WakeStamps::Arming> armed;
std::vector<std::int64_t> returned;

bool recording()
{
    // Zero means no recording, so other threads' calls, and calls outside a recording, go through
    // unstamped.
    const pid_t tid = recorded.load(std::memory_order_relaxed);
    return tid != 0 && tid == pid_t(::syscall(SYS_gettid));
}

template<typename F>
F real(const char *name)
{
    // RTLD_NEXT searches past this object, so a wrapper reaches the next definition instead of
    // calling itself.
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

} // namespace

namespace WakeStamps {

void start(std::int64_t wakeLater)
{
    delay = wakeLater;
    armed.clear();
    returned.clear();
    armed.reserve(4096);
    returned.reserve(16384);
    // Set last: from here on this thread's calls append, so the delay and the emptied lists must
    // be ready.
    recorded.store(pid_t(::syscall(SYS_gettid)));
}

void stop()
{
    // The lists keep their contents until the next start().
    recorded.store(0);
}

std::vector<Arming> armings()
{
    return armed;
}

std::vector<std::int64_t> pollReturns()
{
    return returned;
}

} // namespace WakeStamps

extern "C" {

int poll(pollfd *fds, nfds_t count, int timeout)
{
    static const auto next = real<int (*)(pollfd *, nfds_t, int)>("poll");
    const int result = next(fds, count, timeout);
    // Timeouts and failed calls are stamped too, in the same list as ppoll()'s.
    if (recording())
        returned.push_back(bench::now());
    return result;
}

int ppoll(pollfd *fds, nfds_t count, const timespec *timeout, const sigset_t *mask)
{
    static const auto next = real<int (*)(pollfd *, nfds_t, const timespec *, const sigset_t *)>("ppoll");
    const int result = next(fds, count, timeout, mask);
    if (recording())
        returned.push_back(bench::now());
    return result;
}

int timerfd_settime(int fd, int flags, const itimerspec *value, itimerspec *old)
{
    static const auto next = real<int (*)(int, int, const itimerspec *, itimerspec *)>("timerfd_settime");
    // A zero it_value disarms the timer; adding the delay to it would arm it instead.
    if (!recording() || !(flags & TFD_TIMER_ABSTIME) || (!value->it_value.tv_sec && !value->it_value.tv_nsec))
        return next(fd, flags, value, old);
    // Summed in nanoseconds so that a carry reaches the seconds: 5 s 999,999,000 ns plus a delay
    // of 2,000 becomes 6 s 1,000 ns.
    const std::int64_t wakeAt = std::int64_t(value->it_value.tv_sec) * 1'000'000'000 + value->it_value.tv_nsec + delay;
    armed.push_back({bench::now(), wakeAt});
    // The copy keeps it_interval and leaves the caller's value untouched.
    itimerspec later = *value;
    later.it_value = {time_t(wakeAt / 1'000'000'000), long(wakeAt % 1'000'000'000)};
    return next(fd, flags, &later, old);
}

} // extern "C"
