#include "JustoneChannel.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace JustoneChannel {

namespace {
constexpr QByteArrayView kVerb = "raise";
constexpr QByteArrayView kActivationField = "XDG_ACTIVATION_TOKEN=";
constexpr QByteArrayView kStartupField = "DESKTOP_STARTUP_ID=";

// The second start is about to end; a first instance that takes longer than this is stuck.
constexpr std::chrono::milliseconds kConnectTimeout{1000};
constexpr std::chrono::milliseconds kWriteTimeout{1000};
// A full backlog refuses a non-blocking connect at once; the listener drains it soon after.
constexpr std::chrono::milliseconds kConnectRetry{10};
// Room for a burst of starts at once; the listener drains it on its next turn.
constexpr int kBacklog = 32;
// After accept fails for want of resources, the listener waits this long before it tries again.
constexpr std::chrono::milliseconds kAcceptPause{100};

std::optional<sockaddr_un> addressOf(const QString &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    // The name needs its terminating NUL in the address, and an empty one would be abstract.
    if (name.isEmpty() || size_t(name.size()) >= sizeof address.sun_path || name.contains('\0'))
        return std::nullopt;
    std::copy(name.begin(), name.end(), address.sun_path);
    return address;
}

static_assert(kMaxSocketPath == sizeof(sockaddr_un::sun_path) - 1);

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Waits for events on a descriptor until the deadline; false when it passed first.
bool waitFor(int descriptor, short events, const QDeadlineTimer &deadline)
{
    pollfd entry{descriptor, events, 0};
    for (;;) {
        const int result = ::poll(&entry, 1, int(deadline.remainingTime()));
        if (result >= 0)
            return result > 0;
        if (errno != EINTR)
            return false;
    }
}
} // namespace

bool fitsSocketAddress(const QString &path)
{
    return addressOf(path).has_value();
}

std::optional<RequestKind> requestKindOf(QByteArrayView line)
{
    const qsizetype space = line.indexOf(' ');
    const QByteArrayView verb = space < 0 ? line : line.first(space);
    if (verb == kVerb)
        return RequestKind::Raise;
    return std::nullopt;
}

bool isValidToken(QByteArrayView token)
{
    if (token.isEmpty() || token.size() > kMaxTokenLength)
        return false;
    for (const char c : token) {
        if (c < '!' || c > '~')
            return false;
    }
    return true;
}

QByteArray encodeRequest(const RaiseRequest &request)
{
    QByteArray line = kVerb.toByteArray();
    if (isValidToken(request.activationToken))
        line += ' ' + kActivationField.toByteArray() + request.activationToken;
    if (isValidToken(request.startupId))
        line += ' ' + kStartupField.toByteArray() + request.startupId;
    line += '\n';
    return line;
}

std::optional<RaiseRequest> parseRequest(QByteArrayView line)
{
    const QList<QByteArray> words = line.toByteArray().split(' ');
    if (words.isEmpty() || words.first() != kVerb)
        return std::nullopt;
    RaiseRequest request;
    bool haveActivation = false;
    bool haveStartup = false;
    for (qsizetype i = 1; i < words.size(); ++i) {
        const QByteArray &word = words.at(i);
        QByteArray *target = nullptr;
        QByteArrayView value;
        if (word.startsWith(kActivationField) && !haveActivation) {
            haveActivation = true;
            target = &request.activationToken;
            value = QByteArrayView(word).sliced(kActivationField.size());
        } else if (word.startsWith(kStartupField) && !haveStartup) {
            haveStartup = true;
            target = &request.startupId;
            value = QByteArrayView(word).sliced(kStartupField.size());
        }
        if (!target || !isValidToken(value))
            return std::nullopt;
        *target = value.toByteArray();
    }
    return request;
}

