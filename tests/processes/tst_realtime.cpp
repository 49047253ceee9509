// SPDX-License-Identifier: GPL-3.0-or-later
// Real-time scheduling for a user the system refuses it: the real program as a shell runs it,
// the real RealtimeKit and polkit on a system bus of the test's own.
#include "PrivateSystemBus.h"
#include "ProgramRuns.h"

#include <QDir>
#include <QProcess>
#include <QTest>

#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

Q_DECLARE_METATYPE(PrivateSystemBus::Services)

namespace {
const QByteArray kRefused = "real-time scheduling refused";

// Between fork and exec: the program gets no real-time of the system's own, as root too.
void refuseRealtime()
{
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_RTPRIO, &none);
    if (::geteuid() != 0)
        return;
    ::prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) == 0) {
        data[0].inheritable &= ~(1u << CAP_SYS_NICE);
        ::syscall(SYS_capset, &header, data);
    }
}

// Each thread of the process with its policy, the reset-on-fork flag kept.
QMap<pid_t, int> policies(qint64 pid)
{
    QMap<pid_t, int> result;
    const QStringList tasks = QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks)
        result.insert(pid_t(task.toInt()), ::sched_getscheduler(pid_t(task.toInt())));
    return result;
}
} // namespace

class TestRealtime : public QObject
{
    Q_OBJECT

private slots:
    void sendingThreadAloneGetsWhatRealtimeKitGrants_data();
    void sendingThreadAloneGetsWhatRealtimeKitGrants();
};

void TestRealtime::sendingThreadAloneGetsWhatRealtimeKitGrants_data()
{
    QTest::addColumn<PrivateSystemBus::Services>("services");
    QTest::addColumn<bool>("granted");
    QTest::newRow("RealtimeKit grants: SCHED_RR") << PrivateSystemBus::Services::RealtimeKit << true;
    QTest::newRow("no system bus: a normal sender, one line") << PrivateSystemBus::Services::NoBus << false;
    QTest::newRow("no RealtimeKit on the bus: a normal sender, one line") << PrivateSystemBus::Services::BusOnly << false;
}

void TestRealtime::sendingThreadAloneGetsWhatRealtimeKitGrants()
{
    QFETCH(PrivateSystemBus::Services, services);
    QFETCH(bool, granted);
    const QString why = PrivateSystemBus::whyNot(services);
    if (!why.isEmpty())
        QSKIP(qPrintable(why));
    PrivateSystemBus bus(services);
    if (!bus.unavailable().isEmpty())
        QSKIP(qPrintable(bus.unavailable()));

    ProgramRuns runs;
    QVERIFY(runs.isValid());
    QProcessEnvironment environment = runs.environment(0);
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), bus.address());
    // Three commands: asked once, the line says it once.
    QProcess *shell = runs.start({ProgramRuns::executable(),
                                  {"--send", "D1", "--send", "T2", "--send", "D3", "--wait-ms", "600000"},
                                  environment, {}, refuseRealtime, false});
    QVERIFY(runs.line().waitForBytes(6));
    QCOMPARE(runs.line().receivedBytes(), QByteArray("D1T2D3"));
    QCOMPARE(shell->state(), QProcess::Running);

    // Still waiting for the unit's answer: the sending thread holds what it was given.
    const QMap<pid_t, int> threads = policies(shell->processId());
    const auto sender = pid_t(shell->processId());
    QVERIFY(threads.contains(sender));
    const int expected = granted ? (SCHED_RR | SCHED_RESET_ON_FORK) : SCHED_OTHER;
    QVERIFY2(threads.value(sender) == expected,
             qPrintable(QStringLiteral("the sending thread's policy is %1, not %2; RealtimeKit said: %3")
                            .arg(threads.value(sender))
                            .arg(expected)
                            .arg(bus.realtimeKitLog())));
    for (auto it = threads.cbegin(); it != threads.cend(); ++it)
        if (it.key() != sender)
            QVERIFY2(it.value() == SCHED_OTHER, qPrintable(QStringLiteral("thread %1 runs real-time too").arg(it.key())));

    ::kill(pid_t(shell->processId()), SIGTERM);
    QVERIFY(shell->waitForFinished(30000));
    const QList<QByteArray> said = shell->readAllStandardError().split('\n');
    const auto refusals = std::count_if(said.cbegin(), said.cend(), [](const QByteArray &line) { return line.contains(kRefused); });
    QCOMPARE(refusals, granted ? 0 : 1);
    QVERIFY2(runs.writes(0).pacingProblem().isEmpty(), qPrintable(runs.writes(0).pacingProblem()));

    // Where a technician looks: --version says what a send here is granted, and nothing more.
    QProcess *version = runs.start({ProgramRuns::executable(), {"--version"}, environment, {}, refuseRealtime, false});
    QVERIFY(version->waitForFinished(30000));
    QCOMPARE(version->exitCode(), 0);
    const QByteArray shown = version->readAllStandardOutput();
    const QByteArray pacing = granted ? "\nPacing: real-time from RealtimeKit (SCHED_RR " : "\nPacing: not real-time (";
    QVERIFY2(shown.startsWith("kavelwin ") && shown.contains(pacing), shown.constData());
    QCOMPARE(version->readAllStandardError(), QByteArray());
}

QTEST_GUILESS_MAIN(TestRealtime)
#include "tst_realtime.moc"
