// SPDX-License-Identifier: GPL-3.0-or-later
#include "Comm.h"
#include "CommDriver.h"
#include "RemotePort.h"
#include "SerialCommDriver.h"
#include "StderrCapture.h"
#include "WriteStamps.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <memory>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
using LineState = TComm::LineState;
using TPort = TComm::TPort;

// A site without an ssh server: a stand-in "ssh" that skips ssh's options and the host and runs
// the remote command here, through /bin/sh as the site's shell would, and a stand-in relay.
// Both do what files in the site's folder tell them and note what they were given.
class Site
{
public:
    Site()
    {
        const QString site = RemotePort::shellWord(m_dir.path());
        write(QStringLiteral("ssh"), QStringLiteral(R"sh(#!/bin/sh
site=%1
echo $$ >> "$site/ssh.pids"
if [ -f "$site/ssh.says" ]; then cat "$site/ssh.says" >&2; exit "$(cat "$site/ssh.exit")"; fi
while [ $# -gt 0 ]; do
    case "$1" in
        --) shift; break ;;
        -e|-o|-p|-l) shift 2 ;;
        *) shift ;;
    esac
done
shift
exec /bin/sh -c "$1"
)sh")
                                         .arg(site));
        write(QStringLiteral("relay"), QStringLiteral(R"sh(#!/bin/sh
site=%1
[ "$1" = --relay ] || exit 64
printf '%s\n' "$2" >> "$site/devices"
date +%s%N >> "$site/tries"
echo $$ >> "$site/relay.pids"
[ -f "$site/slow" ] && sleep "$(cat "$site/slow")"
if [ -f "$site/relay.says" ]; then cat "$site/relay.says" >&2; echo >> "$site/refusals"; exit 1; fi
echo 'kavelwin-relay ready' >&2
[ -f "$site/reply" ] && cat "$site/reply"
[ -f "$site/ends" ] && exit 0
exec cat >> "$site/line"
)sh")
                                           .arg(site));
        qputenv("KAVEL_SSH_COMMAND", RemotePort::shellWord(path(QStringLiteral("ssh"))).toLocal8Bit());
        m_options.remoteProgram = path(QStringLiteral("relay"));
    }
    ~Site() { qunsetenv("KAVEL_SSH_COMMAND"); }

    // How a panel reaches this site: with its stand-in relay.
    LineOptions options() const { return m_options; }
    void setRemoteProgram(const QString &program) { m_options.remoteProgram = program; }
    void setConnectInBackground(bool background) { m_options.connectInBackground = background; }

    QString path(const QString &name) const { return m_dir.filePath(name); }
    void write(const QString &name, const QString &text, bool executable = true) const
    {
        QFile file(path(name));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.toUtf8());
        file.close();
        if (executable)
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    void say(const QString &name, const QString &text) const { write(name, text, false); }
    void remove(const QString &name) const { QFile::remove(path(name)); }
    QByteArray read(const QString &name) const
    {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QList<QByteArray> lines(const QString &name) const { return read(name).split('\n').mid(0, read(name).count('\n')); }
    QList<pid_t> pids() const
    {
        QList<pid_t> all;
        for (const QString &name : {QStringLiteral("ssh.pids"), QStringLiteral("relay.pids")})
            for (const QByteArray &line : lines(name))
                all.append(pid_t(line.toInt()));
        return all;
    }
    // The stand-in relay last started: it is the line, so ending it ends the connection.
    pid_t relay() const
    {
        const QList<QByteArray> started = lines(QStringLiteral("relay.pids"));
        return started.isEmpty() ? -1 : pid_t(started.last().toInt());
    }
    qsizetype tries() const { return lines(QStringLiteral("tries")).size(); }
    qint64 tryTime(qsizetype index) const { return lines(QStringLiteral("tries")).value(index).toLongLong(); }

private:
    QTemporaryDir m_dir;
    LineOptions m_options;
};

