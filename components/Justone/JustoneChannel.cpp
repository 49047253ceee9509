#include "JustoneChannel.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

namespace JustoneChannel {

namespace {
constexpr QByteArrayView kVerb = "raise";
constexpr QByteArrayView kActivationField = "XDG_ACTIVATION_TOKEN=";
constexpr QByteArrayView kStartupField = "DESKTOP_STARTUP_ID=";

// The second start is about to end; a first instance that takes longer than this is stuck.
constexpr std::chrono::milliseconds kConnectTimeout{1000};
constexpr std::chrono::milliseconds kWriteTimeout{1000};
} // namespace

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
    QLocalSocket socket;
    socket.connectToServer(path, QIODevice::WriteOnly);
    if (!socket.waitForConnected(int(kConnectTimeout.count()))) {
        switch (socket.error()) {
        case QLocalSocket::ServerNotFoundError:
        case QLocalSocket::ConnectionRefusedError:
            return SendResult::NoListener;
        case QLocalSocket::SocketTimeoutError:
            return SendResult::Busy;
        default:
            return SendResult::Failed;
        }
    }
    socket.write(encodeRequest(request));
    // The request is tiny and the kernel buffers it even before the first instance looks.
    socket.waitForBytesWritten(int(kWriteTimeout.count()));
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(int(kWriteTimeout.count()));
    return SendResult::Delivered;
}

} // namespace JustoneChannel

TJustOneListener::TJustOneListener(QObject *parent)
    : QObject(parent)
    , m_server(new QLocalServer(this))
{
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &TJustOneListener::acceptPeers);
}

TJustOneListener::~TJustOneListener() = default;

bool TJustOneListener::listen(const QString &path)
{
    return m_server->listen(path);
}

QString TJustOneListener::errorString() const
{
    return m_server->errorString();
}

void TJustOneListener::acceptPeers()
{
    using namespace JustoneChannel;
    while (QLocalSocket *peer = m_server->nextPendingConnection()) {
        if (m_peers >= kMaxPeers) {
            peer->abort();
            peer->deleteLater();
            continue;
        }
        ++m_peers;
        connect(peer, &QObject::destroyed, this, [this] { --m_peers; });
        // Qt stops reading from the socket once this much is buffered, so a flood costs nothing.
        peer->setReadBufferSize(kMaxRequest);
        connect(peer, &QLocalSocket::readyRead, this, [this, peer] { readPeer(peer); });
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        QTimer::singleShot(kRequestTimeout, peer, [peer] {
            peer->abort();
            peer->deleteLater();
        });
        // Bytes may have come in with the connection itself.
        if (peer->bytesAvailable() > 0)
            readPeer(peer);
    }
}

void TJustOneListener::readPeer(QLocalSocket *peer)
{
    using namespace JustoneChannel;
    if (!peer->canReadLine()) {
        if (peer->bytesAvailable() >= kMaxRequest) {
            peer->abort();
            peer->deleteLater();
        }
        return;
    }
    QByteArray line = peer->readLine(kMaxRequest + 1);
    // One request per connection: whatever the peer says after it goes unheard.
    peer->abort();
    peer->deleteLater();
    if (!line.endsWith('\n'))
        return;
    line.chop(1);
    if (const auto request = parseRequest(line))
        emit raiseRequested(*request);
}
