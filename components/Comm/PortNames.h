// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// Where a port's name ("COM2:") leads when nobody chose a device for it: the environment's
// KAVEL_COMn, read here and nowhere else, or the system's n-th serial port.
namespace PortNames {

// n of "COMn" or "COMn:", any case, 1 to 99 without a leading zero; 0 for any other name.
int number(const QString &portName);
// KAVEL_COMn; empty when it is not set.
QString environmentDevice(int number);
// The system's n-th serial port: /dev/ttyS{n-1}.
QString systemDevice(int number);
// The environment's device, else the system's; empty for a name that is not "COMn:".
QString defaultDevice(const QString &portName);

} // namespace PortNames
