/*
 * Opens a raw pseudo-terminal and records when the bytes written to its slave side come out at the
 * master. The constructor installs the signal handler before it starts the reader thread; that
 * thread appends to the arrival list under the mutex, and the accessors hand out copies or counts
 * taken under the same lock. Shutdown uses two flags: the destructor sets one, and the reader sets
 * the other just before it returns.
 */
#include "FarEnd.h"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

namespace {
// Interrupts the reader's blocking read when the bench is done; installed without SA_RESTART.
void wakeReader(int) {}

double threadCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
} // namespace

std::int64_t FarEnd::now()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FarEnd::FarEnd()
{
    struct sigaction action{};
    action.sa_handler = wakeReader;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, nullptr);

    termios raw{};
    ::cfmakeraw(&raw);
    char name[256] = {};
    if (::openpty(&m_master, &m_slaveKeepAlive, name, &raw, nullptr) != 0) {
        // No reader thread is started on this path, so the destructor finds nothing to signal or
        // join, and isValid() stays false.
        m_master = -1;
        return;
    }
    // Holding the slave keeps the master from reading EIO while the program opens its end.
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_slaveKeepAlive, F_SETFD, FD_CLOEXEC);
    m_slavePath = name;
    m_reader = std::thread([this] { readLoop(); });
}

FarEnd::~FarEnd()
{
    m_stop = true;
    // The signal may land just before the read starts; knock until the thread has gone.
    while (m_reader.joinable() && !m_exited) {
        ::pthread_kill(m_reader.native_handle(), SIGUSR1);
        ::usleep(1000);
    }
    if (m_reader.joinable())
        m_reader.join();
    for (int fd : {m_master, m_slaveKeepAlive})
        if (fd >= 0)
            ::close(fd);
}

void FarEnd::readLoop()
{
    unsigned char buffer[4096];
    while (!m_stop) {
        const ssize_t got = ::read(m_master, buffer, sizeof buffer);
        const std::int64_t at = now();
        if (got > 0) {
            std::lock_guard lock(m_mutex);
            // Bytes fetched by one read share its stamp: three bytes in one read become three
            // arrivals with gaps of 0 ns.
            for (ssize_t i = 0; i < got; ++i)
                m_arrivals.push_back({buffer[i], at});
        } else if (got < 0 && errno != EINTR) {
            ::usleep(1000);
        }
        // RUSAGE_THREAD counts the calling thread alone, so the reader has to publish its own
        // figure.
        m_readerCpu = threadCpuSeconds();
    }
    m_exited = true;
}

std::vector<FarEnd::Arrival> FarEnd::arrivals() const
{
    std::lock_guard lock(m_mutex);
    return m_arrivals;
}

std::size_t FarEnd::count() const
{
    std::lock_guard lock(m_mutex);
    return m_arrivals.size();
}

void FarEnd::clear()
{
    std::lock_guard lock(m_mutex);
    m_arrivals.clear();
}

bool FarEnd::send(const char *bytes, std::size_t size)
{
    // A partial write returns false too, although its first bytes have gone out.
    return ::write(m_master, bytes, size) == ssize_t(size);
}