qint64 wallNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Whether a process has gone: for one this test adopted (it reaps orphans), once reaped.
bool gone(pid_t pid)
{
    ::waitpid(pid, nullptr, WNOHANG);
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A component on a remote line, collecting what it receives the way the monitor does.
struct Panel
{
    Panel(const Site &site, const QString &device)
    {
        comm = std::make_unique<TComm>(nullptr, std::make_unique<SerialCommDriver>(site.options()));
        comm->setOnReceive([this](QObject *, quint16 Count) {
            ++notifications;
            for (int i = 0; i < Count; ++i) {
                char byte = 0;
                if (comm->Read(&byte, 1) != 1)
                    break;
                received.append(byte);
            }
        });
        comm->setDevice(device);
        comm->setPort(TPort::tptTwo);
    }
    bool waitForState(LineState state, int timeoutMs = 60000)
    {
        return QTest::qWaitFor([&] { return comm->lineState() == state; }, timeoutMs);
    }

    std::unique_ptr<TComm> comm;
    QByteArray received;
    int notifications = 0;
};

const QString kLine = QStringLiteral("ssh://site/dev/ttyUSB0");
} // namespace

class TestRemoteChannel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void opensAndCarriesBytesBothWays();
    void tellsWhyALineDidNotOpen_data();
    void tellsWhyALineDidNotOpen();
    void refusesAMalformedAddress();
    void aLostConnectionIsAnUnplugAndComesBack();
    void aSiteThatSaysNothingIsLostAtThePanelsOwnDeadline();
    void whatTheUnitSaidLastBeforeTheEndArrives();
    void aTryDoesNotHoldUpTheWindow();
    void theWindowsOpenWaitsForNoConnection_data();
    void theWindowsOpenWaitsForNoConnection();
    void aDevicePathReachesTheRelayAsOneWord();
    void closingLeavesNoProcess();
    void aKilledPanelLeavesNoProcess();
};

void TestRemoteChannel::initTestCase()
{
    // Whatever a killed panel leaves behind becomes ours to reap, so its end can be seen.
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
}

void TestRemoteChannel::opensAndCarriesBytesBothWays()
{
    Site site;
    site.say(QStringLiteral("reply"), QStringLiteral("V1.2 ready\r\n"));
    Panel panel(site, kLine);
    panel.comm->Loaded();
    QCOMPARE(panel.comm->lineState(), LineState::Open);
    QVERIFY(panel.comm->lineProblem().isEmpty());
    QVERIFY(QTest::qWaitFor([&] { return panel.received.size() >= 12; }, 60000));
    QCOMPARE(panel.received, QByteArray("V1.2 ready\r\n"));
    QVERIFY(panel.notifications >= 1);

    // The bytes enter ssh's input one write each, as the sender gave them.
    QVERIFY(WriteStamps::watch(QStringLiteral("/proc/%1/fd/0").arg(site.relay())));
    const QByteArray command("\x1b" "A12,Hill TX\r", 13);
    for (char byte : command) {
        QCOMPARE(panel.comm->Write(&byte, 1), 1);
        QTest::qWait(10);
    }
    QVERIFY(QTest::qWaitFor([&] { return site.read(QStringLiteral("line")).size() >= command.size(); }, 60000));
    const QList<WriteStamps::Write> writes = WriteStamps::writes();
    WriteStamps::stop();
    QCOMPARE(writes.size(), command.size());
    for (qsizetype i = 0; i < writes.size(); ++i)
        QCOMPARE(writes[i].bytes, command.mid(i, 1));
    QCOMPARE(site.read(QStringLiteral("line")), command);
    QVERIFY(panel.comm->lastWriteTime());
}

