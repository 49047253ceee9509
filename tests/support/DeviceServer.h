// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QProcess>
#include <QString>

#include <functional>
#include <memory>

// A serial device server of the test's own: Debian's ser2net on 127.0.0.1 at a port of its
// own, its serial side on a device the test names (a pseudo-terminal standing for the unit).
// It ends with this object; stop() and start() end it and bring it back on the same port.
class DeviceServer
{
public:
    enum class Kind { PortControl, RawTcp };

    // line: the serial side's settings as ser2net writes them, "38400e72". options: more of
    // its yaml options lines, "remctl: false". inChild: run in its process before it starts
    // (system calls only), to put it in a network of the test's own.
    DeviceServer(Kind kind, const QString &device, const QString &line = QStringLiteral("9600n81"),
                 const QString &options = {}, std::function<void()> inChild = {});
    ~DeviceServer();
    DeviceServer(const DeviceServer &) = delete;
    DeviceServer &operator=(const DeviceServer &) = delete;

    static QString program();
    // Empty where ser2net can be run here, else why not (for a test to skip with).
    static QString missing();

    bool isValid() const { return m_problem.isEmpty(); }
    QString problem() const { return m_problem; }
    int port() const { return m_port; }
    // The address the program is given for it.
    QString address() const;

    bool start();
    void stop();
    QString log() const;

private:
    Kind m_kind;
    QString m_device;
    QString m_line;
    QString m_options;
    std::function<void()> m_inChild;
    int m_port = 0;
    QString m_problem;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_log;
};
