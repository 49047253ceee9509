// SPDX-License-Identifier: GPL-3.0-or-later
// Loaded into the real program by the end-to-end tests (LD_PRELOAD): every write() to the
// device named by KAVEL_STAMP_DEVICE is logged to KAVEL_STAMP_LOG as "<steady ns> <count>",
// stamped as the write returns, so pacing is judged where the program makes it.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
pthread_once_t g_once = PTHREAD_ONCE_INIT;
dev_t g_device = 0;
int g_log = -1;

void setUp()
{
    const char *device = std::getenv("KAVEL_STAMP_DEVICE");
    const char *log = std::getenv("KAVEL_STAMP_LOG");
    struct stat status{};
    if (!device || !log || ::stat(device, &status) != 0 || !S_ISCHR(status.st_mode))
        return;
    g_log = int(::syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (g_log >= 0)
        g_device = status.st_rdev;
}
} // namespace

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void *buffer, size_t count)
{
    const auto written = ssize_t(::syscall(SYS_write, fd, buffer, count));
    if (written <= 0 || fd == g_log)
        return written;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    pthread_once(&g_once, setUp);
    struct stat status{};
    if (g_device != 0 && ::fstat(fd, &status) == 0 && S_ISCHR(status.st_mode) && status.st_rdev == g_device) {
        char line[64];
        const int n = std::snprintf(line, sizeof line, "%lld %zd\n",
                                    static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, written);
        // One append per record: whole lines, whichever thread writes.
        ::syscall(SYS_write, g_log, line, size_t(n));
    }
    return written;
}
