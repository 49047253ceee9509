// SPDX-License-Identifier: GPL-3.0-or-later
#include "TrafficLog.h"

#include "Report.h"

#include <QDateTime>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Received bytes are cut into lines of at most this many, so a stream without line feeds
// still reaches the file as it comes.
constexpr qsizetype kLongestReceivedRun = 256;
// An upload's bytes, this many to a continuation line.
constexpr qsizetype kUploadBytesPerLine = 64;
} // namespace

TrafficLog::TrafficLog(QObject *parent)
    : QObject(parent)
    , m_flush(new QTimer(this))
{
    m_flush->setSingleShot(true);
    m_flush->setInterval(0);
    connect(m_flush, &QTimer::timeout, this, &TrafficLog::flushReceived);
}

TrafficLog::~TrafficLog()
{
    close();
}

bool TrafficLog::open(const QString &path)
{
    close();
    // Without blocking: a named pipe that nobody reads would hold the program at its start, a
    // forwarded request for ever, and a running window at "Log to File…".
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int error = errno;
        m_error = error == ENXIO ? QStringLiteral("A named pipe or socket, not a file")
                                 : QString::fromLocal8Bit(std::strerror(error));
        return false;
    }
    struct stat info{};
    ::fstat(fd, &info);
    // A character device (/dev/null, a terminal) stays non-blocking: a write it cannot take at
    // once is a lost record, not a frozen program.
    if (!S_ISREG(info.st_mode) && !S_ISCHR(info.st_mode)) {
        ::close(fd);
        m_error = S_ISFIFO(info.st_mode) ? QStringLiteral("A named pipe, not a file") : QStringLiteral("Not a file");
        return false;
    }
    if (S_ISREG(info.st_mode))
        ::fcntl(fd, F_SETFL, O_APPEND);
    m_fd = fd;
    m_regular = S_ISREG(info.st_mode);
    m_path = path;
    m_error.clear();
    m_trouble.clear();
    m_lost = 0;
    return true;
}

void TrafficLog::close()
{
    flushReceived();
    if (m_fd < 0)
        return;
    // What went out of an upload under way is kept, though its end is not known here.
    for (const Upload &upload : std::exchange(m_uploads, {}))
        writeUpload(upload, QStringLiteral("still going when the log was closed, %1 so far")
                                .arg(upload.bytes.size() == 1 ? QStringLiteral("1 byte")
                                                              : QStringLiteral("%1 bytes").arg(upload.bytes.size())));
    ::close(std::exchange(m_fd, -1));
    if (m_lost > 0)
        Report::say(QStringLiteral("the log %1 lost %2 of its records: %3").arg(m_path).arg(m_lost).arg(m_trouble));
}

void TrafficLog::sent(const QByteArray &bytes, bool onLine)
{
    if (!isOpen())
        return;
    if (bytes.size() == 1) {
        for (auto upload = m_uploads.rbegin(); upload != m_uploads.rend(); ++upload) {
            if (upload->coming != bytes.front())
                continue;
            upload->coming.reset();
            // The one that did not reach the line is said in the upload's end.
            if (onLine)
                upload->bytes.append(bytes);
            return;
        }
    }
    flushReceived();
    write(onLine ? "sent" : "lost", escaped(bytes));
}

void TrafficLog::received(char byte)
{
    if (!isOpen())
        return;
    m_pending.append(byte);
    if (byte == '\n' || m_pending.size() >= kLongestReceivedRun)
        flushReceived();
    else if (!m_flush->isActive())
        m_flush->start();
}

void TrafficLog::note(const QString &text)
{
    if (!isOpen())
        return;
    flushReceived();
    write("line", escaped(text.toUtf8()));
}

quint64 TrafficLog::beginUpload(const QString &path)
{
    if (!isOpen())
        return 0;
    m_uploads.push_back({++m_nextUpload, path, {}, {}});
    return m_uploads.back().id;
}

void TrafficLog::uploading(quint64 upload, char byte)
{
    const auto found = std::find_if(m_uploads.begin(), m_uploads.end(), [upload](const Upload &u) { return u.id == upload; });
    if (found != m_uploads.end())
        found->coming = byte;
}