SendResult sendRequest(const QString &path, const RaiseRequest &request)
{
    const std::optional<sockaddr_un> address = addressOf(path);
    if (!address)
        return SendResult::Failed;
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0)
        return SendResult::Failed;
    const auto closeSocket = qScopeGuard([descriptor] { ::close(descriptor); });

    const QDeadlineTimer connectDeadline(kConnectTimeout);
    while (::connect(descriptor, reinterpret_cast<const sockaddr *>(&*address), sizeof *address) != 0) {
        switch (errno) {
        case EINTR:
            break;
        case ENOENT:
        case ECONNREFUSED:
            return SendResult::NoListener;
        case EAGAIN:
            if (connectDeadline.hasExpired())
                return SendResult::Busy;
            ::poll(nullptr, 0, int(kConnectRetry.count()));
            break;
        default:
            return SendResult::Failed;
        }
    }

    // The request is tiny and the kernel buffers it even before the first instance looks.
    // Whatever becomes of the write, an instance is there and this start ends.
    const QByteArray line = encodeRequest(request);
    const QDeadlineTimer writeDeadline(kWriteTimeout);
    qsizetype sent = 0;
    while (sent < line.size()) {
        const ssize_t count = ::send(descriptor, line.constData() + sent, size_t(line.size() - sent), MSG_NOSIGNAL);
        if (count > 0)
            sent += count;
        else if (count < 0 && errno == EINTR)
            continue;
        else if (count < 0 && errno == EAGAIN && waitFor(descriptor, POLLOUT, writeDeadline))
            continue;
        else
            break;
    }
    return SendResult::Delivered;
}

} // namespace JustoneChannel

TJustOnePeer::TJustOnePeer(int descriptor, QObject *parent)
    : QObject(parent)
    , m_descriptor(descriptor)
    , m_notifier(new QSocketNotifier(descriptor, QSocketNotifier::Read, this))
    , m_deadline(new QTimer(this))
{
    connect(m_notifier, &QSocketNotifier::activated, this, &TJustOnePeer::readAvailable);
    m_deadline->setSingleShot(true);
    connect(m_deadline, &QTimer::timeout, this, &TJustOnePeer::hangUp);
    m_deadline->start(JustoneChannel::kRequestTimeout);
}

TJustOnePeer::~TJustOnePeer()
{
    if (m_descriptor >= 0) {
        m_notifier->setEnabled(false);
        ::close(m_descriptor);
    }
}

void TJustOnePeer::readAvailable()
{
    using namespace JustoneChannel;
    // Never more than one request's worth is taken in, so a flood costs nothing.
    char buffer[kMaxRequest];
    const ssize_t count = ::recv(m_descriptor, buffer, size_t(kMaxRequest - m_line.size()), 0);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (count <= 0) {
        hangUp();
        return;
    }
    m_line.append(buffer, count);
    const qsizetype end = m_line.indexOf('\n');
    if (end < 0) {
        if (m_line.size() >= kMaxRequest)
            hangUp();
        return;
    }
    // One request per connection: whatever the peer says after it goes unheard.
    const QByteArray line = m_line.first(end);
    hangUp();
    emit lineRead(line);
}

void TJustOnePeer::hangUp()
{
    if (m_descriptor < 0)
        return;
    m_notifier->setEnabled(false);
    m_deadline->stop();
    ::close(m_descriptor);
    m_descriptor = -1;
    deleteLater();
}

TJustOneListener::TJustOneListener(QObject *parent)
    : QObject(parent)
    , m_resume(new QTimer(this))
{
    m_resume->setSingleShot(true);
    m_resume->setInterval(JustoneChannel::kAcceptPause);
    connect(m_resume, &QTimer::timeout, this, [this] {
        if (m_notifier)
            m_notifier->setEnabled(true);
    });
}

TJustOneListener::~TJustOneListener()
{
    close();
}

bool TJustOneListener::listen(const QString &path)
{
    using namespace JustoneChannel;
    close();
    const std::optional<sockaddr_un> address = addressOf(path);
    if (!address) {
        m_error = QStringLiteral("the path does not fit in a socket address");
        return false;
    }
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0) {
        m_error = errorText(errno);
        return false;
    }
    bool bound = false;
    auto undo = qScopeGuard([&] {
        m_error = errorText(errno);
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
    connect(m_notifier, &QSocketNotifier::activated, this, &TJustOneListener::acceptPeers);
    return true;
}

void TJustOneListener::close()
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

void TJustOneListener::acceptPeers()
{
    using namespace JustoneChannel;
    for (;;) {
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
        if (m_peers >= kMaxPeers) {
            ::close(descriptor);
            continue;
        }
        ++m_peers;
        auto *peer = new TJustOnePeer(descriptor, this);
        connect(peer, &QObject::destroyed, this, [this] { --m_peers; });
        connect(peer, &TJustOnePeer::lineRead, this, &TJustOneListener::serve);
    }
}

void TJustOneListener::serve(const QByteArray &line)
{
    using namespace JustoneChannel;
    const std::optional<RequestKind> kind = requestKindOf(line);
    if (!kind)
        return;
    switch (*kind) {
    case RequestKind::Raise:
        if (const std::optional<RaiseRequest> request = parseRequest(line))
            emit raiseRequested(*request);
        break;
    }
}
