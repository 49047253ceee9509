// SPDX-License-Identifier: GPL-3.0-or-later
#include "ScriptRecorder.h"

#include "Report.h"
#include "ScriptReader.h"
#include "TrafficLog.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// A script is read up to its first Ctrl-Z: a recorded one ends its replay there.
constexpr char kScriptEnd = Script::kEndOfScript;

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}
} // namespace

ScriptRecorder::ScriptRecorder(QObject *parent)
    : QObject(parent)
{
}

ScriptRecorder::~ScriptRecorder()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool ScriptRecorder::start(const QString &path)
{
    stop();
    // Opened without blocking, and only a plain file kept: a named pipe nobody reads would hold
    // the window, and a device is no script.
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int error = errno;
        m_error = error == ENXIO ? QStringLiteral("A named pipe or socket, not a file") : systemReason(error);
        return false;
    }
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        m_error = S_ISDIR(info.st_mode) ? systemReason(EISDIR) : QStringLiteral("Not a file");
        return false;
    }
    // Emptied only now that it is known to be a file of ours to write.
    if (::ftruncate(fd, 0) != 0) {
        m_error = systemReason(errno);
        ::close(fd);
        return false;
    }
    ::fcntl(fd, F_SETFL, 0);
    m_fd = fd;
    m_path = path;
    m_bytes = 0;
    m_error.clear();
    emit changed();
    return true;
}

void ScriptRecorder::stop()
{
    if (m_fd < 0)
        return;
    ::close(std::exchange(m_fd, -1));
    emit changed();
}

void ScriptRecorder::record(const QByteArray &command)
{
    if (m_fd < 0 || command.isEmpty())
        return;
    qsizetype done = 0;
    while (done < command.size()) {
        const ssize_t n = ::write(m_fd, command.constData() + done, size_t(command.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            // A part of a command would replay as a command the unit never got: the file keeps
            // whole commands only.
            if (done > 0)
                [[maybe_unused]] const int ignored = ::ftruncate(m_fd, m_bytes);
            const QString text = QStringLiteral("recording to %1 stopped: %2; it keeps the %3 bytes before")
                                     .arg(m_path, systemReason(error))
                                     .arg(m_bytes);
            Report::say(text);
            m_error = systemReason(error);
            stop();
            emit warned(text);
            return;
        }
        done += n;
    }
    m_bytes += done;
    emit changed();
    if (command.contains(kScriptEnd)) {
        const QString text = QStringLiteral("the command %1 holds a byte 26: a replay of %2 ends there")
                                 .arg(TrafficLog::escaped(command), m_path);
        Report::say(text);
        emit warned(text);
    }
}
