// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "JustoneChannel.h"
#include "JustonePeer.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;
class QTimer;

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
