// SPDX-License-Identifier: GPL-3.0-or-later
#include "CommChannel.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QScopeGuard>

#include <algorithm>

namespace {
// Notifications being handled at a loop's turn, over every channel. A loop can go to sleep
// right after that, with no turn between: what is raised meanwhile is posted.
int deliveringDue = 0;
} // namespace

CommChannel::CommChannel(QObject *driver, qint16 handle, const QString &deviceName)
    : QObject(driver)
    , m_handle(handle)
    , m_deviceName(deviceName)
    , m_dispatcher(QAbstractEventDispatcher::instance())
{
    // Every call of an event loop, the main one or a nested wait's, starts with one of these,
    // before it can sleep; one that may sleep ends with awake too.
    if (m_dispatcher) {
        connect(m_dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &CommChannel::deliverDue);
        connect(m_dispatcher, &QAbstractEventDispatcher::awake, this, &CommChannel::deliverDue);
    }
}

quint16 CommChannel::takeEvents(quint16 clearMask)
{
    const quint16 pending = m_pendingEvents;
    m_pendingEvents &= quint16(~clearMask);
    return pending;
}

// Writes go straight to the line, so there is no output queue of ours to fall below a
// transmit threshold: the threshold is taken and never reached.
void CommChannel::enableNotification(QObject *window, int rxThreshold)
{
    m_window = window;
    m_rxThreshold = rxThreshold;
    // Bytes that are already waiting are announced to the new registration.
    if (inQueue() > 0 && m_rxThreshold >= 0 && m_notify[receiveIndex].posted == 0)
        post(CN_RECEIVE);
}

void CommChannel::status(CommStatus *status) const
{
    status->status = 0;
    status->inQueue = quint16(std::min<qint64>(inQueue(), 0xFFFF));
    status->outQueue = quint16(std::min<qint64>(outQueue(), 0xFFFF));
}

void CommChannel::wrote()
{
    m_lastWriteTime = std::chrono::steady_clock::now();
    raiseEvents(EV_TXEMPTY);
}

void CommChannel::post(quint16 code)
{
    if (!m_window)
        return;
    ++m_notify[indexOf(code)].posted;
    // A posted event wakes the loop, which then turns once more only to deliver it. Raised in a
    // pass, the loop turns again anyway, and the notification is handled then.
    if (m_inPass && m_dispatcher && deliveringDue == 0) {
        m_due.push_back(code);
        return;
    }
    QPointer<CommChannel> self(this);
    QCoreApplication::postEvent(m_window, new CommNotifyEvent(m_handle, code, [self, code] {
                                    if (self)
                                        self->delivered(code);
                                }));
}

// Handled as a posted one is, by the same target, and counted the same way.
void CommChannel::deliverDue()
{
    if (m_due.empty())
        return;
    ++deliveringDue;
    const auto done = qScopeGuard([] { --deliveringDue; });
    const QPointer<CommChannel> self(this);
    while (self && !m_due.empty()) {
        const quint16 code = m_due.front();
        m_due.erase(m_due.begin());
        if (!m_window) {
            delivered(code);
            continue;
        }
        CommNotifyEvent event(m_handle, code, [self, code] {
            if (self)
                self->delivered(code);
        });
        QCoreApplication::sendEvent(m_window, &event);
    }
}

// A notification has been handled or thrown away. What happened while it was on its way gets
// one more, so nothing waits unannounced; nothing new, nothing more, so an ignored
// notification never turns into a busy loop.
void CommChannel::delivered(quint16 code)
{
    NotifyState &state = m_notify[indexOf(code)];
    --state.posted;
    if (state.posted > 0 || !state.again)
        return;
    state.again = false;
    if (code == CN_RECEIVE && inQueue() > 0)
        post(CN_RECEIVE);
    else if (code == CN_EVENT && m_pendingEvents != 0)
        post(CN_EVENT);
}

void CommChannel::raiseEvents(quint16 bits)
{
    bits &= m_eventMask;
    if (bits == 0)
        return;
    m_pendingEvents |= bits;
    if (m_notify[eventIndex].posted == 0)
        post(CN_EVENT);
    else
        m_notify[eventIndex].again = true;
}

void CommChannel::bytesArrived()
{
    raiseEvents(EV_RXCHAR);
    if (m_rxThreshold < 0)
        return;
    const qint64 waiting = inQueue();
    const bool reachedThreshold = m_lastInQueue < m_rxThreshold && waiting >= m_rxThreshold;
    m_lastInQueue = waiting;
    NotifyState &state = m_notify[receiveIndex];
    if (state.posted == 0 || reachedThreshold)
        post(CN_RECEIVE);
    else
        state.again = true;
}

void CommChannel::bytesArrivedInPass()
{
    m_inPass = true;
    bytesArrived();
    m_inPass = false;
}

void CommChannel::postFailure()
{
    if (m_window)
        QCoreApplication::postEvent(m_window, new CommFailedEvent(m_handle));
}
