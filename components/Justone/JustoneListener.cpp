// SPDX-License-Identifier: GPL-3.0-or-later
#include "JustoneListener.h"

#include "Report.h"

#include <QFile>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// Room for a burst of starts at once; the listener drains it on its next turn.
constexpr int kBacklog = 32;
// After accept fails for want of resources, the listener waits this long before it tries again.
constexpr std::chrono::milliseconds kAcceptPause{100};
// Whatever a peer says after its request is a short word; a longer run is dropped unread.
constexpr qsizetype kMaxLaterLine = 512;
} // namespace

JustoneListener::JustoneListener(QObject *parent)
    : QObject(parent)
    , m_resume(new QTimer(this))
{
    m_resume->setSingleShot(true);
    m_resume->setInterval(kAcceptPause);
    connect(m_resume, &QTimer::timeout, this, [this] {
        if (m_notifier)
            m_notifier->setEnabled(true);
    });
}

JustoneListener::~JustoneListener()
{
    close();
}

bool JustoneListener::listen(const QString &path)
{
    close();
    const std::optional<sockaddr_un> address = JustoneChannel::addressOf(path);
    if (!address) {
        m_error = QStringLiteral("the path does not fit in a socket address");
        return false;
    }
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0) {
        m_error = Report::systemError(errno);
        return false;
    }
    bool bound = false;
    auto undo = qScopeGuard([&] {
        m_error = Report::systemError(errno);
        if (bound)
            ::unlink(address->sun_path);
        ::close(descriptor);
    });
    // On Linux the file takes the socket's mode, so no other user can connect even for a moment;
    // the chmod after the bind covers systems where it does not carry over.
    if (::fchmod(descriptor, S_IRUSR | S_IWUSR) != 0)
        return false;
    if (::bind(descriptor, reinterpret_cast<const sockaddr *>(&*address), sizeof *address) != 0)
        return false;
    bound = true;
    struct stat status{};
    if (::chmod(address->sun_path, S_IRUSR | S_IWUSR) != 0 || ::lstat(address->sun_path, &status) != 0
        || ::listen(descriptor, kBacklog) != 0)
        return false;
    undo.dismiss();

    m_descriptor = descriptor;
    m_path = path;
    m_device = quint64(status.st_dev);
    m_inode = quint64(status.st_ino);
    m_error.clear();
    m_notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &JustoneListener::acceptPeers);
    return true;
}

void JustoneListener::close()
{
    if (m_descriptor < 0)
        return;
    delete m_notifier;
    m_notifier = nullptr;
    m_resume->stop();
    ::close(m_descriptor);
    m_descriptor = -1;
    // The next start should find nothing rather than a dead socket, but only ours is removed.
    const QByteArray name = QFile::encodeName(m_path);
    struct stat status{};
    if (::lstat(name.constData(), &status) == 0 && quint64(status.st_dev) == m_device
        && quint64(status.st_ino) == m_inode)
        ::unlink(name.constData());
}

void JustoneListener::acceptPeers()
{
    while (m_peers < JustoneChannel::kMaxPeers) {
        const int descriptor = ::accept4(m_descriptor, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (descriptor < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                // Out of descriptors, say: the connection stays queued and would wake the loop
                // again at once, so look again a little later instead of spinning.
                m_notifier->setEnabled(false);
                m_resume->start();
            }
            return;
        }
        ++m_peers;
        auto *peer = new JustonePeer(descriptor, this);
        connect(peer, &JustonePeer::closed, this, [this] {
            // A place is free again: whoever waits in the queue comes in.
            if (m_peers-- == JustoneChannel::kMaxPeers && m_notifier && !m_resume->isActive())
                m_notifier->setEnabled(true);
        });
        connect(peer, &JustonePeer::lineRead, this, [this, peer](const QByteArray &line) { serve(peer, line); });
    }
    // Full: the rest wait in the kernel's queue until a peer goes, rather than being turned away.
    m_notifier->setEnabled(false);
}

void JustoneListener::serve(JustonePeer *peer, const QByteArray &line)
{
    // Only the first line is a request; later ones are for whoever took it.
    disconnect(peer, &JustonePeer::lineRead, this, nullptr);
    if (!JustoneChannel::isRaiseRequest(line)) {
        emit lineReceived(line, peer);
        return;
    }
    if (m_refuseRaise) {
        peer->reply(JustoneChannel::kNoWindowReply);
        return;
    }
    const std::optional<RaiseRequest> request = JustoneChannel::parseRequest(line);
    if (!request) {
        peer->hangUp();
        return;
    }
    emit raiseRequested(*request);
    peer->reply(JustoneChannel::kRaisedReply);
}
