// SPDX-License-Identifier: GPL-3.0-or-later
#include "FakeCommDriver.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace {
// Stands in for a serial port driver: calls are logged as text and answered from a State shared
// with the test. The test sets results, queued input and failures there, and reads back the log
// and the written bytes. The lowercase static functions spell log entries, and the driver methods
// log through the same functions, so expected and actual logs share one format. Calls are logged
// before the handle is checked, so refused ones show too. Events reach the window given to
// EnableCommNotification through Qt's event queue.
QString hex4(quint16 value)
{
    // Only the digits are uppercased, not the prefix: 1200 gives "4b0", then "04b0", then
    // "0x04B0".
    return QStringLiteral("0x") + QString::number(value, 16).rightJustified(4, u'0').toUpper();
}
} // namespace

void FakeCommDriver::State::notify(quint32 notifyStatus)
{
    // Posted, not sent: the window gets it once its event loop runs, and Qt owns the event from
    // here. The QPointer turns null when the window is destroyed, so a late notification is
    // dropped.
    if (window)
        QCoreApplication::postEvent(window, new CommNotifyEvent(qint16(openHandle), notifyStatus));
}

void FakeCommDriver::State::failDevice()
{
    if (window)
        QCoreApplication::postEvent(window, new CommFailedEvent(qint16(openHandle)));
}

// Adds nothing to the log, so asking for this does not disturb an expected call list.
int FakeCommDriver::Undelivered(int portHandle) const
{
    return portHandle == m_state->openHandle ? m_state->undelivered : 0;
}

FakeCommDriver::FakeCommDriver(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}

QString FakeCommDriver::openComm(const QString &deviceName, int inQueueSize, int outQueueSize)
{
    return QStringLiteral("OpenComm(%1, %2, %3)").arg(deviceName).arg(inQueueSize).arg(outQueueSize);
}

QString FakeCommDriver::closeComm(int portHandle)
{
    return QStringLiteral("CloseComm(%1)").arg(portHandle);
}

QString FakeCommDriver::getCommState(int portHandle)
{
    return QStringLiteral("GetCommState(%1)").arg(portHandle);
}

QString FakeCommDriver::setCommState(const CommLineSettings &s)
{
    return QStringLiteral("SetCommState(id %1, baud %2, byte size %3, parity %4, stop bits %5, flow %6)")
        .arg(s.id)
        .arg(hex4(s.baudRate))
        .arg(s.byteSize)
        .arg(s.parity)
        .arg(s.stopBits)
        .arg(s.flowControl);
}

QString FakeCommDriver::setCommEventMask(int portHandle, quint16 eventMask)
{
    return QStringLiteral("SetCommEventMask(%1, %2)").arg(portHandle).arg(hex4(eventMask));
}

QString FakeCommDriver::getCommEventMask(int portHandle, quint16 clearMask)
{
    return QStringLiteral("GetCommEventMask(%1, %2)").arg(portHandle).arg(hex4(clearMask));
}

QString FakeCommDriver::enableCommNotification(int portHandle, int rxThreshold, int txThreshold)
{
    // "window" is a fixed word, since an object's address would differ from run to run.
    return QStringLiteral("EnableCommNotification(%1, window, %2, %3)")
        .arg(portHandle)
        .arg(rxThreshold)
        .arg(txThreshold);
}

QString FakeCommDriver::getCommError(int portHandle)
{
    return QStringLiteral("GetCommError(%1)").arg(portHandle);
}

QString FakeCommDriver::writeComm(int portHandle, int count)
{
    return QStringLiteral("WriteComm(%1, %2)").arg(portHandle).arg(count);
}

QString FakeCommDriver::readComm(int portHandle, int count)
{
    return QStringLiteral("ReadComm(%1, %2)").arg(portHandle).arg(count);
}

QString FakeCommDriver::receiverDestroyed()
{
    return QStringLiteral("receiver destroyed");
}

int FakeCommDriver::OpenComm(const QString &deviceName, quint16 inQueueSize, quint16 outQueueSize)
{
    m_state->calls << openComm(deviceName, inQueueSize, outQueueSize);
    // A failed open leaves the handle and line settings as they were. A successful one resets the
    // line settings, but queued input, pending events and written bytes carry over.
    if (m_state->openResult >= 0) {
        m_state->openHandle = m_state->openResult;
        m_state->line = m_state->lineAtOpen;
    }
    return m_state->openResult;
}

int FakeCommDriver::CloseComm(int portHandle)
{
    m_state->calls << closeComm(portHandle);
    if (!isOpen(portHandle))
        return CommResult::NotOpen;
    m_state->openHandle = -1;
    return 0;
}

