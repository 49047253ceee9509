// SPDX-License-Identifier: GPL-3.0-or-later
#include "HeldLocks.h"

#include <QFile>

#include <array>
#include <atomic>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {
struct Slot
{
    std::atomic<bool> used{false};
    std::atomic<bool> ready{false};
    char path[PATH_MAX] = {};
};
// A program holds one port, a test a few; more than this is never open at once.
std::array<Slot, 16> held;

// The decimal digits of n, for comparing with a lock's first line without the C library.
int formatPid(long n, char *out)
{
    char reversed[24];
    int count = 0;
    do {
        reversed[count++] = char('0' + n % 10);
        n /= 10;
    } while (n > 0 && count < int(sizeof reversed));
    for (int i = 0; i < count; ++i)
        out[i] = reversed[count - 1 - i];
    return count;
}

bool namesThisProcess(const char *path)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char head[64];
    const ssize_t got = ::read(fd, head, sizeof head);
    ::close(fd);
    if (got <= 0)
        return false;
    char own[24];
    const int digits = formatPid(long(::getpid()), own);
    // Text locks start with the owner's process number, padded with blanks, on a line of its own.
    ssize_t at = 0;
    while (at < got && head[at] == ' ')
        ++at;
    if (got - at < digits || std::memcmp(head + at, own, size_t(digits)) != 0)
        return false;
    return at + digits == got || head[at + digits] == '\n';
}
} // namespace

int HeldLocks::hold(const QString &lockPath)
{
    const QByteArray native = QFile::encodeName(lockPath);
    if (native.isEmpty() || native.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < int(held.size()); ++i) {
        bool expected = false;
        if (!held[i].used.compare_exchange_strong(expected, true))
            continue;
        std::memcpy(held[i].path, native.constData(), size_t(native.size()) + 1);
        held[i].ready.store(true);
        return i;
    }
    return -1;
}

void HeldLocks::release(int slot)
{
    if (slot < 0 || slot >= int(held.size()))
        return;
    held[slot].ready.store(false);
    held[slot].used.store(false);
}

void HeldLocks::removeAtOnce() noexcept
{
    for (Slot &slot : held) {
        if (slot.ready.load() && namesThisProcess(slot.path))
            ::unlink(slot.path);
    }
}
