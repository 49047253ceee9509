// SPDX-License-Identifier: GPL-3.0-or-later
#include "PtyPair.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTest>

#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {
// The steady clock only moves forward, so differences between two stamps hold even if the system's
// time is set during a test.
qint64 now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

PtyPair::PtyPair()
{
    int slave = -1;
    char name[256] = {};
    termios raw{};
    // Raw settings keep the terminal layer from echoing, translating line ends or waiting for
    // whole lines, any of which would change the bytes or their timing.
    cfmakeraw(&raw);
    // On failure m_master goes back to -1, which is what isValid() tests, and no thread is
    // started.
    if (::openpty(&m_master, &slave, name, &raw, nullptr) != 0) {
        m_master = -1;
        return;
    }
    m_slavePath = QString::fromLocal8Bit(name);
    // Holding the slave open keeps the master readable while the program reopens its end.
    m_slaveKeepAlive = slave;
    if (::pipe2(m_stopPipe, O_CLOEXEC) != 0)
        return;
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_slaveKeepAlive, F_SETFD, FD_CLOEXEC);
    // The thread starts last, since readLoop uses m_master and m_stopPipe without the lock and
    // needs both in place.
    m_reader = std::thread([this] { readLoop(); });
}

PtyPair::~PtyPair()
{
    // The reader must have ended before the descriptors close; otherwise it could poll a number
    // the system has since given to another file. After closeMaster() the thread is already joined
    // and this step is skipped.
    if (m_reader.joinable()) {
        char stop = 1;
        [[maybe_unused]] auto written = ::write(m_stopPipe[1], &stop, 1);
        m_reader.join();
    }
    for (int fd : {m_master, m_slaveKeepAlive, m_stopPipe[0], m_stopPipe[1]})
        if (fd >= 0)
            ::close(fd);
}

void PtyPair::readLoop()
{
    unsigned char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{m_master, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        // Stopping comes before reading, so bytes still waiting in the kernel at that moment are
        // not recorded.
        if (fds[1].revents)
            return;
        // The descriptor is not open; reading on would only fail again at each turn.
        if (fds[0].revents & POLLNVAL)
            return;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = ::read(m_master, buffer, sizeof buffer);
            // One stamp serves the whole read, so bytes that came bunched show a gap of 0 between
            // them. It is taken before the lock, so waiting for a test that holds the lock does
            // not make bytes look late.
            const qint64 at = now();
            if (got <= 0) {
                // EIO while nobody holds the slave; try again shortly.
                ::usleep(1000);
                continue;
            }
            std::lock_guard lock(m_mutex);
            for (ssize_t i = 0; i < got; ++i)
                m_received.append({buffer[i], at});
        }
    }
}

// Writes until all bytes are taken, going on after a partial write from where it stopped. On
// false, a first part may already have been sent.
bool PtyPair::send(const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_master, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                QTest::qWait(1);
                continue;
            }
            return false;
        }
        done += n;
    }
    return true;
}

qsizetype PtyPair::waitingAtSlave() const
{
    int waiting = 0;
    if (m_slaveKeepAlive < 0 || ::ioctl(m_slaveKeepAlive, FIONREAD, &waiting) != 0)
        return -1;
    return waiting;
}

// Stops the reader first, then closes both the master and the slave held here. What was received
// stays readable, and a second call finds nothing left to do.
void PtyPair::closeMaster()
{
    if (m_reader.joinable()) {
        char stop = 1;
        [[maybe_unused]] auto written = ::write(m_stopPipe[1], &stop, 1);
        m_reader.join();
    }
    if (m_master >= 0)
        ::close(m_master);
    m_master = -1;
    if (m_slaveKeepAlive >= 0)
        ::close(m_slaveKeepAlive);
    m_slaveKeepAlive = -1;
}

QList<PtyPair::Byte> PtyPair::received() const
{
    std::lock_guard lock(m_mutex);
    return m_received;
}

