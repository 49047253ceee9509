// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "CommDriver.h"

#include <QByteArray>
#include <QPointer>
#include <QStringList>

#include <chrono>
#include <memory>

// A driver that keeps a log of every call, in a readable form, and serves a port whose
// input queue, pending events and failures the test sets. The state outlives the driver so
// a test can still read the log after the component that owned the driver is gone.
class FakeCommDriver : public CommDriver
{
public:
    struct State
    {
        QStringList calls;

        // The handle OpenComm gives, or its failure. Not 0, so a handle mixed up with a
        // count or a flag shows.
        int openResult = 3;
        // What a freshly opened port reports: every field off the component's defaults, so a
        // field handed back unchanged shows.
        CommLineSettings lineAtOpen{-1, 1200, 7, 2, 2, 2};
        CommLineSettings line = lineAtOpen;
        QByteArray inQueue;
        QByteArray written;
        // When each successful write was made, for pacing checks.
        QList<std::chrono::steady_clock::time_point> writeTimes;
        quint16 outQueue = 0;
        // Bytes written whose delivery the far end has not confirmed, as the port reports them.
        int undelivered = 0;
        quint16 pendingEvents = 0;
        bool failWrites = false;
        // The next this many writes find the output queue full and take nothing.
        int refuseWrites = 0;
        // The write that would be number n (0 first) raises instead, once, as a failing
        // platform would.
        int throwAtWrite = -1;
        bool failReads = false;

        // What stands at the device's path (empty: nothing), and why the last open failed.
        QByteArray deviceStamp;
        QString openError;

        int openHandle = -1;
        QPointer<QObject> window;

        // The driver speaks: a notification or a failure, posted as the real one posts them.
        void notify(quint32 notifyStatus);
        void failDevice();
    };

    explicit FakeCommDriver(std::shared_ptr<State> state);

    int OpenComm(const QString &deviceName, quint16 inQueueSize, quint16 outQueueSize) override;
    int CloseComm(int portHandle) override;
    int GetCommState(int portHandle, CommLineSettings *settings) override;
    int SetCommState(const CommLineSettings &settings) override;
    bool SetCommEventMask(int portHandle, quint16 eventMask) override;
    quint16 GetCommEventMask(int portHandle, quint16 clearMask) override;
    bool EnableCommNotification(int portHandle, QObject *window, int rxThreshold, int txThreshold) override;
    int GetCommError(int portHandle, CommStatus *status) override;
    int WriteComm(int portHandle, const void *buffer, int count) override;
    int ReadComm(int portHandle, void *buffer, int count) override;
    void SetDevicePath(const QString &deviceName, const QString &path) override;
    QString DefaultDevice(const QString &deviceName) const override;
    QByteArray DeviceStamp(const QString &path) const override;
    QString LastOpenError() const override;
    int Undelivered(int portHandle) const override;

    // How the log spells the calls, for building expected logs.
    static QString openComm(const QString &deviceName, int inQueueSize, int outQueueSize);
    static QString closeComm(int portHandle);
    static QString getCommState(int portHandle);
    static QString setCommState(const CommLineSettings &settings);
    static QString setCommEventMask(int portHandle, quint16 eventMask);
    static QString getCommEventMask(int portHandle, quint16 clearMask);
    static QString enableCommNotification(int portHandle, int rxThreshold, int txThreshold);
    static QString getCommError(int portHandle);
    static QString writeComm(int portHandle, int count);
    static QString readComm(int portHandle, int count);
    static QString setDevicePath(const QString &deviceName, const QString &path);
    static QString receiverDestroyed();

private:
    bool isOpen(int portHandle) const { return m_state->openHandle >= 0 && portHandle == m_state->openHandle; }

    std::shared_ptr<State> m_state;
};
