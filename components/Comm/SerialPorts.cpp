// SPDX-License-Identifier: GPL-3.0-or-later
#include "SerialPorts.h"

#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>

// Pairs each port Qt reports with its by-id link by resolving both to canonical paths, as the two
// names differ until then.
QList<SerialPortEntry> availablePorts()
{
    // udev's names by id point at the kernel's names, which change from plug to plug.
    const QDir byId(QStringLiteral("/dev/serial/by-id"));
    // Without QDir::System, links to device nodes would be left out; the sort by name settles
    // which of several links is found first.
    const QFileInfoList links = byId.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    QList<SerialPortEntry> ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        SerialPortEntry entry{info.systemLocation(), {}, info.description(), info.manufacturer(), info.serialNumber()};
        const QString target = QFileInfo(entry.device).canonicalFilePath();
        for (const QFileInfo &link : links) {
            if (link.canonicalFilePath() == target) {
                // The first match wins; without one, stableName stays empty.
                entry.stableName = link.absoluteFilePath();
                break;
            }
        }
        ports.append(entry);
    }
    return ports;
}
