// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "CommDriver.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <vector>

class QAbstractEventDispatcher;

// One open port of a driver as the serial component sees it: its notification target and its
// pending events, kept alike for every kind of line. The kind of line moves the bytes.
class CommChannel : public QObject
{
    Q_OBJECT

public:
    CommChannel(QObject *driver, qint16 handle, const QString &deviceName);

    QString deviceName() const { return m_deviceName; }
    virtual QString path() const = 0;
    // The line failed for good and is closed; problem says why where the line has its own words.
    virtual bool failed() const = 0;
    virtual QString problem() const { return {}; }

    virtual void settings(CommLineSettings *settings) const = 0;
    virtual bool setSettings(const CommLineSettings &settings) = 0;
    void setEventMask(quint16 mask) { m_eventMask = mask; }
    quint16 takeEvents(quint16 clearMask);
    void enableNotification(QObject *window, int rxThreshold);
    void status(CommStatus *status) const;

    virtual int write(const char *buffer, int count) = 0;
    // The bytes written since the last call make one command, whole: for a line whose far end
    // serves others between commands. Nothing where the line has no use for it.
    virtual void commandEnded() {}
    std::optional<std::chrono::steady_clock::time_point> lastWriteTime() const { return m_lastWriteTime; }
    int undelivered() const { return int(std::min<qint64>(outQueue(), 0x7FFFFFFF)); }
    virtual int read(char *buffer, int count) = 0;

protected:
    qint16 handle() const { return m_handle; }
    void setHandle(qint16 handle) { m_handle = handle; }
    // Bytes waiting to be read.
    virtual qint64 inQueue() const = 0;
    // Bytes written that the line has not yet delivered; 0 where writes go straight to it.
    virtual qint64 outQueue() const { return 0; }

    // A byte left for the line now.
    void wrote();
    // New bytes are waiting.
    void bytesArrived();
    // The same, told by the line's own readiness in a pass of whichever event loop runs: what
    // it raises is handled as that loop turns, with no wake-up of the loop of its own.
    void bytesArrivedInPass();
    // The reader took bytes.
    void bytesTaken() { m_lastInQueue = inQueue(); }
    // Tells the window, once, that the line is gone.
    void postFailure();

private:
    // Per kind of notification: how many are on their way, and whether more happened meanwhile.
    struct NotifyState
    {
        int posted = 0;
        bool again = false;
    };
    // Receive and event are the only kinds posted: no transmit threshold is ever reached.
    static constexpr int receiveIndex = 0;
    static constexpr int eventIndex = 1;

    static int indexOf(quint16 code) { return code == CN_RECEIVE ? receiveIndex : eventIndex; }

    void post(quint16 code);
    void deliverDue();
    void delivered(quint16 code);
    void raiseEvents(quint16 bits);

    qint16 m_handle;
    QString m_deviceName;
    QPointer<QObject> m_window;
    int m_rxThreshold = -1;
    quint16 m_eventMask = 0;
    quint16 m_pendingEvents = 0;
    std::array<NotifyState, 2> m_notify{};
    // The loop whose turns handle what was raised in a pass, and what waits for the next
    // turn, in the order raised.
    QPointer<QAbstractEventDispatcher> m_dispatcher;
    bool m_inPass = false;
    std::vector<quint16> m_due;
    qint64 m_lastInQueue = 0;
    std::optional<std::chrono::steady_clock::time_point> m_lastWriteTime;
};
