// SPDX-License-Identifier: GPL-3.0-or-later
#include "RealtimeKitEntry.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariant>

#include <algorithm>
#include <atomic>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
const QString kService = QStringLiteral("org.freedesktop.RealtimeKit1");
const QString kPath = QStringLiteral("/org/freedesktop/RealtimeKit1");
const QString kConnection = QStringLiteral("kavelwin-realtime");
// The bus answers at once or the service is stuck: a send must not wait long for either.
constexpr int kCallTimeoutMs = 2000;

std::atomic<pid_t> g_grantedThread{0};

// A real-time thread that runs this long without sleeping gets SIGXCPU, and SIGKILL at the
// hard limit. A handler that computes for that long must not cost the panel its life: the
// thread goes back to normal scheduling and the work goes on.
void demote(int)
{
    const pid_t thread = g_grantedThread.exchange(0);
    if (thread == 0)
        return;
    sched_param param{};
    ::syscall(SYS_sched_setscheduler, thread, SCHED_OTHER | SCHED_RESET_ON_FORK, &param);
}

bool demoteOnOverrun()
{
    struct sigaction current{};
    if (::sigaction(SIGXCPU, nullptr, &current) != 0)
        return false;
    if (current.sa_handler == demote)
        return true;
    // Someone else's handler is theirs to keep; without ours the soft limit would end us.
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler != SIG_DFL)
        return false;
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction)
        return false;
    struct sigaction ours{};
    ours.sa_handler = demote;
    sigemptyset(&ours.sa_mask);
    ours.sa_flags = SA_RESTART;
    return ::sigaction(SIGXCPU, &ours, nullptr) == 0;
}

QVariant property(QDBusConnection &bus, const QString &name, QString *error)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call << kService << name;
    const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        *error = reply.errorMessage();
        return {};
    }
    return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

RealtimeKit::Grant ask(QDBusConnection &bus, int wanted)
{
    RealtimeKit::Grant grant;
    if (!bus.isConnected()) {
        grant.refusal = QStringLiteral("no system bus (%1)").arg(bus.lastError().message());
        return grant;
    }
    QString error;
    const QVariant highest = property(bus, QStringLiteral("MaxRealtimePriority"), &error);
    if (!highest.isValid()) {
        grant.refusal = error;
        return grant;
    }
    const QVariant rttimeMax = property(bus, QStringLiteral("RTTimeUSecMax"), &error);
    if (!rttimeMax.isValid()) {
        grant.refusal = error;
        return grant;
    }
    const int priority = std::min(wanted, highest.toInt());
    const rlim_t allowed = rlim_t(std::max<qlonglong>(rttimeMax.toLongLong(), 2));
    if (priority < 1) {
        grant.refusal = QStringLiteral("it hands out no real-time priority");
        return grant;
    }
    if (!demoteOnOverrun()) {
        grant.refusal = QStringLiteral("SIGXCPU is handled elsewhere in this process");
        return grant;
    }
    // The service hands out real-time only to processes that bound it; the soft limit, half
    // the hard one, warns us well before the kill.
    rlimit limit{};
    ::getrlimit(RLIMIT_RTTIME, &limit);
    limit.rlim_max = std::min(limit.rlim_max, allowed);
    limit.rlim_cur = limit.rlim_max / 2;
    if (::setrlimit(RLIMIT_RTTIME, &limit) != 0) {
        grant.refusal = QStringLiteral("cannot bound the real-time use (RLIMIT_RTTIME)");
        return grant;
    }

    const pid_t thread = pid_t(::syscall(SYS_gettid));
    g_grantedThread = thread;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService,
                                                       QStringLiteral("MakeThreadRealtimeWithPID"));
    call << QVariant::fromValue(quint64(::getpid())) << QVariant::fromValue(quint64(thread))
         << QVariant::fromValue(quint32(priority));
    const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        g_grantedThread = 0;
        grant.refusal = reply.errorMessage();
        return grant;
    }
    if ((::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) != SCHED_RR) {
        g_grantedThread = 0;
        grant.refusal = QStringLiteral("it answered, but the thread is not real-time");
        return grant;
    }
    grant.granted = true;
    grant.priority = priority;
    return grant;
}
} // namespace

void kavelwinAskRealtimeKit(int priority, RealtimeKit::Grant *grant)
{
    {
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, kConnection);
        *grant = ask(bus, priority);
    }
    QDBusConnection::disconnectFromBus(kConnection);
}
