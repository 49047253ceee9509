// SPDX-License-Identifier: GPL-3.0-or-later
#include "TrafficLog.h"

#include <QDateTime>
#include <QTimer>

#include <utility>

namespace {
// Received bytes are cut into lines of at most this many, so a stream without line feeds
// still reaches the file as it comes.
constexpr qsizetype kLongestReceivedRun = 256;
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
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        m_error = m_file.errorString();
        m_file.setFileName(QString());
        return false;
    }
    m_error.clear();
    return true;
}

void TrafficLog::close()
{
    flushReceived();
    if (m_file.isOpen())
        m_file.close();
}

void TrafficLog::sent(const QByteArray &bytes, bool onLine)
{
    if (!isOpen())
        return;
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
    write("line", text);
}

void TrafficLog::flushReceived()
{
    m_flush->stop();
    if (m_pending.isEmpty() || !isOpen())
        return;
    const QByteArray bytes = std::exchange(m_pending, {});
    write("recv", escaped(bytes));
}

void TrafficLog::write(const char *mark, const QString &text)
{
    const QString line = QStringLiteral("%1 %2 %3\n")
                             .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")),
                                  QLatin1StringView(mark), text);
    m_file.write(line.toUtf8());
    // A technician reads the file while the panel runs, and a crash must not take the tail.
    m_file.flush();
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