void TestRemoteChannel::tellsWhyALineDidNotOpen_data()
{
    QTest::addColumn<QString>("sshSays");
    QTest::addColumn<int>("sshExit");
    QTest::addColumn<QString>("relaySays");
    QTest::addColumn<bool>("relayMissing");
    QTest::addColumn<LineState>("state");
    QTest::addColumn<QString>("notice");
    QTest::newRow("the device is not at the site")
        << "" << 0 << "kavelwin-relay not-found: /dev/ttyUSB0: no such device\n" << false << LineState::NotFound
        << "not found: /dev/ttyUSB0: no such device";
    QTest::newRow("no relay at the site") << "" << 0 << "" << true << LineState::NotFound << "no missing at the site: ";
    QTest::newRow("the key is refused") << "pi@site: Permission denied (publickey).\n" << 255 << "" << false
                                        << LineState::PermissionDenied << "key refused: site refused the key";
    QTest::newRow("the host is unknown")
        << "ssh: Could not resolve hostname site: Name or service not known\n" << 255 << "" << false
        << LineState::NotFound << "host unknown: site is not known";
    // Its usage error, as ssh hands on the site's words and exit status.
    QTest::newRow("a kavelwin at the site older than the panel")
        << "kavelwin: Unknown option 'framed'.\nTry 'kavelwin --help' for more information.\n" << 2 << "" << false
        << LineState::Unusable << "older kavelwin at the site: the kavelwin at site is older than this one";
}

void TestRemoteChannel::tellsWhyALineDidNotOpen()
{
    QFETCH(QString, sshSays);
    QFETCH(int, sshExit);
    QFETCH(QString, relaySays);
    QFETCH(bool, relayMissing);
    QFETCH(LineState, state);
    QFETCH(QString, notice);
    Site site;
    if (!sshSays.isEmpty()) {
        site.say(QStringLiteral("ssh.says"), sshSays);
        site.say(QStringLiteral("ssh.exit"), QString::number(sshExit));
    }
    if (!relaySays.isEmpty())
        site.say(QStringLiteral("relay.says"), relaySays);
    if (relayMissing)
        site.setRemoteProgram(site.path(QStringLiteral("missing")));
    QStringList reported;
    {
        StderrCapture stderrLines;
        Panel panel(site, kLine);
        panel.comm->Loaded();
        QCOMPARE(panel.comm->lineState(), state);
        QVERIFY2(panel.comm->lineProblem().startsWith(notice), qPrintable(panel.comm->lineProblem()));
        QVERIFY(panel.comm->errorFlag());
        char byte = 'x';
        QCOMPARE(panel.comm->Write(&byte, 1), CommResult::NotOpen);
        reported = stderrLines.lines();
    }
    // One line for whoever started the panel, naming the port, the site and why.
    QCOMPARE(reported.size(), 1);
    QVERIFY2(reported.front().contains(QStringLiteral("COM2 is ") + kLine + QStringLiteral(": ") + notice),
             qPrintable(reported.front()));
    // A member of the group killed with it may take a moment longer to be gone than its leader.
    for (pid_t pid : site.pids())
        QVERIFY2(QTest::qWaitFor([pid] { return gone(pid); }, 30000), qPrintable(QString::number(pid)));
}

void TestRemoteChannel::refusesAMalformedAddress()
{
    Site site;
    Panel panel(site, QStringLiteral("ssh://-oProxyCommand=x/dev/ttyUSB0"));
    panel.comm->Loaded();
    QCOMPARE(panel.comm->lineState(), LineState::Unusable);
    QVERIFY(panel.comm->lineProblem().contains(QStringLiteral("host")));
    // Nothing was started, now or later.
    QTest::qWait(1500);
    QVERIFY(site.pids().isEmpty());
}

