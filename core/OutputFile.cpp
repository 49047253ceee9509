// SPDX-License-Identifier: GPL-3.0-or-later
#include "OutputFile.h"

#include "FileName.h"
#include "Report.h"

#include <QFile>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

OutputFile::~OutputFile()
{
    close();
}

namespace {
bool sameNode(const struct stat &a, const struct stat &b)
{
    // Inode numbers are unique only within one file system, so both must match. Hard links to one
    // file therefore count as the same.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Compared by device number, so a link by id, a second node of the device and the name the
// line was opened by are all one.
bool isLineDevice(const struct stat &file, const QString &lineDevice)
{
    if (lineDevice.isEmpty() || !S_ISCHR(file.st_mode))
        return false;
    struct stat line{};
    // st_rdev is the device a node stands for, while st_dev is the file system holding the node. A
    // line device that cannot be looked up matches nothing.
    return ::stat(FileName::encode(lineDevice).constData(), &line) == 0 && S_ISCHR(line.st_mode)
           && line.st_rdev == file.st_rdev;
}
} // namespace

// The descriptor goes into m_fd only after every check has passed, so any failure leaves the
// object closed.
bool OutputFile::open(const QString &path, Mode mode, QString *why, const QString &lineDevice)
{
    close();
    // O_NONBLOCK makes a pipe without a reader fail with ENXIO instead of waiting, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. O_TRUNC is left out because the kind of
    // file is not known yet.
    const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (mode == Mode::Append ? O_APPEND : 0);
    const int fd = ::open(FileName::encode(path).constData(), flags, 0666);
    if (fd < 0) {
        const int error = errno;
        *why = error == ENXIO ? QStringLiteral("A named pipe or socket, not a file") : Report::systemError(error);
        return false;
    }
    struct stat info{};
    const bool known = ::fstat(fd, &info) == 0;
    // A character device (/dev/null, a terminal) stays non-blocking: a write it cannot take at
    // once is a lost record, not a frozen program. A script is a plain file or nothing.
    if (known && isLineDevice(info, lineDevice)) {
        ::close(fd);
        *why = QStringLiteral("It is COM2's own device (%1): its records would go to the unit").arg(lineDevice);
        return false;
    }
    const bool device = known && S_ISCHR(info.st_mode) && mode == Mode::Append;
    // A pipe that does have a reader opens without error and is turned away here.
    if (!known || (!S_ISREG(info.st_mode) && !device)) {
        ::close(fd);
        *why = S_ISFIFO(info.st_mode) ? QStringLiteral("A named pipe, not a file") : QStringLiteral("Not a file");
        return false;
    }
    // Emptied only now that it is known to be a file of ours to write.
    if (mode == Mode::Replace && ::ftruncate(fd, 0) != 0) {
        *why = Report::systemError(errno);
        ::close(fd);
        return false;
    }
    m_regular = S_ISREG(info.st_mode);
    // F_SETFL sets the status flags anew, which ends non-blocking mode for a plain file, so
    // O_APPEND has to be given again.
    if (m_regular)
        ::fcntl(fd, F_SETFL, mode == Mode::Append ? O_APPEND : 0);
    m_fd = fd;
    return true;
}

bool OutputFile::isAt(const QString &path) const
{
    // With nothing open the answer is also true, where holds() says false.
    if (m_fd < 0 || !m_regular)
        return true;
    struct stat opened{};
    struct stat named{};
    if (::fstat(m_fd, &opened) != 0)
        return true;
    return ::stat(FileName::encode(path).constData(), &named) == 0 && sameNode(opened, named);
}

bool OutputFile::holds(const QString &path) const
{
    struct stat opened{};
    struct stat named{};
    return m_fd >= 0 && ::fstat(m_fd, &opened) == 0 && ::stat(FileName::encode(path).constData(), &named) == 0
           && sameNode(opened, named);
}

bool OutputFile::isSameFileAs(const OutputFile &other) const
{
    struct stat mine{};
    struct stat theirs{};
    return m_fd >= 0 && other.m_fd >= 0 && ::fstat(m_fd, &mine) == 0 && ::fstat(other.m_fd, &theirs) == 0
           && sameNode(mine, theirs);
}

void OutputFile::takeFrom(OutputFile &other)
{
    close();
    // The other gives up its descriptor, so only one of the two will close it.
    m_fd = std::exchange(other.m_fd, -1);
    m_regular = other.m_regular;
}

void OutputFile::close()
{
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
}

bool OutputFile::writeAll(QByteArrayView data, QString *why)
{
    struct stat before{};
    // Only a plain file can be cut back, so its size is noted before the first write.
    const bool known = m_regular && ::fstat(m_fd, &before) == 0;
    qsizetype done = 0;
    int error = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(m_fd, data.data() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that takes nothing sets no errno; it is reported as a full disk, and
            // stopping keeps the loop from spinning.
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += n;
    }
    if (done == data.size())
        return true;
    *why = Report::systemError(error);
    struct stat after{};
    // Cut back only if the file grew by exactly what was written here, as otherwise another
    // writer's records could go too. With 1000 bytes before and 30 of 80 written, a size of 1030
    // is cut to 1000. The seek matters without O_APPEND: the next write would otherwise start at
    // 1030 and leave a hole.
    if (done > 0 && known && ::fstat(m_fd, &after) == 0 && after.st_size == before.st_size + done
        && ::ftruncate(m_fd, before.st_size) == 0)
        ::lseek(m_fd, before.st_size, SEEK_SET);
    return false;
}
