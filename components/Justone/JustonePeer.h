// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>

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
