// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QString>

// One serial port of this machine, as the port chooser lists it.
struct SerialPortEntry
{
    QString device;     // /dev/ttyUSB0
    QString stableName; // /dev/serial/by-id/..., which stays the same from plug to plug; may be empty
    QString description;
    QString manufacturer;
    QString serialNumber;
};

// The serial ports the system knows of now. Pseudo-terminals are not among them.
QList<SerialPortEntry> availablePorts();
