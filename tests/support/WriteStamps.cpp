// SPDX-License-Identifier: GPL-3.0-or-later
#include "WriteStamps.h"

#include <QFile>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <mutex>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
// Zero means that kind of target is not watched; watch() sets one of the two and zeroes the other.
// They are atomic because write() reads them on whichever thread is writing.
std::atomic<dev_t> g_device{0};
// A pipe is followed by its inode: a remote line's bytes enter ssh's standard input.
std::atomic<ino_t> g_pipe{0};
std::mutex g_mutex;
QList<WriteStamps::Write> g_writes;

qint64 now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

extern "C" ssize_t write(int fd, const void *buffer, size_t count)
{
    // The raw system call does the work, since calling write() here would come straight back into
    // this function.
    const auto written = ssize_t(::syscall(SYS_write, fd, buffer, count));
    const dev_t device = g_device.load(std::memory_order_relaxed);
    const ino_t pipe = g_pipe.load(std::memory_order_relaxed);
    if (written > 0 && (device != 0 || pipe != 0)) {
        // Stamped before fstat() and the lock, so neither their cost nor a wait for the mutex
        // shifts the time.
        const qint64 at = now();
        struct stat status{};
        if (::fstat(fd, &status) == 0
            && ((device != 0 && S_ISCHR(status.st_mode) && status.st_rdev == device)
                || (pipe != 0 && S_ISFIFO(status.st_mode) && status.st_ino == pipe))) {
            std::lock_guard lock(g_mutex);
            // Copies only the bytes the kernel took, so a short write is recorded at its real
            // length.
            g_writes.append({QByteArray(static_cast<const char *>(buffer), written), at});
        }
    }
    return written;
}

namespace WriteStamps {

bool watch(const QString &devicePath)
{
    struct stat status{};
    if (::stat(QFile::encodeName(devicePath).constData(), &status) != 0
        || !(S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode)))
        return false;
    clear();
    g_device = S_ISCHR(status.st_mode) ? status.st_rdev : 0;
    g_pipe = S_ISFIFO(status.st_mode) ? status.st_ino : 0;
    return true;
}

void stop()
{
    // Recording ends but the writes so far stay readable; only clear() or the next watch() drops
    // them.
    g_device = 0;
    g_pipe = 0;
}

void clear()
{
    std::lock_guard lock(g_mutex);
    g_writes.clear();
}

QList<Write> writes()
{
    std::lock_guard lock(g_mutex);
    return g_writes;
}

QByteArray bytes()
{
    QByteArray all;
    // Loops over the copy writes() returns, so the mutex is not held while joining.
    for (const Write &w : writes())
        all += w.bytes;
    return all;
}

QList<Write> fromLog(const QString &logPath)
{
    QList<Write> logged;
    QFile file(logPath);
    if (!file.open(QIODevice::ReadOnly))
        return logged;
    // The records end at the zeros the stamping library grows the log by; one being written
    // as we read is left for the next read.
    QByteArray text = file.readAll();
    if (const qsizetype end = text.indexOf('\0'); end >= 0)
        text.truncate(end);
    // Drops a half-written last line: "5 1\n7 " becomes "5 1\n". Without any newline,
    // lastIndexOf() gives -1 and the text is cut to nothing.
    text.truncate(text.lastIndexOf('\n') + 1);
    for (const QByteArray &line : text.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 2)
            logged.append({QByteArray(fields[1].toInt(), '\0'), fields[0].toLongLong()});
    }
    return logged;
}

void afterWrites(QObject *context, qsizetype count, std::function<void()> action)
{
    auto *poll = new QTimer(context);
    poll->setInterval(1);
    QObject::connect(poll, &QTimer::timeout, context, [poll, count, action = std::move(action)] {
        {
            std::lock_guard lock(g_mutex);
            if (g_writes.size() < count)
                return;
        }
        // The lock is released by now, because the action may call writes() or clear(), or write
        // to the line, and each would block on this non-recursive mutex.
        poll->stop();
        poll->deleteLater();
        action();
    });
    poll->start();
}

// A gap equal to the pause passes: for 10 ms, 10000000 ns is accepted and 9999999 ns is not. An
// empty list passes too, so callers must check the number of writes themselves.
QString pacingProblem(const QList<Write> &writes, double pauseMs)
{
    const auto pause = qint64(pauseMs * 1e6);
    for (qsizetype i = 0; i < writes.size(); ++i) {
        if (writes[i].bytes.size() != 1)
            return QStringLiteral("write %1 carried %2 bytes").arg(i).arg(writes[i].bytes.size());
        if (i > 0 && writes[i].nanoseconds - writes[i - 1].nanoseconds < pause)
            return QStringLiteral("writes %1 and %2 came %3 ms apart")
                .arg(i - 1)
                .arg(i)
                .arg(double(writes[i].nanoseconds - writes[i - 1].nanoseconds) / 1e6, 0, 'f', 3);
    }
    return {};
}

} // namespace WriteStamps
