#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

class QSocketNotifier;
class QTimer;

// The one thing a second start may say to the first: come forward. It carries the new start's
// activation token or startup id, so the desktop lets the first instance take the focus.
struct RaiseRequest
{
    QByteArray activationToken; // XDG_ACTIVATION_TOKEN
    QByteArray startupId;       // DESKTOP_STARTUP_ID

    friend bool operator==(const RaiseRequest &, const RaiseRequest &) = default;
};

namespace JustoneChannel {

// A request is one short line; the listener reads no more than this before it gives up.
inline constexpr qsizetype kMaxRequest = 512;
inline constexpr qsizetype kMaxTokenLength = 200;
// A peer that has not said its line by then is cut off.
inline constexpr std::chrono::milliseconds kRequestTimeout{2000};
// Peers served at once; more are turned away at the door.
inline constexpr int kMaxPeers = 8;

// The longest path a local socket address holds.
inline constexpr qsizetype kMaxSocketPath = 107;
bool fitsSocketAddress(const QString &path);

// A request is one line: a verb, then its words. A later start says "raise"; another kind of
// request gets a verb here, its own parser and limits, and a signal of the listener.
enum class RequestKind {
    Raise,
};
// The kind a line asks for by its verb; nothing for a verb no kind has.
std::optional<RequestKind> requestKindOf(QByteArrayView line);

// Tokens are passed on only if they are short runs of printable ASCII without spaces.
bool isValidToken(QByteArrayView token);

// "raise", then " XDG_ACTIVATION_TOKEN=..." and " DESKTOP_STARTUP_ID=..." where set, then "\n".
// Invalid tokens are left out.
QByteArray encodeRequest(const RaiseRequest &request);
// Takes one line without its "\n"; anything but a well-formed request gives nothing.
std::optional<RaiseRequest> parseRequest(QByteArrayView line);

enum class SendResult {
    Delivered,  // someone listens and has the request
    NoListener, // nothing at the path, or a socket nobody listens on
    Busy,       // someone is there but did not take the connection in time
    Failed,     // anything else: the path cannot be used
};

// Blocks briefly: only the start that is about to end calls it.
SendResult sendRequest(const QString &path, const RaiseRequest &request);

} // namespace JustoneChannel

// One connection to the listener: it says its line within the deadline or is cut off.
class TJustOnePeer : public QObject
{
    Q_OBJECT

public:
    // Takes the descriptor over; it must be non-blocking.
    TJustOnePeer(int descriptor, QObject *parent);
    ~TJustOnePeer() override;

signals:
    // The peer's one line, without its "\n"; the listener makes out what it asks.
    void lineRead(const QByteArray &line);

private:
    void readAvailable();
    void hangUp();

    int m_descriptor = -1;
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_deadline = nullptr;
    QByteArray m_line;
};

// The first instance's side: listens at a path and reports each well-formed request. Peers are
// served without blocking, each with a bounded read and a deadline; anything else is dropped.
class TJustOneListener : public QObject
{
    Q_OBJECT

public:
    explicit TJustOneListener(QObject *parent = nullptr);
    ~TJustOneListener() override;

    // Only the owner of the socket can connect. A stale file at the path must be gone first.
    bool listen(const QString &path);
    QString errorString() const { return m_error; }

signals:
    void raiseRequested(const RaiseRequest &request);

private:
    void acceptPeers();
    void serve(const QByteArray &line);
    void close();

    int m_descriptor = -1;
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_resume = nullptr;
    QString m_path;
    // The socket file as bound, so that only our own is removed at the end.
    quint64 m_device = 0;
    quint64 m_inode = 0;
    QString m_error;
    int m_peers = 0;
};