void TestRemoteChannel::aLostConnectionIsAnUnplugAndComesBack()
{
    Site site;
    Panel panel(site, kLine);
    panel.comm->Loaded();
    QCOMPARE(panel.comm->lineState(), LineState::Open);
    QCOMPARE(site.tries(), 1);

    // The site stays away for two tries.
    site.say(QStringLiteral("relay.says"), QStringLiteral("kavelwin-relay not-found: /dev/ttyUSB0: no such device\n"));
    QList<QString> problems;
    connect(panel.comm.get(), &TComm::lineStateChanged, this, [&] { problems << panel.comm->lineProblem(); });
    const qint64 lostAt = wallNanoseconds();
    QCOMPARE(::kill(site.relay(), SIGTERM), 0);
    QVERIFY(panel.waitForState(LineState::Unplugged));
    QVERIFY2(panel.comm->lineProblem().startsWith(QStringLiteral("connection lost: the connection to site ended")),
             qPrintable(panel.comm->lineProblem()));
    char byte = 'x';
    QVERIFY(panel.comm->Write(&byte, 1) < 0);

    // Both refusals said: a try counted but not yet refused could still find the site back.
    QVERIFY(QTest::qWaitFor([&] { return site.lines(QStringLiteral("refusals")).size() >= 2; }, 60000));
    QCOMPARE(site.tries(), 3);
    QCOMPARE(panel.comm->lineState(), LineState::Unplugged);
    QVERIFY(QTest::qWaitFor([&] { return panel.comm->lineProblem().startsWith(QStringLiteral("not found: ")); }, 60000));
    site.remove(QStringLiteral("relay.says"));
    QVERIFY(panel.waitForState(LineState::Open, 120000));
    QVERIFY(panel.comm->lineProblem().isEmpty());
    QCOMPARE(site.tries(), 4);
    // A second after the loss, then two, then four: never sooner.
    QVERIFY2(site.tryTime(1) - lostAt >= 1000000000, qPrintable(QString::number(site.tryTime(1) - lostAt)));
    QVERIFY(site.tryTime(2) - site.tryTime(1) >= 2000000000);
    QVERIFY(site.tryTime(3) - site.tryTime(2) >= 4000000000);

    // The line is the line again, and nothing of what was refused meanwhile reaches it.
    byte = 'Z';
    QCOMPARE(panel.comm->Write(&byte, 1), 1);
    QVERIFY(QTest::qWaitFor([&] { return !site.read(QStringLiteral("line")).isEmpty(); }, 60000));
    QCOMPARE(site.read(QStringLiteral("line")), QByteArray("Z"));
}

void TestRemoteChannel::aSiteThatSaysNothingIsLostAtThePanelsOwnDeadline()
{
    // The stand-in relay says it is ready and then nothing, to the panel's questions or its
    // bytes, its connection open all along, as behind a link that died without a word.
    Site site;
    Panel panel(site, kLine);
    QElapsedTimer quiet;
    quiet.start();
    panel.comm->Loaded();
    QCOMPARE(panel.comm->lineState(), LineState::Open);
    const char byte = 'D';
    QCOMPARE(panel.comm->Write(&byte, 1), 1);
    QCOMPARE(panel.comm->Undelivered(), 1);
    QVERIFY(panel.waitForState(LineState::Unplugged));
    QVERIFY(quiet.elapsed() >= std::chrono::milliseconds(RemotePort::kSilenceDeadline).count());
    QVERIFY2(panel.comm->lineProblem().startsWith(QStringLiteral("connection lost: site said nothing for 6 s")),
             qPrintable(panel.comm->lineProblem()));
    // The byte never had word of its delivery, and still has none.
    QCOMPARE(panel.comm->Undelivered(), 1);
    // The panel's questions and the byte went into ssh framed: the byte, its question marks.
    const QByteArray line = site.read(QStringLiteral("line"));
    QVERIFY2(line.startsWith("D") && line.contains("\xFF\x02"), line.toHex().constData());
    for (pid_t pid : site.pids())
        QVERIFY2(QTest::qWaitFor([pid] { return gone(pid); }, 30000), qPrintable(QString::number(pid)));
}

