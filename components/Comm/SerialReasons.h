// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QSerialPort>
#include <QString>

// Why a serial device did not open or stopped working, in words for the user, and the one
// line standard error gets for it.
namespace SerialReasons {
// The system's error for a device, with the cause named where the system's words hide it.
QString systemReason(int error, const QString &path);
// The CommResult that an open's system error stands for.
int resultOf(int error);
// Words for a device that refused us; the dialout group is named only where it is the cause.
QString permissionProblem(const QString &deviceGroup, bool userInGroup);
// Why the serial port did not open a device the system let us open; returns a negative
// CommResult and fills reason.
int openFailure(const QSerialPort &serial, const QString &path, QString *reason);
// The port, its device and why it did not open, with the remedy its owner gave (may be empty).
QString openFailureLine(const QString &deviceName, const QString &path, int result, const QString &reason,
                        const QString &remedy);
// The port, its device and why the open port failed for good.
QString failureLine(const QString &deviceName, const QString &path, const QSerialPort &serial,
                    QSerialPort::SerialPortError error);
// The port, its device and why the line went, in the words of whoever knows: the port is closed.
QString closedLine(const QString &deviceName, const QString &path, const QString &reason);
// The port's device, lost before, has opened again.
QString backLine(const QString &deviceName, const QString &path);
// The port's connection, lost before, has come up again.
QString reconnectedLine(const QString &deviceName, const QString &path);
} // namespace SerialReasons
