// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

// The stand-in's end of the line: a pseudo-terminal pair set to 9600 8N1, raw, whose slave the
// program opens as its serial port.
class PseudoTerminal
{
public:
    PseudoTerminal() = default;
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;

    // Returns an error text, empty on success.
    QString open();
    // Makes linkPath a symlink to the device; removed again by the destructor.
    QString link(const QString &linkPath);

    int masterFd() const { return m_master; }
    QByteArray devicePath() const { return m_devicePath; }

private:
    int m_master = -1;
    int m_slave = -1;
    QByteArray m_devicePath;
    QByteArray m_linkPath;
};