void TestRemoteChannel::whatTheUnitSaidLastBeforeTheEndArrives()
{
    Site site;
    // More than the input queue takes at once: the rest is still in the pipe at the end.
    QByteArray reply;
    for (int i = 0; i < 400; ++i)
        reply += "EEPROM line " + QByteArray::number(i) + "\r\n";
    site.say(QStringLiteral("reply"), QString::fromLatin1(reply));
    site.say(QStringLiteral("ends"), {});
    Panel panel(site, kLine);
    // The next tries find no device, so nothing comes twice.
    connect(panel.comm.get(), &TComm::lineStateChanged, this, [&](LineState state) {
        if (state == LineState::Unplugged)
            site.say(QStringLiteral("relay.says"), QStringLiteral("kavelwin-relay not-found: /dev/ttyUSB0: gone\n"));
    });
    panel.comm->Loaded();
    QVERIFY(QTest::qWaitFor([&] { return site.tries() >= 2; }, 60000));
    QCOMPARE(panel.received.size(), reply.size());
    QCOMPARE(panel.received, reply);
}

void TestRemoteChannel::aTryDoesNotHoldUpTheWindow()
{
    Site site;
    Panel panel(site, kLine);
    panel.comm->Loaded();
    QCOMPARE(panel.comm->lineState(), LineState::Open);
    site.say(QStringLiteral("slow"), QStringLiteral("3"));
    QCOMPARE(::kill(site.relay(), SIGTERM), 0);
    QVERIFY(panel.waitForState(LineState::Unplugged));

    // A timer of the window's keeps firing while the try waits for the slow relay.
    int ticksDuringTry = 0;
    QTimer tick;
    tick.setInterval(50);
    connect(&tick, &QTimer::timeout, this, [&] {
        if (site.tries() >= 2 && panel.comm->lineState() != LineState::Open)
            ++ticksDuringTry;
    });
    tick.start();
    QVERIFY(panel.waitForState(LineState::Open, 120000));
    QVERIFY2(ticksDuringTry >= 3, qPrintable(QString::number(ticksDuringTry)));
}

void TestRemoteChannel::theWindowsOpenWaitsForNoConnection_data()
{
    QTest::addColumn<QString>("relaySays");
    QTest::addColumn<LineState>("state");
    QTest::addColumn<QString>("problem");

    QTest::newRow("it comes up") << "" << LineState::Open << "";
    QTest::newRow("no such device at the site")
        << "kavelwin-relay not-found: /dev/ttyUSB0: no such device\n" << LineState::NotFound << "not found: ";
    QTest::newRow("the key is refused") << "kavel@site: Permission denied (publickey).\n" << LineState::PermissionDenied
                                        << "key refused: ";
}

void TestRemoteChannel::theWindowsOpenWaitsForNoConnection()
{
    QFETCH(QString, relaySays);
    QFETCH(LineState, state);
    QFETCH(QString, problem);

    Site site;
    site.say(QStringLiteral("slow"), QStringLiteral("1"));
    if (relaySays.startsWith(QStringLiteral("kavelwin-relay")))
        site.say(QStringLiteral("relay.says"), relaySays);
    else if (!relaySays.isEmpty()) {
        site.say(QStringLiteral("ssh.says"), relaySays);
        site.say(QStringLiteral("ssh.exit"), QStringLiteral("255"));
    }
    site.setConnectInBackground(true);
    Panel panel(site, kLine);
    QList<LineState> states;
    connect(panel.comm.get(), &TComm::lineStateChanged, this, [&](LineState now) { states << now; });
    panel.comm->Loaded();
    // Back at once, while the relay takes its second: the window goes on meanwhile.
    QCOMPARE(panel.comm->lineState(), LineState::Connecting);
    QVERIFY(panel.comm->lineProblem().isEmpty());
    char byte = 'x';
    QVERIFY(panel.comm->Write(&byte, 1) < 0);
    QVERIFY(panel.waitForState(state));
    QVERIFY2(problem.isEmpty() ? panel.comm->lineProblem().isEmpty() : panel.comm->lineProblem().startsWith(problem),
             qPrintable(panel.comm->lineProblem()));
    QCOMPARE(states.first(), LineState::Connecting);
    if (state != LineState::Open) {
        // Tried again after a second, as a lost line is, and still said the same way.
        QVERIFY(QTest::qWaitFor([&] { return site.lines(QStringLiteral("ssh.pids")).size() >= 2; }, 60000));
        QCOMPARE(panel.comm->lineState(), state);
        return;
    }
    byte = 'Q';
    QCOMPARE(panel.comm->Write(&byte, 1), 1);
    QVERIFY(QTest::qWaitFor([&] { return !site.read(QStringLiteral("line")).isEmpty(); }, 60000));
    QCOMPARE(site.read(QStringLiteral("line")), QByteArray("Q"));
}

