// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "CommDriver.h"
#include "LineAddress.h"
#include "LinkChannel.h"
#include "LineOptions.h"

#include <QObject>
#include <QString>

#include <map>
#include <memory>
#include <set>

class CommChannel;
class RemoteWatch;

// The communications driver over this machine's serial ports, and over lines at remote sites
// through OpenSSH; which channel a port gets is chosen from its address. The input queue is
// bounded by the input-queue size: when it is full the driver stops reading from the line,
// so a byte is never dropped here. Notifications are posted events. A remote line that is not
// up is tried again by the driver itself.
class SerialCommDriver : public QObject, public CommDriver
{
    Q_OBJECT

public:
    explicit SerialCommDriver(LineOptions options = {}, QObject *parent = nullptr);
    ~SerialCommDriver() override;

    // Where the serial port keeps the lock file of a device while it is open.
    static QString lockFilePath(const QString &path);

    void SetDevicePath(const QString &deviceName, const QString &path) override;
    // Where the name leads when nobody chose (PortNames).
    QString DefaultDevice(const QString &deviceName) const override;
    QByteArray DeviceStamp(const QString &path) const override;
    QString LastOpenError() const override { return m_lastOpenError; }
    QString PortProblem(int portHandle) const override;
    bool WatchDevice(const QString &deviceName, const QString &path, QObject *window) override;
    void SetOpenRemedy(const QString &deviceName, const QString &remedy) override;
    bool TryDeviceNow(const QString &deviceName) override;

    int OpenComm(const QString &deviceName, quint16 inQueueSize, quint16 outQueueSize) override;
    int CloseComm(int portHandle) override;
    int GetCommState(int portHandle, CommLineSettings *settings) override;
    int SetCommState(const CommLineSettings &settings) override;
    bool SetCommEventMask(int portHandle, quint16 eventMask) override;
    quint16 GetCommEventMask(int portHandle, quint16 clearMask) override;
    bool EnableCommNotification(int portHandle, QObject *window, int rxThreshold, int txThreshold) override;
    int GetCommError(int portHandle, CommStatus *status) override;
    int WriteComm(int portHandle, const void *buffer, int count) override;
    int Undelivered(int portHandle) const override;
    void CommandEnded(int portHandle) override;
    std::optional<std::chrono::steady_clock::time_point> LastWriteTime(int portHandle) const override;
    int ReadComm(int portHandle, void *buffer, int count) override;

private:
    CommChannel *channel(int portHandle) const;
    int freeHandle() const;
    int openLocal(const QString &deviceName, const QString &path, quint16 inQueueSize);
    // The connection to a line beyond this machine, by its kind; null for a device here.
    LinkMaker linkMaker(const QString &deviceName, const QString &path, const LineAddress &address) const;
    int openRemote(const QString &deviceName, const QString &path, const LinkMaker &makeLink, quint16 inQueueSize);
    // The port's line is up or no longer tried for: its watch, if any, goes.
    void endWatch(const QString &deviceName);
    // Watches a remote line, its first try at once or after the wait its failures so far set.
    std::map<QString, std::unique_ptr<RemoteWatch>>::iterator startWatch(const QString &deviceName, const QString &path,
                                                                          const LinkMaker &makeLink, bool tryNow);
    // One line on standard error: the port, its device and why it did not open, with the
    // remedy its owner gave.
    void reportOpenFailure(const QString &deviceName, const QString &path, int result) const;

    LineOptions m_options;
    std::map<int, std::unique_ptr<CommChannel>> m_channels;
    // By port: remote lines tried again in the background, and the failures in a row so far.
    std::map<QString, std::unique_ptr<RemoteWatch>> m_watches;
    std::map<QString, int> m_failedTries;
    // By port: the device its next open is for, as the caller chose it; taken by the open.
    std::map<QString, QString> m_nextOpen;
    std::map<QString, QString> m_remedies;
    std::set<QString> m_lostPaths;
    QString m_lastOpenError;
};
