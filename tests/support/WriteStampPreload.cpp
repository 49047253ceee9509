// SPDX-License-Identifier: GPL-3.0-or-later
// Loaded into the real program by the end-to-end tests (LD_PRELOAD): every write() to the
// device named by KAVEL_STAMP_DEVICE is logged to KAVEL_STAMP_LOG as "<steady ns> <count>",
// stamped as the write returns, so pacing is judged where the program makes it. Likewise every
// send() on a connection to the TCP port KAVEL_STAMP_PORT, a device server's.
//
// The records go into the log through a shared mapping, not a write of their own: the
// program takes the time its byte left after our work here, so a system call per record
// (some 11 us) would lengthen every pause we judge by as much. The file grows a megabyte at a
// time and ends in zeros, which readers stop at; a process killed mid-run loses nothing.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
constexpr off_t kChunk = 1 << 20;

pthread_once_t g_once = PTHREAD_ONCE_INIT;
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
dev_t g_device = 0;
int g_log = -1;
int g_port = 0;
char *g_map = nullptr; // the chunk of the log the next record goes into
off_t g_mapAt = 0;     // where that chunk starts in the file
off_t g_used = 0;      // how much of it holds records

// Maps the chunk that starts at the page holding `end`, the end of the records so far.
bool mapAt(off_t end)
{
    const off_t page = off_t(::sysconf(_SC_PAGESIZE));
    if (g_map)
        ::munmap(g_map, size_t(kChunk));
    g_map = nullptr;
    g_mapAt = end / page * page;
    g_used = end - g_mapAt;
    struct stat status{};
    if (::fstat(g_log, &status) != 0)
        return false;
    if (status.st_size < g_mapAt + kChunk && ::ftruncate(g_log, g_mapAt + kChunk) != 0)
        return false;
    void *map = ::mmap(nullptr, size_t(kChunk), PROT_READ | PROT_WRITE, MAP_SHARED, g_log, g_mapAt);
    if (map == MAP_FAILED)
        return false;
    g_map = static_cast<char *>(map);
    return true;
}

// A log left by an earlier holder of the line is added to, after its last record.
off_t endOfRecords()
{
    off_t end = 0;
    char block[4096];
    for (;;) {
        const auto got = ssize_t(::syscall(SYS_pread64, g_log, block, sizeof block, end));
        if (got <= 0)
            return end;
        if (const void *zero = std::memchr(block, 0, size_t(got)))
            return end + (static_cast<const char *>(zero) - block);
        end += got;
    }
}

void openLog(const char *log)
{
    g_log = int(::syscall(SYS_openat, AT_FDCWD, log, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (g_log >= 0 && !mapAt(endOfRecords())) {
        ::close(g_log);
        g_log = -1;
    }
}

void setUp()
{
    const char *device = std::getenv("KAVEL_STAMP_DEVICE");
    const char *log = std::getenv("KAVEL_STAMP_LOG");
    if (const char *port = std::getenv("KAVEL_STAMP_PORT"); port && log) {
        g_port = std::atoi(port);
        openLog(log);
        return;
    }
    struct stat status{};
    if (!device || !log || ::stat(device, &status) != 0 || !S_ISCHR(status.st_mode))
        return;
    openLog(log);
    if (g_log >= 0)
        g_device = status.st_rdev;
}

void record(const timespec &at, ssize_t count)
{
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%lld %zd\n",
                                static_cast<long long>(at.tv_sec) * 1000000000LL + at.tv_nsec, count);
    // Whole lines, whichever thread writes.
    pthread_mutex_lock(&g_mutex);
    if (g_map && (g_used + n <= kChunk || mapAt(g_mapAt + g_used))) {
        std::memcpy(g_map + g_used, line, size_t(n));
        g_used += n;
    }
    pthread_mutex_unlock(&g_mutex);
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
    if (g_device != 0 && ::fstat(fd, &status) == 0 && S_ISCHR(status.st_mode) && status.st_rdev == g_device)
        record(now, written);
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
    if (g_log >= 0 && toStampedPort(fd))
        record(now, sent);
    return sent;
}
