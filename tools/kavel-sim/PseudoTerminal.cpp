// SPDX-License-Identifier: GPL-3.0-or-later
#include "PseudoTerminal.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

QString systemError(const char *what)
{
    return QStringLiteral("%1: %2").arg(QString::fromLatin1(what), QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

PseudoTerminal::~PseudoTerminal()
{
    if (!m_linkPath.isEmpty()) {
        // Only our own link goes: someone may have pointed the name elsewhere meanwhile.
        char target[4096] = {};
        const ssize_t length = ::readlink(m_linkPath.constData(), target, sizeof target - 1);
        if (length > 0 && QByteArray(target, length) == m_devicePath)
            ::unlink(m_linkPath.constData());
    }
    if (m_slave >= 0)
        ::close(m_slave);
    if (m_master >= 0)
        ::close(m_master);
}

QString PseudoTerminal::open()
{
    termios settings{};
    cfmakeraw(&settings);
    settings.c_cflag &= ~tcflag_t(CSTOPB | PARENB | CRTSCTS);
    settings.c_cflag |= CS8 | CLOCAL | CREAD;
    cfsetispeed(&settings, B9600);
    cfsetospeed(&settings, B9600);
    char name[256] = {};
    if (::openpty(&m_master, &m_slave, name, &settings, nullptr) != 0)
        return systemError("cannot open a pseudo-terminal");
    m_devicePath = name;
    // Holding the slave keeps it raw and the master readable while the program closes and
    // reopens its end; and a raw slave never echoes our replies back to us.
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    return {};
}

QString PseudoTerminal::link(const QString &linkPath)
{
    const QByteArray path = linkPath.toLocal8Bit();
    struct stat existing{};
    if (::lstat(path.constData(), &existing) == 0) {
        // A link left behind by an earlier run is replaced; anything else is not ours to touch.
        if (!S_ISLNK(existing.st_mode))
            return QStringLiteral("cannot link %1: it exists and is not a symbolic link").arg(linkPath);
        if (::unlink(path.constData()) != 0)
            return systemError("cannot replace the old link");
    }
    if (::symlink(m_devicePath.constData(), path.constData()) != 0)
        return systemError("cannot make the link");
    m_linkPath = path;
    return {};
}
