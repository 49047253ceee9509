// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "LinkChannel.h"
#include "PortControl.h"

#include <QByteArray>
#include <QString>

#include <deque>
#include <memory>

class QSocketNotifier;
class QTimer;

// One port of the serial driver on the serial port of a device server, over TCP: raw (the
// port's bytes as they are) or with the telnet port control, which sets the server's line to
// the unit's settings. Every byte the sender gives goes out at once, in a segment of its own;
// what is not yet acknowledged by the server's TCP is the port's output queue. The name is
// looked up off the event loop's thread, the connection made without blocking, and a server
// that stops answering is found by the socket's own keepalive and user timeout.
class NetChannel : public LinkChannel
{
    Q_OBJECT

public:
    NetChannel(QObject *driver, const QString &deviceName, const QString &path, const LineAddress &address);
    ~NetChannel() override;

    QString path() const override { return m_path; }
    bool failed() const override { return m_state == State::Down && m_wasOpen; }
    QString problem() const override;

    bool start() override;
    bool waitUntilReady(int interruptDescriptor = -1) override;
    bool isUp() const override { return m_state == State::Up || m_state == State::Open; }
    bool isDown() const override { return m_state == State::Down; }
    RemotePort::Failure failure() const override { return m_failure; }
    void adopt(qint16 handle, quint16 inQueueSize) override;
    void dispose() override { deleteLater(); }

    // What a port control server answered to the settings, when it is not 9600 8N1; empty
    // when it confirmed them or the line is raw.
    QString settingsWarning() const { return m_settingsWarning; }

    void settings(CommLineSettings *settings) const override;
    bool setSettings(const CommLineSettings &settings) override;
    int write(const char *buffer, int count) override;
    int read(char *buffer, int count) override;

    // How long the server may leave sent bytes unacknowledged before the line counts as lost.
    static constexpr int kUserTimeoutMs = 5000;

protected:
    qint64 inQueue() const override { return m_input.size(); }
    qint64 outQueue() const override;

private:
    enum class State { Idle, Resolving, Connecting, Negotiating, Up, Open, Down };
    struct Lookup;

    void deadlinePassed();
    void resolved();
    void connectNext();
    void connected();
    void readSocket();
    void flushPending();
    void negotiated();
    void goDown(const RemotePort::Failure &failure);
    // Waits up to timeoutMs for the current descriptor and handles what it says; returns at
    // once when interruptDescriptor turns readable.
    void pump(int timeoutMs, int interruptDescriptor);
    void dropSocket();

    RemotePort::Failure failureFor(int error, bool wasOpen) const;
    RemotePort::Failure busyServer() const;

    QString m_path;
    LineAddress m_address;
    QString m_where; // "HOST port PORT", for the user's words
    State m_state = State::Idle;
    bool m_wasOpen = false;
    std::shared_ptr<Lookup> m_lookup;
    QSocketNotifier *m_lookupNotifier = nullptr;
    struct AddrList;
    std::shared_ptr<AddrList> m_addresses;
    size_t m_nextAddress = 0;
    int m_lastConnectError = 0;
    int m_fd = -1;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QTimer *m_deadline;
    PortControl::Reader m_reader;
    bool m_settingsSent = false;
    RemotePort::Failure m_failure;
    QByteArray m_pending; // escaped bytes the socket has not taken yet
    // Where each write's bytes end on the wire, and how many of the sender's bytes they carry:
    // what the server's TCP has not acknowledged is told in the sender's bytes, not the wire's.
    struct Span
    {
        quint64 wireEnd;
        int bytes;
    };
    void account(qsizetype wireBytes, int bytes);
    mutable std::deque<Span> m_spans;
    quint64 m_wireTotal = 0;
    QByteArray m_input;
    qsizetype m_inputLimit = 4096;
    QString m_settingsWarning;
    CommLineSettings m_settings{-1, 0xFF16, 8, 0, 0, 0};
};
