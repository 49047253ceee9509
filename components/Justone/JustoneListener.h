// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "JustoneChannel.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>

class QSocketNotifier;
class QTimer;

// One connection to the listener: it says its first line within the deadline or is cut off.
// It stays connected until its owner hangs up or the peer goes, and may say more lines meanwhile.
class JustonePeer : public QObject
{
    Q_OBJECT

public:
    // Takes the descriptor over; it must be non-blocking.
    JustonePeer(int descriptor, QObject *parent);
    ~JustonePeer() override;

    // Best effort and never blocking: the peer may be gone, and the answer never holds up
    // whoever gives it.
    void say(QByteArrayView line);
    // Whether the peer has closed its end: a shell only does so when it ends, so it waits for
    // nothing any more.
    bool isGone() const;
    // Says line and hangs up; nothing when the peer went already.
    void reply(QByteArrayView line);
    void hangUp();

signals:
    // A line the peer said, without its "\n"; the first within the read deadline, later ones
    // whenever they come.
    void lineRead(const QByteArray &line);
    // The peer closed its end: whatever it waited for, nobody hears it any more.
    void gone();
    // This end is closed, by hangUp() or the peer's going; its place is free at once, though
    // the object itself goes only when the loop that asked for it runs again.
    void closed();

private:
    void readAvailable();

    int m_descriptor = -1;
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_deadline = nullptr;
    QByteArray m_line;
    bool m_firstLineRead = false;
};

// The first instance's side: listens at a path, serves raise requests itself and hands every
// other line on. Peers are served without blocking, each with a bounded read and a deadline.
class JustoneListener : public QObject
{
    Q_OBJECT

public:
    explicit JustoneListener(QObject *parent = nullptr);
    ~JustoneListener() override;

    // Only the owner of the socket can connect. A stale file at the path must be gone first.
    bool listen(const QString &path);
    QString errorString() const { return m_error; }

    // An instance without a window answers raise requests with kNoWindowReply instead.
    void setRefuseRaise(bool refuse) { m_refuseRaise = refuse; }

signals:
    void raiseRequested(const RaiseRequest &request);
    // A peer's first line that is no raise request. The receiver answers through the peer and
    // hangs up; the peer goes by itself when its end closes or the listener closes.
    void lineReceived(const QByteArray &line, JustonePeer *peer);

private:
    void acceptPeers();
    void serve(JustonePeer *peer, const QByteArray &line);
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
