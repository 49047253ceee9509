// SPDX-License-Identifier: GPL-3.0-or-later
// Loaded into the real program by the end-to-end tests (LD_PRELOAD): every write() to the
// device named by KAVEL_STAMP_DEVICE is logged to KAVEL_STAMP_LOG as "<steady ns> <count>",
// stamped as the write returns, so pacing is judged where the program makes it. Likewise every
// send() on a connection to the TCP port KAVEL_STAMP_PORT, a device server's.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
pthread_once_t g_once = PTHREAD_ONCE_INIT;
dev_t g_device = 0;
int g_log = -1;
int g_port = 0;

void setUp()
{
    const char *device = std::getenv("KAVEL_STAMP_DEVICE");
    const char *log = std::getenv("KAVEL_STAMP_LOG");
    if (const char *port = std::getenv("KAVEL_STAMP_PORT"); port && log) {
        g_port = std::atoi(port);
        g_log = int(::syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
        return;
    }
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

namespace {
bool toStampedPort(int fd)
{
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (g_port == 0 || ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &size) != 0)
        return false;
    if (peer.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(&peer)->sin_port) == g_port;
    if (peer.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(&peer)->sin6_port) == g_port;
    return false;
}
} // namespace

extern "C" __attribute__((visibility("default"))) ssize_t send(int fd, const void *buffer, size_t count, int flags)
{
    const auto sent = ssize_t(::syscall(SYS_sendto, fd, buffer, count, flags, nullptr, 0));
    if (sent <= 0)
        return sent;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    pthread_once(&g_once, setUp);
    if (g_log >= 0 && toStampedPort(fd)) {
        char line[64];
        const int n = std::snprintf(line, sizeof line, "%lld %zd\n",
                                    static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, sent);
        ::syscall(SYS_write, g_log, line, size_t(n));
    }
    return sent;
}
