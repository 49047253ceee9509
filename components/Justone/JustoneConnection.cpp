// SPDX-License-Identifier: GPL-3.0-or-later
#include "JustoneConnection.h"

#include <QDeadlineTimer>

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// The listener drains its queue on every turn of its loop, and holds hundreds of connections
// before it leaves any there; one that lets the queue stay full that long is stuck.
constexpr std::chrono::milliseconds kConnectTimeout = JustoneChannel::kAnswerTimeout;
// Limits a whole writeLine() call, however many partial sends it takes.
constexpr std::chrono::milliseconds kWriteTimeout{1000};
// A full backlog refuses a non-blocking connect at once; the listener drains it soon after.
constexpr std::chrono::milliseconds kConnectRetry{10};

// Waits for events on a descriptor until the deadline, or for the interrupt descriptor to be
// readable: 1 for the descriptor, 2 for the interrupt, 0 when the deadline passed first.
int waitFor(int descriptor, short events, const QDeadlineTimer &deadline, int interruptDescriptor = -1)
{
    pollfd entries[2] = {{descriptor, events, 0}, {interruptDescriptor, POLLIN, 0}};
    const nfds_t count = interruptDescriptor >= 0 ? 2 : 1;
    for (;;) {
        // The remaining time is taken afresh each round, so repeated signals cannot stretch the
        // wait past the deadline.
        const int result = ::poll(entries, count, int(deadline.remainingTime()));
        // An error or hang-up also counts as ready, since poll reports those unasked; the send or
        // recv that follows finds out which. When both descriptors are ready, the interrupt wins.
        if (result > 0)
            return count == 2 && entries[1].revents ? 2 : 1;
        if (result == 0)
            return 0;
        if (errno != EINTR)
            return 0;
        // A signal's handler writes to the interrupt descriptor, which the next poll sees.
    }
}
} // namespace

JustoneConnection::JustoneConnection(const QString &path)
{
    const std::optional<sockaddr_un> address = JustoneChannel::addressOf(path);
    if (!address)
        return;
    // Non-blocking, so connect, send and recv return at once and the waiting is done against a
    // deadline. Close-on-exec keeps a program started later from holding the connection open.
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0)
        return;
    const QDeadlineTimer deadline(kConnectTimeout);
    while (::connect(descriptor, reinterpret_cast<const sockaddr *>(&*address), sizeof *address) != 0) {
        // In this switch, continue tries the connect again, while break goes on to the close and
        // return below.
        switch (errno) {
        case EINTR:
            continue;
        // Nothing at the path, or a socket file nobody listens on, as a crash leaves behind.
        case ENOENT:
        case ECONNREFUSED:
            m_status = Status::NoListener;
            break;
        case EAGAIN:
            if (!deadline.hasExpired()) {
                ::poll(nullptr, 0, int(kConnectRetry.count()));
                continue;
            }
            // Somebody does listen here, so this stays apart from NoListener, which lets a start
            // claim the path.
            m_status = Status::Busy;
            break;
        default:
            m_status = Status::Failed;
            break;
        }
        ::close(descriptor);
        return;
    }
    m_descriptor = descriptor;
    m_status = Status::Connected;
}

// The kernel recorded these credentials when the other side began to listen. Gives -1 when not
// connected or when the kernel has no process number to give.
qint64 JustoneConnection::peerProcess() const
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (m_descriptor < 0 || ::getsockopt(m_descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0
        || credentials.pid <= 0)
        return -1;
    return credentials.pid;
}

JustoneConnection::~JustoneConnection()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

// The caller supplies the line end. On false, part of the line may already have gone out.
bool JustoneConnection::writeLine(QByteArrayView line)
{
    if (m_descriptor < 0)
        return false;
    const QDeadlineTimer deadline(kWriteTimeout);
    qsizetype sent = 0;
    while (sent < line.size()) {
        // Without MSG_NOSIGNAL, a peer that hung up would raise SIGPIPE, which by default ends the
        // program; this way the send just fails.
        const ssize_t count = ::send(m_descriptor, line.data() + sent, size_t(line.size() - sent), MSG_NOSIGNAL);
        if (count > 0)
            sent += count;
        else if (count < 0 && errno == EINTR)
            continue;
        else if (count < 0 && errno == EAGAIN && waitFor(m_descriptor, POLLOUT, deadline) == 1)
            continue;
        else
            return false;
    }
    return true;
}

JustoneConnection::Read JustoneConnection::readLine(QByteArray *line, std::chrono::milliseconds timeout,
                                                    int interruptDescriptor)
{
    const QDeadlineTimer deadline(timeout);
    for (;;) {
        // Searched before any wait, as one recv may bring several lines: of "a\nb\n" this call
        // returns "a", and the next returns "b" without touching the socket.
        const qsizetype end = m_buffer.indexOf('\n');
        if (end >= 0) {
            *line = m_buffer.first(end);
            m_buffer.remove(0, end + 1);
            return Read::Line;
        }
        // Keeps a peer that never ends its line from growing the buffer without limit: it stops at
        // kMaxLine plus at most one 512-byte read.
        if (m_descriptor < 0 || m_buffer.size() > JustoneChannel::kMaxLine)
            return Read::Closed;
        const int ready = waitFor(m_descriptor, POLLIN, deadline, interruptDescriptor);
        if (ready == 0)
            return Read::TimedOut;
        if (ready == 2)
            return Read::Interrupted;
        char buffer[512];
        const ssize_t count = ::recv(m_descriptor, buffer, sizeof buffer, 0);
        if (count < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // Zero is the end of the stream; an unfinished line is not handed out.
        if (count <= 0)
            return Read::Closed;
        m_buffer.append(buffer, count);
    }
}

namespace JustoneChannel {

// Once somebody is known to listen, each failure gives Unanswered. TJustOne then ends the new
// start instead of claiming the path, as it may after NoListener or Failed.
RaiseResult sendRequest(const QString &path, const RaiseRequest &request)
{
    JustoneConnection connection(path);
    switch (connection.status()) {
    case JustoneConnection::Status::Connected:
        break;
    case JustoneConnection::Status::NoListener:
        return RaiseResult::NoListener;
    case JustoneConnection::Status::Busy:
        return RaiseResult::Unanswered;
    case JustoneConnection::Status::Failed:
        return RaiseResult::Failed;
    }
    if (!connection.writeLine(encodeRequest(request)))
        return RaiseResult::Unanswered;
    QByteArray answer;
    if (connection.readLine(&answer, kAnswerTimeout) != JustoneConnection::Read::Line)
        return RaiseResult::Unanswered;
    // The reply constants carry their "\n" but readLine() strips it, so "no window\n" is compared
    // as "no window".
    if (answer == kNoWindowReply.chopped(1))
        return RaiseResult::NoWindow;
    return answer == kRaisedReply.chopped(1) ? RaiseResult::Raised : RaiseResult::Unanswered;
}

bool hasListener(const QString &path)
{
    // Connects and hangs up without sending a line. Busy counts too, since only a listener can
    // have a full queue.
    const JustoneConnection connection(path);
    return connection.status() == JustoneConnection::Status::Connected
        || connection.status() == JustoneConnection::Status::Busy;
}

} // namespace JustoneChannel
