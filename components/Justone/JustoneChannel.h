// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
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

// What a shell asks the running instance to send, in order: commands of its own, and scripts
// the instance reads itself (so their size is no concern of the request).
struct SendItem
{
    enum class Kind { Command, Script };
    Kind kind = Kind::Command;
    QByteArray bytes; // Command: what goes out, 1 to 30 bytes
    QString path;     // Script: an absolute path

    friend bool operator==(const SendItem &, const SendItem &) = default;
};

struct SendRequest
{
    QList<SendItem> items;

    friend bool operator==(const SendRequest &, const SendRequest &) = default;
};

namespace JustoneChannel {

// A raise request is one short line; the listener reads no more than this before it gives up.
inline constexpr qsizetype kMaxRequest = 512;
// A send request may be longer, but no more than this, and holds at most so many items.
inline constexpr qsizetype kMaxSendRequest = 16384;
inline constexpr qsizetype kMaxSendItems = 256;
inline constexpr qsizetype kMaxCommandBytes = 30;
inline constexpr qsizetype kMaxPathBytes = 4096;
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
    Send,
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

// "send", then " c:<hex>" for a command and " f:<hex>" for a script's path, then "\n".
QByteArray encodeSendRequest(const SendRequest &request);
// Nothing for a line that is not a well-formed send request, with why in *reason.
std::optional<SendRequest> parseSendRequest(QByteArrayView line, QString *reason = nullptr);

// The instance's answer to a send request: "ok", or "error " and the reason, on one line.
QByteArray encodeReply(bool ok, const QString &reason = {});
// A raise request that an instance without a window cannot serve is answered so.
inline constexpr QByteArrayView kBusyReply = "busy\n";

enum class SendResult {
    Delivered,  // someone listens and has the request
    NoListener, // nothing at the path, or a socket nobody listens on
    Busy,       // someone is there but did not take the connection in time
    Failed,     // anything else: the path cannot be used
    Refused,    // someone listens but cannot serve the request now (no window to raise)
};

// Blocks briefly: only the start that is about to end calls it.
SendResult sendRequest(const QString &path, const RaiseRequest &request);

// Whether an instance takes connections at path; asks nothing of it.
bool hasListener(const QString &path);

// Hands a send request over and blocks until the instance answers, which it does once the
// bytes have gone out; *reply gets the answer's line without its "\n" ("ok", "error ...").
// A connection the instance closes without an answer gives Delivered and an empty reply.
SendResult sendAndWait(const QString &path, const SendRequest &request, QByteArray *reply);

} // namespace JustoneChannel

// One connection to the listener: it says its line within the deadline or is cut off.
class TJustOnePeer : public QObject
{
    Q_OBJECT

public:
    // Takes the descriptor over; it must be non-blocking.
    TJustOnePeer(int descriptor, QObject *parent);
    ~TJustOnePeer() override;

    // Answers the peer's request and hangs up; nothing when it hung up already.
    void reply(QByteArrayView line);

signals:
    // The peer's one line, without its "\n"; the listener makes out what it asks. The peer
    // stays connected until reply() or its going; its read deadline is over.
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

    // An instance without a window answers raise requests with kBusyReply instead.
    void setRefuseRaise(bool refuse) { m_refuseRaise = refuse; }

signals:
    void raiseRequested(const RaiseRequest &request);
    // The receiver answers through peer->reply() once the bytes have gone out, or with why
    // not; the peer goes by itself when the shell hangs up or the listener closes.
    void sendRequested(const SendRequest &request, TJustOnePeer *peer);

private:
    void acceptPeers();
    void serve(TJustOnePeer *peer, const QByteArray &line);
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
    bool m_refuseRaise = false;
};
