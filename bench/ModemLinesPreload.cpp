// SPDX-License-Identifier: GPL-3.0-or-later
// Loaded into a terminal program under comparison (LD_PRELOAD): a pseudo-terminal has no
// modem lines, and a program that reads them (TIOCMGET) takes the refusal for a broken line
// and closes it. Here those requests on a pseudo-terminal succeed, reporting DSR, CTS and CD
// up; every other request goes to the kernel unchanged, so the timing of the writes is the
// program's own.
#include <cstdarg>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {
// Unix98 pseudo-terminal slaves.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;

bool isPtySlave(int fd)
{
    struct stat status{};
    if (::fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode))
        return false;
    const unsigned major = ::major(status.st_rdev);
    return major >= kPtySlaveMajorFirst && major <= kPtySlaveMajorLast;
}
} // namespace

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...)
{
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    switch (request) {
    case TIOCMGET:
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC:
        if (isPtySlave(fd)) {
            if (request == TIOCMGET && argument)
                *static_cast<int *>(argument) = TIOCM_DSR | TIOCM_CTS | TIOCM_CD | TIOCM_DTR | TIOCM_RTS;
            return 0;
        }
        break;
    default:
        break;
    }
    return int(::syscall(SYS_ioctl, fd, request, argument));
}
