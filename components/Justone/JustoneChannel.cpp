// SPDX-License-Identifier: GPL-3.0-or-later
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
constexpr QByteArrayView kSendVerb = "send";
constexpr QByteArrayView kCommandField = "c:";
constexpr QByteArrayView kScriptField = "f:";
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
    if (verb == kSendVerb)
        return RequestKind::Send;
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

namespace {
// A connected, non-blocking socket to the instance at path, or the reason there is none.
std::optional<int> connectTo(const QString &path, SendResult *failure)
{
    const std::optional<sockaddr_un> address = addressOf(path);
    if (!address) {
        *failure = SendResult::Failed;
        return std::nullopt;
    }
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (descriptor < 0) {
        *failure = SendResult::Failed;
        return std::nullopt;
    }
    const QDeadlineTimer connectDeadline(kConnectTimeout);
    while (::connect(descriptor, reinterpret_cast<const sockaddr *>(&*address), sizeof *address) != 0) {
        switch (errno) {
        case EINTR:
            break;
        case ENOENT:
        case ECONNREFUSED:
            ::close(descriptor);
            *failure = SendResult::NoListener;
            return std::nullopt;
        case EAGAIN:
            if (connectDeadline.hasExpired()) {
                ::close(descriptor);
                *failure = SendResult::Busy;
                return std::nullopt;
            }
            ::poll(nullptr, 0, int(kConnectRetry.count()));
            break;
        default:
            ::close(descriptor);
            *failure = SendResult::Failed;
            return std::nullopt;
        }
    }
    return descriptor;
}

bool writeAll(int descriptor, QByteArrayView bytes, const QDeadlineTimer &deadline)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = ::send(descriptor, bytes.data() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (count > 0)
            sent += count;
        else if (count < 0 && errno == EINTR)
            continue;
        else if (count < 0 && errno == EAGAIN && waitFor(descriptor, POLLOUT, deadline))
            continue;
        else
            return false;
    }
    return true;
}

// The answer's line, read until "\n" or the end; waits as long as the deadline allows.
QByteArray readLine(int descriptor, const QDeadlineTimer &deadline)
{
    QByteArray line;
    while (!line.contains('\n') && line.size() < kMaxRequest) {
        if (!waitFor(descriptor, POLLIN, deadline))
            break;
        char buffer[256];
        const ssize_t count = ::recv(descriptor, buffer, sizeof buffer, 0);
        if (count < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (count <= 0)
            break;
        line.append(buffer, count);
    }
    const qsizetype end = line.indexOf('\n');
    return end < 0 ? line : line.first(end);
}
} // namespace

SendResult sendRequest(const QString &path, const RaiseRequest &request)
{
    SendResult failure = SendResult::Failed;
    const std::optional<int> descriptor = connectTo(path, &failure);
    if (!descriptor)
        return failure;
    const auto closeSocket = qScopeGuard([&] { ::close(*descriptor); });
    // The request is tiny and the kernel buffers it even before the first instance looks.
    // Whatever becomes of the write, an instance is there and this start ends, unless it is
    // one without a window, which says so at once.
    writeAll(*descriptor, encodeRequest(request), QDeadlineTimer(kWriteTimeout));
    const QByteArray answer = readLine(*descriptor, QDeadlineTimer(kWriteTimeout));
    return answer == kBusyReply.trimmed() ? SendResult::Refused : SendResult::Delivered;
}

QByteArray encodeSendRequest(const SendRequest &request)
{
    QByteArray line = kSendVerb.toByteArray();
    for (const SendItem &item : request.items) {
        if (item.kind == SendItem::Kind::Command)
            line += ' ' + kCommandField.toByteArray() + item.bytes.toHex();
        else
            line += ' ' + kScriptField.toByteArray() + QFile::encodeName(item.path).toHex();
    }
    line += '\n';
    return line;
}

