// SPDX-License-Identifier: GPL-3.0-or-later
#include "DeviceServer.h"

#include "LoopbackPort.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <csignal>

#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

// Runs a ser2net child process for a test and waits until it listens. The constructor picks one
// loopback port and calls start(), which builds the configuration, launches the process and polls
// the port; stop() ends the process and gathers its output. The port is chosen only here, so a
// later start() serves the same address. Failures are recorded in m_problem, so isValid() has to
// be checked before the address is used.
DeviceServer::DeviceServer(Kind kind, const QString &device, const QString &line, const QString &options,
                           std::function<void()> inChild)
    : m_kind(kind)
    , m_device(device)
    , m_line(line)
    , m_options(options)
    , m_inChild(std::move(inChild))
{
    m_problem = missing();
    if (!m_problem.isEmpty())
        return;
    m_port = freeLoopbackPort();
    if (m_port <= 0)
        m_problem = QStringLiteral("no free TCP port on 127.0.0.1");
    else
        start();
}

DeviceServer::~DeviceServer()
{
    stop();
}

QString DeviceServer::program()
{
    // /usr/sbin is often absent from an ordinary user's PATH, so the fixed folders are tried
    // before the PATH search.
    for (const QString &folder : {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")}) {
        const QString path = folder + QStringLiteral("/ser2net");
        if (QFile::exists(path))
            return path;
    }
    return QStandardPaths::findExecutable(QStringLiteral("ser2net"));
}

QString DeviceServer::missing()
{
    return program().isEmpty() ? QStringLiteral("ser2net is not installed (scripts/install-deps.sh --test installs it)")
                               : QString();
}

QString DeviceServer::address() const
{
    return QStringLiteral("%1://127.0.0.1:%2").arg(m_kind == Kind::PortControl ? "rfc2217" : "tcp").arg(m_port);
}

bool DeviceServer::start()
{
    stop();
    // ser2net turns each # of a -Y string into a line break, so the spaces after a # are YAML
    // indentation and must stay as they are.
    QString yaml = QStringLiteral("connection: &unit#  accepter: %1,tcp,127.0.0.1,%2#  connector: serialdev,%3,%4,local"
                                  "#  options:#    max-connections: 1")
                       .arg(m_kind == Kind::PortControl ? QStringLiteral("telnet(rfc2217)") : QString())
                       .arg(m_port)
                       .arg(m_device, m_line);
    yaml.replace(QStringLiteral(": ,tcp"), QStringLiteral(": tcp"));
    if (!m_options.isEmpty())
        yaml += QStringLiteral("#    ") + m_options;
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // A test that dies takes its server with it: nothing of a test's outlives it.
    m_process->setChildProcessModifier([inChild = m_inChild] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Calling an empty std::function would throw, here in the forked child.
        if (inChild)
            inChild();
    });
    // In the foreground, its log on standard output, no lock files of the machine's.
    m_process->start(program(), {QStringLiteral("-d"), QStringLiteral("-u"), QStringLiteral("-Y"), yaml});
    if (!m_process->waitForStarted()) {
        m_problem = QStringLiteral("ser2net did not start: ") + m_process->errorString();
        return false;
    }
    // Its port is watched for, not connected to: a connection would take its one client's place.
    const QDeadlineTimer deadline(60000);
    while (!listeningOnLoopback(m_port, m_process->processId())) {
        if (m_process->state() != QProcess::Running || deadline.hasExpired()) {
            // Gives the last output up to 100 ms to arrive, so that the problem text can hold
            // ser2net's own reason.
            m_process->waitForReadyRead(100);
            m_log += m_process->readAll();
            m_problem = QStringLiteral("ser2net did not listen: ") + QString::fromLocal8Bit(m_log);
            return false;
        }
        QThread::msleep(20);
    }
    // A successful restart makes isValid() true again after an earlier failure.
    m_problem.clear();
    return true;
}

void DeviceServer::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        // SIGTERM gets ten seconds; after SIGKILL the wait has no limit, so the process has ended
        // before its last output is read.
        if (!m_process->waitForFinished(10000)) {
            m_process->kill();
            m_process->waitForFinished(-1);
        }
    }
    m_log += m_process->readAll();
    m_process.reset();
}

QString DeviceServer::log() const
{
    return QString::fromLocal8Bit(m_log + (m_process ? m_process->readAll() : QByteArray()));
}