int FakeCommDriver::GetCommState(int portHandle, CommLineSettings *settings)
{
    m_state->calls << getCommState(portHandle);
    if (!isOpen(portHandle))
        return CommResult::NotOpen;
    *settings = m_state->line;
    // The stored id may be the -1 of lineAtOpen. SetCommState finds its port by this field, so
    // settings read here can be changed and handed straight back.
    settings->id = qint16(portHandle);
    return 0;
}

int FakeCommDriver::SetCommState(const CommLineSettings &settings)
{
    m_state->calls << setCommState(settings);
    if (!isOpen(settings.id))
        return CommResult::NotOpen;
    m_state->line = settings;
    return 0;
}

bool FakeCommDriver::SetCommEventMask(int portHandle, quint16 eventMask)
{
    // The mask is only logged; it does not filter pendingEvents.
    m_state->calls << setCommEventMask(portHandle, eventMask);
    return isOpen(portHandle);
}

quint16 FakeCommDriver::GetCommEventMask(int portHandle, quint16 clearMask)
{
    m_state->calls << getCommEventMask(portHandle, clearMask);
    // Taken before clearing, so the caller sees the events it clears: pending 0x0005 with
    // clearMask 0x0001 returns 0x0005 and leaves 0x0004.
    const quint16 pending = m_state->pendingEvents;
    m_state->pendingEvents &= quint16(~clearMask);
    return pending;
}

bool FakeCommDriver::EnableCommNotification(int portHandle, QObject *window, int rxThreshold, int txThreshold)
{
    m_state->calls << enableCommNotification(portHandle, rxThreshold, txThreshold);
    if (!window)
        m_state->calls.last().replace(QLatin1String("window"), QLatin1String("null"));
    // Enabling again for the same window must not connect twice, or its destruction would be
    // logged twice. The lambda holds the shared state rather than this driver, so it still works
    // when the window outlives the driver.
    if (window && window != m_state->window) {
        std::shared_ptr<State> state = m_state;
        QObject::connect(window, &QObject::destroyed, [state] { state->calls << receiverDestroyed(); });
    }
    m_state->window = window;
    return isOpen(portHandle);
}

int FakeCommDriver::GetCommError(int portHandle, CommStatus *status)
{
    m_state->calls << getCommError(portHandle);
    if (!isOpen(portHandle))
        return CommResult::NotOpen;
    status->inQueue = quint16(m_state->inQueue.size());
    // Set by the test alone; WriteComm does not add to it.
    status->outQueue = m_state->outQueue;
    return 0;
}

int FakeCommDriver::WriteComm(int portHandle, const void *buffer, int count)
{
    m_state->calls << writeComm(portHandle, count);
    // The order of these checks decides which failure wins: a hardware failure does not use up a
    // refusal, and a refused write cannot trigger the throw.
    if (!isOpen(portHandle) || m_state->failWrites)
        return CommResult::Hardware;
    if (m_state->refuseWrites > 0) {
        --m_state->refuseWrites;
        return CommResult::QueueFull;
    }
    // Compared with the bytes taken so far: 3 raises on the write that finds exactly three bytes
    // in written. Resetting to -1, which no size equals, lets a retry through, and the raising
    // write stores nothing.
    if (m_state->throwAtWrite == m_state->written.size()) {
        m_state->throwAtWrite = -1;
        throw std::runtime_error("Not enough timers available");
    }
    m_state->written.append(static_cast<const char *>(buffer), count);
    m_state->writeTimes.append(std::chrono::steady_clock::now());
    return count;
}

int FakeCommDriver::ReadComm(int portHandle, void *buffer, int count)
{
    m_state->calls << readComm(portHandle, count);
    if (!isOpen(portHandle) || m_state->failReads)
        return CommResult::Hardware;
    // A short read is normal: with 5 bytes queued and a count of 3, it returns 3 and leaves 2 for
    // the next call; an empty queue returns 0.
    const int delivered = int(std::min<qsizetype>(count, m_state->inQueue.size()));
    std::memcpy(buffer, m_state->inQueue.constData(), size_t(delivered));
    m_state->inQueue.remove(0, delivered);
    return delivered;
}

QString FakeCommDriver::setDevicePath(const QString &deviceName, const QString &path)
{
    return QStringLiteral("SetDevicePath(%1, %2)").arg(deviceName, path);
}

void FakeCommDriver::SetDevicePath(const QString &deviceName, const QString &path)
{
    m_state->calls << setDevicePath(deviceName, path);
}

QString FakeCommDriver::DefaultDevice(const QString &deviceName) const
{
    return deviceName;
}

QByteArray FakeCommDriver::DeviceStamp(const QString &) const
{
    return m_state->deviceStamp;
}

QString FakeCommDriver::LastOpenError() const
{
    // Depends on the current openResult, so openError stays hidden until the test also sets a
    // negative result.
    return m_state->openResult < 0 ? m_state->openError : QString();
}
