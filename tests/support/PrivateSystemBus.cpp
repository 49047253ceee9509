// SPDX-License-Identifier: GPL-3.0-or-later
#include "PrivateSystemBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <signal.h>
#include <unistd.h>

namespace {
const QString kRealtimeKit = QStringLiteral("/usr/libexec/rtkit-daemon");
const QString kPolkit = QStringLiteral("/usr/lib/polkit-1/polkitd");
const QString kPolkitRules = QStringLiteral("/etc/polkit-1/rules.d");
// Generous: services start slowly on a machine with every core busy.
constexpr int kStartMs = 30000;
constexpr int kPollMs = 20;

// Everyone may own and call anything: the bus is the test's, and its services run as whatever
// user they drop to.
const char *const kConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

// No login session to take the action's defaults from: the rule decides.
const char *const kRule = R"(polkit.addRule(function(action, subject) {
    if (action.id == "org.freedesktop.RealtimeKit1.acquire-real-time")
        return polkit.Result.YES;
});
)";
} // namespace

QString PrivateSystemBus::whyNot(Services services)
{
    if (services == Services::NoBus)
        return {};
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
        return QStringLiteral("dbus-daemon is not installed (scripts/install-deps.sh --test installs it)");
    if (services != Services::RealtimeKit)
        return {};
    if (!QFileInfo(kRealtimeKit).isExecutable() || !QFileInfo(kPolkit).isExecutable())
        return QStringLiteral("rtkit or polkitd is not installed (scripts/install-deps.sh --test installs them)");
    if (QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty())
        return QStringLiteral("unshare is not installed");
    // RealtimeKit changes other users' threads only as root, and polkit's rule goes into a
    // mount namespace, which a user cannot make.
    if (::geteuid() != 0)
        return QStringLiteral("RealtimeKit and polkit run only as root's services, with a private mount namespace");
    return {};
}

PrivateSystemBus::PrivateSystemBus(Services services)
    : m_dir(std::make_unique<QTemporaryDir>())
{
    m_unavailable = whyNot(services);
    if (!m_unavailable.isEmpty())
        return;
    if (!m_dir->isValid()) {
        m_unavailable = QStringLiteral("no temporary folder");
        return;
    }
    // The services drop to users of their own, who must reach the socket.
    QFile::setPermissions(m_dir->path(), QFile::permissions(m_dir->path()) | QFile::ReadGroup | QFile::ExeGroup
                                             | QFile::ReadOther | QFile::ExeOther);
    const QString socket = m_dir->filePath(QStringLiteral("system_bus_socket"));
    const QString config = m_dir->filePath(QStringLiteral("system.conf"));
    QFile configFile(config);
    if (!configFile.open(QIODevice::WriteOnly)
        || configFile.write(QString::fromLatin1(kConfig).arg(socket).toUtf8()) < 0) {
        m_unavailable = QStringLiteral("cannot write the bus's configuration");
        return;
    }
    configFile.close();
    m_address = QStringLiteral("unix:path=") + socket;
    // Nobody listens there: as on a machine without a system bus.
    if (services == Services::NoBus)
        return;
    start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                                          QStringLiteral("--nopidfile")});
    const QDeadlineTimer deadline(kStartMs);
    while (!QFileInfo::exists(socket) && !deadline.hasExpired())
        QThread::msleep(kPollMs);
    if (!QFileInfo::exists(socket)) {
        m_unavailable = QStringLiteral("the private bus did not start");
        return;
    }
    if (services == Services::BusOnly)
        return;

    const QString rules = m_dir->filePath(QStringLiteral("rules.d"));
    QDir().mkpath(rules);
    QFile::setPermissions(rules, QFile::permissions(rules) | QFile::ReadOther | QFile::ExeOther);
    QFile rule(rules + QStringLiteral("/10-realtime.rules"));
    if (!rule.open(QIODevice::WriteOnly) || rule.write(kRule) < 0) {
        m_unavailable = QStringLiteral("cannot write polkit's rule");
        return;
    }
    rule.close();
    rule.setPermissions(rule.permissions() | QFile::ReadOther);
    // exec: the process number the test ends is polkit's own.
    start(QStringLiteral("unshare"),
          {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("sh"),
           QStringLiteral("-c"), QStringLiteral("mount --bind \"$0\" \"$1\" && exec \"$2\" --no-debug"), rules,
           kPolkitRules, kPolkit});
    if (!waitForName(QStringLiteral("org.freedesktop.PolicyKit1"))) {
        m_unavailable = QStringLiteral("polkit did not come up on the private bus (no mount namespace here?)");
        return;
    }
    // Its standard error is a pipe: it limits its own file size to nothing, so a file would
    // end it at its first line. Its own limits would count the processes of its user across
    // the machine: beside the system's RealtimeKit, or another test's, it could not start a
    // thread.
    m_realtimeKit = start(kRealtimeKit, {QStringLiteral("--stderr"), QStringLiteral("--no-limit-resources")});
    if (!waitForName(QStringLiteral("org.freedesktop.RealtimeKit1")))
        m_unavailable = QStringLiteral("RealtimeKit did not come up on the private bus: ") + realtimeKitLog();
}

PrivateSystemBus::~PrivateSystemBus()
{
    // The newest first, so nobody outlives the bus it talks to.
    for (auto it = m_started.crbegin(); it != m_started.crend(); ++it) {
        QProcess *process = *it;
        if (process->state() != QProcess::NotRunning) {
            ::kill(pid_t(process->processId()), SIGTERM);
            if (!process->waitForFinished(10000)) {
                ::kill(pid_t(process->processId()), SIGKILL);
                process->waitForFinished(10000);
            }
        }
        delete process;
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("private-system-bus"));
}

QString PrivateSystemBus::realtimeKitLog() const
{
    if (!m_realtimeKit)
        return {};
    m_realtimeKit->waitForReadyRead(0);
    return QString::fromLocal8Bit(m_realtimeKit->readAllStandardError());
}

QProcess *PrivateSystemBus::start(const QString &program, const QStringList &arguments)
{
    auto *process = new QProcess;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_address);
    process->setProcessEnvironment(environment);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->start(program, arguments);
    m_started.append(process);
    process->waitForStarted(kStartMs);
    return process;
}

bool PrivateSystemBus::waitForName(const QString &name)
{
    QDBusConnection bus = QDBusConnection::connectToBus(m_address, QStringLiteral("private-system-bus"));
    const QDeadlineTimer deadline(kStartMs);
    while (!deadline.hasExpired()) {
        if (bus.isConnected() && bus.interface()->isServiceRegistered(name).value())
            return true;
        QThread::msleep(kPollMs);
    }
    return false;
}
