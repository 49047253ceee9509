// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "CommDriver.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSerialPort>
#include <QString>

#include <array>
#include <chrono>
#include <optional>

// One open port of the serial driver: the device, its notification target and its pending
// events. Writes go straight to the device; the input queue is the port's read buffer.
class SerialChannel : public QObject
{
    Q_OBJECT

public:
    SerialChannel(QObject *driver, qint16 handle, const QString &deviceName, quint16 inQueueSize);
    ~SerialChannel() override;

    QString path() const { return m_path; }
    bool failed() const { return m_failed; }

    // On failure, returns a negative CommResult and fills reason with words for the user.
    int open(const QString &path, QString *reason);

    void settings(CommLineSettings *settings) const;
    bool setSettings(const CommLineSettings &settings);
    void setEventMask(quint16 mask) { m_eventMask = mask; }
    quint16 takeEvents(quint16 clearMask);
    void enableNotification(QObject *window, int rxThreshold);
    void status(CommStatus *status) const;

    int write(const char *buffer, int count);
    std::optional<std::chrono::steady_clock::time_point> lastWriteTime() const { return m_lastWriteTime; }
    int read(char *buffer, int count);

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

    qint64 inQueue() const;
    void post(quint16 code);
    void delivered(quint16 code);
    void raiseEvents(quint16 bits);
    void bytesArrived();
    void serialError(QSerialPort::SerialPortError error);
    void closeFailedDevice();

    QSerialPort *m_serial;
    qint16 m_handle;
    QString m_deviceName;
    QString m_path;
    QPointer<QObject> m_window;
    int m_rxThreshold = -1;
    quint16 m_eventMask = 0;
    quint16 m_pendingEvents = 0;
    std::array<NotifyState, 2> m_notify{};
    qint64 m_lastInQueue = 0;
    std::optional<std::chrono::steady_clock::time_point> m_lastWriteTime;
    bool m_configuring = false;
    bool m_failed = false;
    int m_heldLock = -1; // the lock file, for an immediate end
    QByteArray m_leftover;
};
