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

    QSerialPort *m_serial;
    QString m_path;
    bool m_configuring = false;
    bool m_failed = false;
    int m_heldLock = -1; // the lock file, for an immediate end
    QByteArray m_leftover;
};
