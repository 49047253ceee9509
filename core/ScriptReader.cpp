// SPDX-License-Identifier: GPL-3.0-or-later
#include "ScriptReader.h"

#include "FileName.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Script {

// Finds, opens and reads a script byte by byte, turning each system failure into an Error and the
// operator's words for it. A Reader is opened once, then next() is called until it returns a
// negative value, and close() gives the final verdict. The open, read and close paths all hand
// their errno to fail(), which stores both it and the Error chosen from it, so message() can be
// asked later.
QString messageFor(Error error, int systemError)
{
    // The unit's operators know these messages.
    switch (error) {
    case Error::None:
        return {};
    case Error::FileNotFound:
        return QStringLiteral("File not found");
    case Error::InvalidFilename:
        return QStringLiteral("Invalid filename");
    case Error::TooManyOpenFiles:
        return QStringLiteral("Too many open files");
    case Error::AccessDenied:
        return QStringLiteral("File access denied");
    case Error::InvalidDrive:
        return QStringLiteral("Invalid drive");
    case Error::IoError:
        return QStringLiteral("I/O error %1").arg(systemError);
    }
    return {};
}

namespace {
// stat() follows links, so a link counts as its target; a dangling link, like any other stat()
// failure, gives false.
bool isOrdinaryFile(const char *path)
{
    struct stat status{};
    return ::stat(path, &status) == 0 && S_ISREG(status.st_mode);
}
} // namespace

QString findFixed(const QString &name)
{
    const QByteArray wanted = FileName::encode(name);
    // The exact spelling wins over a neighbour that differs only in case; without it, the first
    // match readdir() happens to give is taken.
    if (isOrdinaryFile(wanted.constData()))
        return name;
    // Read the folder as bytes: a neighbour whose name is not valid text must not hide a match.
    DIR *dir = ::opendir(".");
    if (!dir)
        return {};
    QString found;
    while (const dirent *entry = ::readdir(dir)) {
        if (::strcasecmp(entry->d_name, wanted.constData()) == 0 && isOrdinaryFile(entry->d_name)) {
            found = FileName::decode(entry->d_name);
            break;
        }
    }
    ::closedir(dir);
    return found;
}

Reader::~Reader()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

Error Reader::fail(int systemError)
{
    m_systemError = systemError;
    switch (systemError) {
    // For a missing a/b/s1, the error is FileNotFound if a/b is a folder and InvalidFilename if it
    // is not.
    case ENOENT: {
        // A missing folder on the way is a bad name, a missing last part a missing file.
        const QByteArray folder = FileName::encode(QFileInfo(FileName::decode(m_path)).absolutePath());
        struct stat status{};
        m_error = ::stat(folder.constData(), &status) == 0 && S_ISDIR(status.st_mode) ? Error::FileNotFound
                                                                                        : Error::InvalidFilename;
        break;
    }
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        m_error = Error::InvalidFilename;
        break;
    case EMFILE:
    case ENFILE:
        m_error = Error::TooManyOpenFiles;
        break;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY:
        m_error = Error::AccessDenied;
        break;
    case ENODEV:
    case ENXIO:
        m_error = Error::InvalidDrive;
        break;
    default:
        m_error = Error::IoError;
        break;
    }
    return m_error;
}

Error Reader::open(const QString &path)
{
    m_path = FileName::encode(path);
    m_fd = ::open(m_path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (m_fd < 0)
        return fail(errno);
    // The type is checked on the open descriptor, so the file checked is the one read, even if the
    // path is replaced meanwhile.
    struct stat status{};
    if (::fstat(m_fd, &status) != 0)
        return fail(errno);
    if (!S_ISREG(status.st_mode))
        return fail(S_ISDIR(status.st_mode) ? EISDIR : EACCES);
    m_size = status.st_size;
    return Error::None;
}

int Reader::next()
{
    // A failure is sticky: later calls give kFailed again without another read.
    if (m_error != Error::None)
        return kFailed;
    if (m_ended || m_fd < 0)
        return kEnd;
    if (m_pos == m_filled) {
        // Read no further than the size it had when it opened: a script being recorded grows
        // with every byte its own replay sends, and would stream for ever.
        const qint64 left = m_size - m_read;
        // A 5000-byte script is read as 4096 and then 904 bytes; the next refill finds 0 left and
        // ends, even if the file has grown.
        if (left <= 0) {
            m_ended = true;
            return kEnd;
        }
        ssize_t got;
        do
            got = ::read(m_fd, m_buffer, size_t(std::min<qint64>(left, qint64(sizeof m_buffer))));
        while (got < 0 && errno == EINTR);
        if (got < 0) {
            fail(errno);
            return kFailed;
        }
        // The file was shortened after it was opened; this counts as an ordinary end.
        if (got == 0) {
            m_ended = true;
            return kEnd;
        }
        m_filled = got;
        m_pos = 0;
        m_read += got;
    }
    // Without the unsigned cast, where char is signed, byte 0xFF would become -1 and pass for
    // kEnd, and 0xFE for kFailed.
    const int byte = static_cast<unsigned char>(m_buffer[m_pos++]);
    if (byte == kEndOfScript) {
        // Bytes after the Ctrl-Z may still be in the buffer; this flag keeps later calls from
        // returning them.
        m_ended = true;
        m_endedAtControlZ = true;
        return kEnd;
    }
    return byte;
}

Error Reader::close()
{
    const int fd = m_fd;
    // Cleared before closing, so the destructor cannot close the same number again.
    m_fd = -1;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
        return fail(errno);
    // An earlier read failure is still reported here, even when the close itself succeeds.
    return m_error;
}

} // namespace Script
