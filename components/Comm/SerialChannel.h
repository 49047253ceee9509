// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "CommChannel.h"

#include <QByteArray>
#include <QSerialPort>
#include <QString>

// One open port of the serial driver on a device of this machine. Writes go straight to the
// device; the input queue is the port's read buffer.
class SerialChannel : public CommChannel
{
    Q_OBJECT

public:
    SerialChannel(QObject *driver, qint16 handle, const QString &deviceName, quint16 inQueueSize);
    ~SerialChannel() override;

    QString path() const override { return m_path; }
    bool failed() const override { return m_failed; }

    // On failure, returns a negative CommResult and fills reason with words for the user.
    int open(const QString &path, QString *reason);

    void settings(CommLineSettings *settings) const override;
    bool setSettings(const CommLineSettings &settings) override;

    int write(const char *buffer, int count) override;
    int read(char *buffer, int count) override;

protected:
    qint64 inQueue() const override;

private:
    void bytesArrivedFromDevice();
    void serialError(QSerialPort::SerialPortError error);
    void closeFailedDevice();
    void releaseLocks();

    QSerialPort *m_serial;
    QString m_path;
    bool m_configuring = false;
    bool m_failed = false;
    // The device's own lock: a descriptor of ours with an exclusive flock, which the kernel
    // drops when this process ends, however it ends.
    int m_deviceLock = -1;
    QString m_nameLock;  // the text lock file by the device's name, when we could write it
    int m_heldLock = -1; // that file, for an immediate end
    int m_heldPortLock = -1; // the port's own lock file, likewise
    QByteArray m_leftover;
};
