// SPDX-License-Identifier: GPL-3.0-or-later
#include "JustonePeer.h"

#include "JustoneChannel.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Whatever a peer says after its request is a short word; a longer run is dropped unread.
constexpr qsizetype kMaxLaterLine = 512;
} // namespace

JustonePeer::JustonePeer(int descriptor, QObject *parent)
    : QObject(parent)
    , m_descriptor(descriptor)
    , m_notifier(new QSocketNotifier(descriptor, QSocketNotifier::Read, this))
    , m_deadline(new QTimer(this))
{
    // No read happens in the constructor, so the creator can connect to lineRead() and closed()
    // before the event loop delivers anything.
    connect(m_notifier, &QSocketNotifier::activated, this, &JustonePeer::readAvailable);
    m_deadline->setSingleShot(true);
    connect(m_deadline, &QTimer::timeout, this, &JustonePeer::hangUp);
    // The deadline covers the first line only: readAvailable() stops it once that line is handed
    // on, and the peer may then stay silent for as long as it likes.
    m_deadline->start(JustoneChannel::kRequestTimeout);
}

JustonePeer::~JustonePeer()
{
    if (m_descriptor >= 0) {
        // The notifier is a child and outlives this body, so it must stop watching before the
        // number is closed and can be given to another file.
        m_notifier->setEnabled(false);
        ::close(m_descriptor);
    }
}

void JustonePeer::readAvailable()
{
    using JustoneChannel::kMaxLine;
    // Never more than one line's worth is taken in, so a flood costs nothing.
    char buffer[kMaxLine + 1];
    // The room asked for shrinks by what m_line already holds, so the two together never exceed
    // kMaxLine + 1 bytes.
    const ssize_t count = ::recv(m_descriptor, buffer, size_t(kMaxLine + 1 - m_line.size()), 0);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (count <= 0) {
        // A peer that leaves before its first line gives closed() alone; one whose line was handed
        // on gives closed() and then gone().
        const bool waiting = m_firstLineRead;
        hangUp();
        if (waiting)
            emit gone();
        return;
    }
    m_line.append(buffer, count);
    for (qsizetype end; (end = m_line.indexOf('\n')) >= 0;) {
        // The line is copied and taken out of m_line before the signal: "a\nb" emits "a" and
        // leaves "b" waiting for its end.
        const QByteArray line = m_line.first(end);
        m_line.remove(0, end + 1);
        m_firstLineRead = true;
        m_deadline->stop();
        emit lineRead(line);
        // The receiver may have hung up already.
        if (m_descriptor < 0)
            return;
    }
    if (!m_firstLineRead && m_line.size() > kMaxLine) {
        // Handed on one byte too long, so the reader refuses it for its length.
        m_firstLineRead = true;
        m_deadline->stop();
        const QByteArray line = m_line;
        m_line.clear();
        emit lineRead(line);
    } else if (m_firstLineRead && m_line.size() > kMaxLaterLine) {
        m_line.clear();
    }
}

void JustonePeer::say(QByteArrayView line)
{
    if (m_descriptor < 0)
        return;
    qsizetype sent = 0;
    while (sent < line.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end the
        // process. With a full send buffer MSG_DONTWAIT fails at once, and the rest of the line is
        // dropped.
        const ssize_t count = ::send(m_descriptor, line.data() + sent, size_t(line.size() - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0)
            sent += count;
        else if (count < 0 && errno == EINTR)
            continue;
        else
            break;
    }
}

void JustonePeer::reply(QByteArrayView line)
{
    say(line);
    hangUp();
}

void JustonePeer::hangUp()
{
    if (m_descriptor < 0)
        return;
    m_notifier->setEnabled(false);
    m_deadline->stop();
    ::close(m_descriptor);
    // Set before closed() is emitted, so a slot that calls say() or hangUp() again finds nothing
    // to do.
    m_descriptor = -1;
    emit closed();
    // Deferred because readAvailable() or a slot of this object may still be running further up
    // the stack.
    deleteLater();
}

bool JustonePeer::isGone() const
{
    if (m_descriptor < 0)
        return true;
    // A zero timeout only looks at the present state, so this can be true before the notifier has
    // reported the end.
    pollfd entry{m_descriptor, POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR));
}
