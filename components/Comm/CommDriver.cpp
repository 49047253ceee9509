// SPDX-License-Identifier: GPL-3.0-or-later
#include "CommDriver.h"

#include <QDebugStateSaver>

// Prints the driver's records for debugging and builds the events that carry a driver's news to a
// window. Each event class has its own run-time type number, which a receiver can compare with
// type(). Only the notification event reports back to its sender, when it is destroyed.
QDebug operator<<(QDebug debug, const CommLineSettings &settings)
{
    QDebugStateSaver saver(debug);
    // The baud field is shown in hex for codes and plain rates alike: code 0xFF16 gives 0xff16,
    // plain 9600 gives 0x2580.
    debug.nospace() << "CommLineSettings(id " << settings.id << ", baud 0x" << Qt::hex << settings.baudRate
                    << Qt::dec << ", byte size " << int(settings.byteSize) << ", parity " << int(settings.parity)
                    << ", stop bits " << int(settings.stopBits) << ", flow control " << int(settings.flowControl)
                    << ')';
    return debug;
}

QDebug operator<<(QDebug debug, const CommStatus &status)
{
    QDebugStateSaver saver(debug);
    debug.nospace() << "CommStatus(status " << int(status.status) << ", in " << status.inQueue << ", out "
                    << status.outQueue << ')';
    return debug;
}

QEvent::Type CommNotifyEvent::eventType()
{
    // Registered on the first call only; later calls must return the same number or receivers
    // could not match it.
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

CommNotifyEvent::CommNotifyEvent(qint16 portHandle, quint32 notifyStatus, std::function<void()> done)
    : QEvent(eventType())
    , m_portHandle(portHandle)
    , m_notifyStatus(notifyStatus)
    , m_done(std::move(done))
{
}

CommNotifyEvent::~CommNotifyEvent()
{
    // Qt deletes a posted event whether handled or dropped, so CommChannel's count of posted
    // notifications always comes down. Calling an empty function would throw.
    if (m_done)
        m_done();
}

QEvent::Type CommFailedEvent::eventType()
{
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

CommFailedEvent::CommFailedEvent(qint16 portHandle)
    : QEvent(eventType())
    , m_portHandle(portHandle)
{
}

QEvent::Type CommWatchEvent::eventType()
{
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

CommWatchEvent::CommWatchEvent(const QString &deviceName, bool ready, const QString &problem, int result)
    : QEvent(eventType())
    , m_deviceName(deviceName)
    , m_ready(ready)
    , m_problem(problem)
    , m_result(result)
{
}