void TestRemoteChannel::aDevicePathReachesTheRelayAsOneWord()
{
    Site site;
    const QString ran = site.path(QStringLiteral("ran"));
    const QString device =
        QStringLiteral("/dev/odd name 'q' \"d\" ;$(touch %1);`touch %1` | touch %1 & $HOME *").arg(ran);
    Panel panel(site, QStringLiteral("ssh://site") + device);
    panel.comm->Loaded();
    QCOMPARE(panel.comm->lineState(), LineState::Open);
    QCOMPARE(site.lines(QStringLiteral("devices")), QList<QByteArray>{device.toUtf8()});
    QVERIFY(!QFile::exists(ran));
}

void TestRemoteChannel::closingLeavesNoProcess()
{
    Site site;
    {
        Panel panel(site, kLine);
        panel.comm->Loaded();
        QCOMPARE(panel.comm->lineState(), LineState::Open);
        const char byte = 'q';
        QCOMPARE(panel.comm->Write(&byte, 1), 1);
        QVERIFY(!site.pids().isEmpty());
        for (pid_t pid : site.pids())
            QVERIFY(!gone(pid));
        // A group of its own: a Ctrl-C at the panel's terminal does not cut the connection short.
        QVERIFY(::getpgid(site.relay()) != ::getpgrp());
    }
    // The relay got its end of input and wrote out what it had before it ended.
    QCOMPARE(site.read(QStringLiteral("line")), QByteArray("q"));
    for (pid_t pid : site.pids())
        QVERIFY2(gone(pid), qPrintable(QString::number(pid)));
}

void TestRemoteChannel::aKilledPanelLeavesNoProcess()
{
    Site site;
    QProcess holder;
    holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    holder.start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("--hold-line"), site.options().remoteProgram, kLine});
    QVERIFY(holder.waitForReadyRead(60000));
    QCOMPARE(holder.readAll(), QByteArray("open\n"));
    const QList<pid_t> pids = site.pids();
    QVERIFY(!pids.isEmpty());
    // Killed as nothing can be caught: ssh sees the end of its input and ends too.
    ::kill(pid_t(holder.processId()), SIGKILL);
    QVERIFY(holder.waitForFinished(60000));
    for (pid_t pid : pids)
        QVERIFY2(QTest::qWaitFor([pid] { return gone(pid); }, 30000), qPrintable(QString::number(pid)));
}

namespace {
// A panel on a remote line that stays until it is killed.
int holdLine(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    TComm comm(nullptr, std::make_unique<SerialCommDriver>(LineOptions{QString::fromLocal8Bit(argv[2]), false}));
    comm.setDevice(QString::fromLocal8Bit(argv[3]));
    comm.setPort(TPort::tptTwo);
    comm.Loaded();
    if (comm.lineState() != LineState::Open)
        return 1;
    std::fputs("open\n", stdout);
    std::fflush(stdout);
    return app.exec();
}
} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && qstrcmp(argv[1], "--hold-line") == 0)
        return holdLine(argc, argv);
    QCoreApplication app(argc, argv);
    TestRemoteChannel test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_remotechannel.moc"