void TrafficLog::endUpload(quint64 upload, const ScriptStream::Result &result, const QString &why)
{
    const auto found = std::find_if(m_uploads.begin(), m_uploads.end(), [upload](const Upload &u) { return u.id == upload; });
    if (found == m_uploads.end())
        return;
    const Upload ended = std::move(*found);
    m_uploads.erase(found);
    const auto bytes = [](qint64 count) {
        return count == 1 ? QStringLiteral("1 byte") : QStringLiteral("%1 bytes").arg(count);
    };
    const QString sent = bytes(ended.bytes.size());
    QString end;
    switch (result.end) {
    case ScriptStream::Result::End::Complete:
        end = QStringLiteral("complete, %1").arg(sent);
        break;
    case ScriptStream::Result::End::ControlZ:
        end = QStringLiteral("stopped at the byte 26 (Ctrl-Z), %1").arg(sent);
        break;
    case ScriptStream::Result::End::LineGone:
        end = QStringLiteral("stopped at byte %1 because the line went away, %2").arg(result.sent + 1).arg(sent);
        break;
    case ScriptStream::Result::End::Stopped:
        end = QStringLiteral("stopped by request at byte %1, %2").arg(result.sent + 1).arg(sent);
        break;
    case ScriptStream::Result::End::Failed:
        end = QStringLiteral("stopped at byte %1 (%2), %3").arg(result.sent + 1).arg(why, sent);
        break;
    }
    writeUpload(ended, end);
}

void TrafficLog::writeUpload(const Upload &upload, const QString &end)
{
    flushReceived();
    QStringList lines;
    for (qsizetype at = 0; at < upload.bytes.size(); at += kUploadBytesPerLine)
        lines.append(escaped(upload.bytes.mid(at, kUploadBytesPerLine)));
    write("upload", escaped(QStringLiteral("%1: %2").arg(upload.script, end).toUtf8()), lines);
}

void TrafficLog::flushReceived()
{
    m_flush->stop();
    if (m_pending.isEmpty() || !isOpen())
        return;
    const QByteArray bytes = std::exchange(m_pending, {});
    write("recv", escaped(bytes));
}

void TrafficLog::write(const char *mark, const QString &text, const QStringList &continued)
{
    const auto record = [mark, &continued](const QString &text) {
        QString whole = QStringLiteral("%1 %2 %3\n")
                            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")),
                                 QLatin1StringView(mark), text);
        for (const QString &line : continued)
            whole += QStringLiteral("  %1\n").arg(line);
        return whole.toUtf8();
    };
    // Written at once, unbuffered: a technician reads the file while the panel runs, and a
    // crash must not take the tail.
    if (m_lost > 0) {
        // The file takes records again: first it says what it is missing.
        const QString gap = QStringLiteral("log %1 records lost: %2").arg(m_lost).arg(m_trouble);
        const QByteArray line = QStringLiteral("%1 %2\n")
                                    .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")),
                                         escaped(gap.toUtf8()))
                                    .toUtf8();
        if (!writeWhole(line)) {
            ++m_lost;
            return;
        }
        Report::say(QStringLiteral("the log %1 is written again; %2 records were lost").arg(m_path).arg(m_lost));
        m_lost = 0;
        m_trouble.clear();
        emit troubleChanged();
    }
    if (writeWhole(record(text)))
        return;
    if (m_lost++ == 0) {
        Report::say(QStringLiteral("the log %1 cannot be written (%2); records are lost until it can")
                        .arg(m_path, m_trouble));
        emit troubleChanged();
    }
}

bool TrafficLog::writeWhole(const QByteArray &data)
{
    struct stat before{};
    const bool known = m_regular && ::fstat(m_fd, &before) == 0;
    qsizetype done = 0;
    int error = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(m_fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += n;
    }
    if (done == data.size())
        return true;
    m_trouble = QString::fromLocal8Bit(std::strerror(error));
    // A cut record would read as a whole one; it is taken back, unless someone else has
    // appended behind it since.
    struct stat after{};
    if (done > 0 && known && ::fstat(m_fd, &after) == 0 && after.st_size == before.st_size + done)
        [[maybe_unused]] const int ignored = ::ftruncate(m_fd, before.st_size);
    return false;
}

QString TrafficLog::escaped(const QByteArray &bytes)
{
    QString text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '\r':
            text += QStringLiteral("\\r");
            break;
        case '\n':
            text += QStringLiteral("\\n");
            break;
        case '\t':
            text += QStringLiteral("\\t");
            break;
        case '\\':
            text += QStringLiteral("\\\\");
            break;
        default:
            if (byte < 0x20 || byte >= 0x7F)
                text += QStringLiteral("\\x%1").arg(byte, 2, 16, QLatin1Char('0'));
            else
                text += QLatin1Char(c);
        }
    }
    return text;
}
