// SPDX-License-Identifier: GPL-3.0-or-later
#include "TrafficLog.h"

#include "Escapes.h"
#include "FileName.h"
#include "Report.h"

#include <QDateTime>
#include <QTimer>

#include <algorithm>
#include <utility>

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
    if (!m_file.open(path, OutputFile::Mode::Append, &m_error, m_lineDevice ? m_lineDevice() : QString()))
        return false;
    m_path = path;
    m_error.clear();
    m_trouble.clear();
    m_lost = 0;
    return true;
}

void TrafficLog::close()
{
    flushReceived();
    if (!isOpen())
        return;
    // What went out of an upload under way is kept, though its end is not known here.
    for (const Upload &upload : std::exchange(m_uploads, {}))
        writeUpload(upload, QStringLiteral("still going when the log was closed, %1 so far")
                                .arg(upload.bytes.size() == 1 ? QStringLiteral("1 byte")
                                                              : QStringLiteral("%1 bytes").arg(upload.bytes.size())));
    m_file.close();
    if (m_lost > 0)
        Report::say(QStringLiteral("the log %1 lost %2 of its records: %3").arg(m_path).arg(m_lost).arg(m_trouble));
}

void TrafficLog::reopen()
{
    if (!isOpen())
        return;
    flushReceived();
    followPath(true);
}

void TrafficLog::sent(const QByteArray &bytes, bool onLine)
{
    if (!isOpen())
        return;
    flushReceived();
    write(onLine ? "sent" : "lost", Escapes::encode(bytes));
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
    write("line", Escapes::encode(text.toUtf8()));
}

quint64 TrafficLog::beginUpload(const QString &path)
{
    if (!isOpen())
        return 0;
    m_uploads.push_back({++m_nextUpload, path, {}});
    return m_uploads.back().id;
}

void TrafficLog::uploaded(quint64 upload, char byte)
{
    const auto found = std::find_if(m_uploads.begin(), m_uploads.end(), [upload](const Upload &u) { return u.id == upload; });
    if (found != m_uploads.end())
        found->bytes.append(byte);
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
        lines.append(Escapes::encode(upload.bytes.mid(at, kUploadBytesPerLine)));
    // The script's name as its bytes, whatever the locale that wrote it.
    write("upload", Escapes::encode(FileName::encode(QStringLiteral("%1: %2").arg(upload.script, end))), lines);
}

void TrafficLog::flushReceived()
{
    m_flush->stop();
    if (m_pending.isEmpty() || !isOpen())
        return;
    const QByteArray bytes = std::exchange(m_pending, {});
    write("recv", Escapes::encode(bytes));
}

QByteArray TrafficLog::line(const char *mark, const QString &text) const
{
    return QStringLiteral("%1 %2 %3\n")
        .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")), QLatin1StringView(mark),
             Escapes::encode(text.toUtf8()))
        .toUtf8();
}

bool TrafficLog::followPath(bool asked)
{
    if (!asked && m_file.isAt(m_path))
        return true;
    // The file the path names now, made as Log to File makes it; the old one is left to
    // whoever moved it.
    OutputFile fresh;
    QString why;
    if (!fresh.open(m_path, OutputFile::Mode::Append, &why, m_lineDevice ? m_lineDevice() : QString())) {
        if (m_lost++ == 0) {
            m_trouble = QStringLiteral("its file was renamed or removed, and it cannot be made anew: %1").arg(why);
            Report::say(QStringLiteral("the log %1 cannot be written (%2); records are lost until it can")
                            .arg(m_path, m_trouble));
            emit troubleChanged();
        }
        return false;
    }
    m_file.takeFrom(fresh);
    const QString text = asked ? QStringLiteral("reopened at %1 as asked").arg(m_path)
                               : QStringLiteral("reopened at %1: the file it wrote to was renamed or removed").arg(m_path);
    QString trouble;
    m_file.writeAll(line("log", text), &trouble);
    return true;
}

void TrafficLog::write(const char *mark, const QString &text, const QStringList &continued)
{
    if (!followPath(false))
        return;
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
                                         Escapes::encode(gap.toUtf8()))
                                    .toUtf8();
        if (!m_file.writeAll(line, &m_trouble)) {
            ++m_lost;
            return;
        }
        Report::say(QStringLiteral("the log %1 is written again; %2 records were lost").arg(m_path).arg(m_lost));
        m_lost = 0;
        m_trouble.clear();
        emit troubleChanged();
    }
    if (m_file.writeAll(record(text), &m_trouble))
        return;
    if (m_lost++ == 0) {
        Report::say(QStringLiteral("the log %1 cannot be written (%2); records are lost until it can")
                        .arg(m_path, m_trouble));
        emit troubleChanged();
    }
}