QByteArray PtyPair::receivedBytes() const
{
    std::lock_guard lock(m_mutex);
    QByteArray bytes;
    bytes.reserve(m_received.size());
    for (const Byte &b : m_received)
        bytes.append(char(b.value));
    return bytes;
}

void PtyPair::clearReceived()
{
    std::lock_guard lock(m_mutex);
    m_received.clear();
}

// The lock is taken afresh for each look and released between looks, so the reader can go on
// appending.
bool PtyPair::waitForBytes(qsizetype n, int timeoutMs) const
{
    return QTest::qWaitFor(
        [&] {
            std::lock_guard lock(m_mutex);
            return m_received.size() >= n;
        },
        timeoutMs);
}

void PtyPair::waitForQuiet(int quietMs, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    // No size equals -1, so at least one pause of quietMs passes before two looks can agree.
    qsizetype last = -1;
    while (!deadline.hasExpired()) {
        qsizetype size;
        {
            std::lock_guard lock(m_mutex);
            size = m_received.size();
        }
        if (size == last)
            return;
        last = size;
        QTest::qWait(quietMs);
    }
}

bool PtyPair::pointLink(const QString &link, const QString &target)
{
    // The new link is made beside the old one and renamed over it. A leftover from an earlier run
    // is removed first, because symlink fails on an existing path.
    const QByteArray fresh = QFile::encodeName(link + QStringLiteral(".new"));
    ::unlink(fresh.constData());
    return ::symlink(QFile::encodeName(target).constData(), fresh.constData()) == 0
        && ::rename(fresh.constData(), QFile::encodeName(link).constData()) == 0;
}

// Gives one gap fewer than there are bytes, and none for fewer than two. Stamps of 5000000 and
// 15000000 ns give 10.0.
QList<double> PtyPair::gapsMilliseconds(const QList<Byte> &bytes)
{
    QList<double> gaps;
    for (qsizetype i = 1; i < bytes.size(); ++i)
        gaps.append(double(bytes[i].nanoseconds - bytes[i - 1].nanoseconds) / 1e6);
    return gaps;
}

// Reads the reader thread's own CPU clock; gives 0 once the thread is joined, as after
// closeMaster().
double PtyPair::readerCpuSeconds()
{
    clockid_t clock{};
    timespec used{};
    if (!m_reader.joinable() || ::pthread_getcpuclockid(m_reader.native_handle(), &clock) != 0
        || ::clock_gettime(clock, &used) != 0)
        return 0;
    return double(used.tv_sec) + double(used.tv_nsec) / 1e9;
}

QString PtyPair::arrivalProblem(const QList<Byte> &bytes, double pauseMs, double lateMs)
{
    // arrival_j - j * pause may fall below its running maximum over i < j by at most lateMs.
    const auto pause = qint64(pauseMs * 1e6);
    const auto late = qint64(lateMs * 1e6);
    qint64 highest = 0;
    qsizetype highestAt = -1;
    for (qsizetype j = 0; j < bytes.size(); ++j) {
        // Taking j pauses off each arrival makes evenly paced bytes level, so one pass against the
        // highest value covers every pair. With a 10 ms pause and 100 ms allowance, bytes all
        // arriving at once shift by 0, -10, -20 and so on; byte 10 at -100 still passes, byte 11
        // at -110 is reported against byte 0.
        const qint64 shifted = bytes[j].nanoseconds - qint64(j) * pause;
        if (highestAt >= 0 && shifted < highest - late) {
            const double span = double(bytes[j].nanoseconds - bytes[highestAt].nanoseconds) / 1e6;
            return QStringLiteral("bytes %1 to %2 came %3 ms apart, less than %4 pauses allow")
                .arg(highestAt)
                .arg(j)
                .arg(span, 0, 'f', 3)
                .arg(j - highestAt);
        }
        if (highestAt < 0 || shifted > highest) {
            highest = shifted;
            highestAt = j;
        }
    }
    return {};
}