std::optional<SendRequest> parseSendRequest(QByteArrayView line, QString *reason)
{
    const auto refuse = [reason](const QString &why) -> std::optional<SendRequest> {
        if (reason)
            *reason = why;
        return std::nullopt;
    };
    if (line.size() > kMaxSendRequest)
        return refuse(QStringLiteral("the request is longer than %1 bytes").arg(kMaxSendRequest));
    const QList<QByteArray> words = line.toByteArray().split(' ');
    if (words.isEmpty() || words.first() != kSendVerb)
        return refuse(QStringLiteral("not a send request"));
    if (words.size() < 2)
        return refuse(QStringLiteral("nothing to send"));
    if (words.size() - 1 > kMaxSendItems)
        return refuse(QStringLiteral("more than %1 items").arg(kMaxSendItems));
    const auto isHex = [](QByteArrayView text) {
        return !text.isEmpty() && text.size() % 2 == 0 && std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        });
    };
    SendRequest request;
    for (qsizetype i = 1; i < words.size(); ++i) {
        const QByteArray &word = words.at(i);
        const bool command = word.startsWith(kCommandField);
        if (!command && !word.startsWith(kScriptField))
            return refuse(QStringLiteral("item %1 is neither a command nor a script").arg(i));
        const QByteArrayView hex = QByteArrayView(word).sliced(2);
        if (!isHex(hex))
            return refuse(QStringLiteral("item %1 is not in hexadecimal").arg(i));
        const QByteArray value = QByteArray::fromHex(hex.toByteArray());
        SendItem item;
        if (command) {
            if (value.size() > kMaxCommandBytes)
                return refuse(QStringLiteral("command %1 is longer than %2 bytes").arg(i).arg(kMaxCommandBytes));
            item.bytes = value;
        } else {
            if (value.size() > kMaxPathBytes || value.contains('\0') || !value.startsWith('/'))
                return refuse(QStringLiteral("script %1 is not an absolute path").arg(i));
            item.kind = SendItem::Kind::Script;
            item.path = QFile::decodeName(value);
        }
        request.items.append(item);
    }
    return request;
}

QByteArray encodeReply(bool ok, const QString &reason)
{
    if (ok)
        return QByteArrayLiteral("ok\n");
    QByteArray text = reason.toUtf8();
    text.replace('\n', ' ');
    return "error " + text + '\n';
}


bool hasListener(const QString &path)
{
    SendResult failure = SendResult::Failed;
    const std::optional<int> descriptor = connectTo(path, &failure);
    if (descriptor)
        ::close(*descriptor);
    return descriptor.has_value() || failure == SendResult::Busy;
}

SendResult sendAndWait(const QString &path, const SendRequest &request, QByteArray *reply)
{
    SendResult failure = SendResult::Failed;
    const std::optional<int> descriptor = connectTo(path, &failure);
    if (!descriptor)
        return failure;
    const auto closeSocket = qScopeGuard([&] { ::close(*descriptor); });
    if (!writeAll(*descriptor, encodeSendRequest(request), QDeadlineTimer(kWriteTimeout)))
        return SendResult::Failed;
    // The answer comes once the bytes have gone out, however long a script takes.
    *reply = readLine(*descriptor, QDeadlineTimer(QDeadlineTimer::Forever));
    return reply->trimmed() == kBusyReply.trimmed() ? SendResult::Refused : SendResult::Delivered;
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
    char buffer[kMaxSendRequest];
    const ssize_t count = ::recv(m_descriptor, buffer, size_t(kMaxSendRequest + 1 - m_line.size()), 0);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (count <= 0) {
        hangUp();
        return;
    }
    m_line.append(buffer, count);
    const qsizetype end = m_line.indexOf('\n');
    if (end < 0) {
        if (m_line.size() > kMaxSendRequest) {
            reply(encodeReply(false, QStringLiteral("the request is longer than %1 bytes").arg(kMaxSendRequest)));
            return;
        }
        // A raise request is short; a line that starts so and runs on is no request.
        if (m_line.size() >= kMaxRequest && requestKindOf(m_line) != RequestKind::Send)
            hangUp();
        return;
    }
    // One request per connection: whatever the peer says after it goes unheard. The peer
    // waits for its answer now, as long as that takes.
    const QByteArray line = m_line.first(end);
    m_notifier->setEnabled(false);
    m_deadline->stop();
    emit lineRead(line);
}

void TJustOnePeer::reply(QByteArrayView line)
{
    if (m_descriptor < 0)
        return;
    // The shell may be gone; the answer is best effort and never blocks the window.
    qsizetype sent = 0;
    while (sent < line.size()) {
        const ssize_t count = ::send(m_descriptor, line.data() + sent, size_t(line.size() - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0)
            sent += count;
        else if (count < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    hangUp();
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
        connect(peer, &TJustOnePeer::lineRead, this, [this, peer](const QByteArray &line) { serve(peer, line); });
    }
}

void TJustOneListener::serve(TJustOnePeer *peer, const QByteArray &line)
{
    using namespace JustoneChannel;
    const std::optional<RequestKind> kind = requestKindOf(line);
    if (!kind) {
        peer->reply(encodeReply(false, QStringLiteral("unknown request")));
        return;
    }
    switch (*kind) {
    case RequestKind::Raise:
        if (m_refuseRaise) {
            peer->reply(kBusyReply);
            return;
        }
        if (const std::optional<RaiseRequest> request = parseRequest(line))
            emit raiseRequested(*request);
        peer->reply({});
        return;
    case RequestKind::Send: {
        QString reason;
        const std::optional<SendRequest> request = parseSendRequest(line, &reason);
        if (!request) {
            // Refused with its reason; nothing of it goes out.
            peer->reply(encodeReply(false, QStringLiteral("request refused: ") + reason));
            return;
        }
        emit sendRequested(*request, peer);
        return;
    }
    }
}
