// SPDX-License-Identifier: GPL-3.0-or-later
// The real program while a line beyond this machine is being reached: a site whose ssh never
// gets anywhere, a device server whose connection never completes, and an ssh command that
// cannot run here at all.
#include "ProcessTable.h"
#include "ProgramRuns.h"
#include "SshSite.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <csignal>
#include <optional>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// These only bound a failing test; a loaded machine may be slow at anything.
constexpr int kProcessEnd = 60000;
constexpr int kStarted = 30000;

// A site whose ssh never gets anywhere; a site that takes the connection and says nothing, as
// one behind a link that died does, reached by the real ssh client; the two kinds of device
// server.
enum class Kind { Site, SilentSite, RawServer, PortControlServer };
} // namespace

Q_DECLARE_METATYPE(Kind)

namespace {
// A TCP port on 127.0.0.1 that takes no connection any more and refuses none either: its
// listener's backlog is full and never accepted, so the kernel drops every new handshake and a
// client's connect stays under way until it gives up.
class FullBacklog
{
public:
    // silent: the backlog has room, so connections are made and then nothing is said on them.
    explicit FullBacklog(bool silent = false)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), size) != 0
            || ::listen(m_listener, silent ? 16 : 0) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        m_port = ntohs(address.sin_port);
        if (silent)
            return;
        // Filled until three connects in a row stay under way: one that is merely slow on a busy
        // machine costs one more filler, never a free slot.
        for (int stalled = 0, tries = 0; stalled < 3 && tries < 64; ++tries) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (filler < 0)
                return;
            m_fillers.append(filler);
            if (::connect(filler, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
                continue;
            pollfd entry{filler, POLLOUT, 0};
            stalled = ::poll(&entry, 1, 100) == 0 ? stalled + 1 : 0;
        }
    }
    ~FullBacklog()
    {
        for (const int fd : std::as_const(m_fillers))
            ::close(fd);
        if (m_listener >= 0)
            ::close(m_listener);
    }
    FullBacklog(const FullBacklog &) = delete;
    FullBacklog &operator=(const FullBacklog &) = delete;

    int port() const { return m_port; }

    // The kernel's lines of the connections to the port, for a failing test to show.
    QByteArray table() const
    {
        QFile file(QStringLiteral("/proc/net/tcp"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QByteArray lines;
        for (const QByteArray &line : file.readAll().split('\n'))
            if (line.contains(portText()))
                lines += line + '\n';
        return lines;
    }

    // Connections to the port whose handshake is under way (SYN_SENT), or made (ESTABLISHED),
    // as the kernel lists them.
    int connectsUnderWay(const QByteArray &state = "02") const
    {
        QFile table(QStringLiteral("/proc/net/tcp"));
        if (!table.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray remote = "0100007F:" + portText();
        int count = 0;
        for (const QByteArray &line : table.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            // sl, local address, remote address, state (02: SYN_SENT)
            if (fields.size() > 3 && fields[2] == remote && fields[3] == state)
                ++count;
        }
        return count;
    }

private:
    QByteArray portText() const { return QByteArray::number(m_port, 16).toUpper().rightJustified(4, '0'); }

    int m_listener = -1;
    int m_port = 0;
    QList<int> m_fillers;
};

// A process and everything below it, each known by its start as well as its number.
QList<std::pair<pid_t, unsigned long long>> descendants(pid_t root)
{
    const std::map<pid_t, ProcessEntry> all = allProcesses();
    QList<std::pair<pid_t, unsigned long long>> found;
    QList<pid_t> parents{root};
    while (!parents.isEmpty()) {
        const pid_t parent = parents.takeFirst();
        for (const auto &[pid, entry] : all) {
            if (entry.parent == parent && !entry.isZombie()) {
                found.append({pid, entry.started});
                parents.append(pid);
            }
        }
    }
    return found;
}

std::optional<pid_t> pidIn(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    bool ok = false;
    const pid_t pid = pid_t(file.readAll().trimmed().toInt(&ok));
    return ok && pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
}
} // namespace

class TestConnecting : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void aSignalWhileConnectingEndsTheShellSayingNothingWent_data();
    void aSignalWhileConnectingEndsTheShellSayingNothingWent();
    void aSignalEndsTheWindowWhileItsLineConnects_data();
    void aSignalEndsTheWindowWhileItsLineConnects();
    void anSshCommandThatCannotRunHereIsBlamedHere_data();
    void anSshCommandThatCannotRunHereIsBlamedHere();
    void aSiteWithoutTheProgramIsStillTheSitesToMend();

private:
    // Starts the program on a line of that kind that never comes up; once it returns true the
    // program waits in the connection's making: its ssh runs (m_sshPid), or its connect is
    // under way.
    bool startConnecting(Kind kind, const QStringList &arguments);
    // What of the program's own processes still runs of those it ran when it was signalled.
    QString outlived() const;
    QProcess *m_program = nullptr;

    std::unique_ptr<ProgramRuns> m_runs;
    std::unique_ptr<FullBacklog> m_server;
    QList<std::pair<pid_t, unsigned long long>> m_below;
};

void TestConnecting::init()
{
    m_runs = std::make_unique<ProgramRuns>();
    QVERIFY(m_runs->isValid());
    m_program = nullptr;
    m_below.clear();
}

void TestConnecting::cleanup()
{
    m_runs->endAll();
    m_runs.reset();
    m_server.reset();
}

bool TestConnecting::startConnecting(Kind kind, const QStringList &arguments)
{
    QProcessEnvironment environment = m_runs->environment(0);
    environment.remove(QStringLiteral("KAVEL_COM2"));
    QString port;
    int underWay = 0;
    if (kind == Kind::Site) {
        // An ssh that never gets anywhere, as one to a site behind a dead link; it tells its
        // number first, and stays that process.
        const QString pidFile = m_runs->workPath(QStringLiteral("ssh.pid"));
        QFile::remove(pidFile);
        environment.insert(QStringLiteral("KAVEL_SSH_COMMAND"),
                           QStringLiteral("echo $$ >'%1'; exec sleep 300; :").arg(pidFile));
        port = QStringLiteral("ssh://hill-site/dev/ttyUSB0");
        m_program = m_runs->start({ProgramRuns::executable(), QStringList{"--port", port} + arguments, environment,
                                   m_runs->workPath({}), {}, false});
        QDeadlineTimer started(kStarted);
        while (!pidIn(pidFile) && !started.hasExpired() && m_program->state() != QProcess::NotRunning)
            QTest::qWait(20);
        if (!pidIn(pidFile))
            return false;
        m_below = descendants(pid_t(m_program->processId()));
        return !m_below.isEmpty();
    }
    if (kind == Kind::SilentSite) {
        m_server = std::make_unique<FullBacklog>(true);
        // Neither the user's configuration nor known hosts take part.
        environment.insert(QStringLiteral("KAVEL_SSH_COMMAND"),
                           QStringLiteral("ssh -F /dev/null -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no"));
        port = QStringLiteral("ssh://127.0.0.1:%1/dev/ttyUSB0").arg(m_server->port());
        m_program = m_runs->start({ProgramRuns::executable(), QStringList{"--port", port} + arguments, environment,
                                   m_runs->workPath({}), {}, false});
        // ssh's connection is made, and it waits for the server's first word.
        QDeadlineTimer started(kStarted);
        while (m_server->connectsUnderWay("01") < 1 && !started.hasExpired()
               && m_program->state() != QProcess::NotRunning)
            QTest::qWait(20);
        m_below = descendants(pid_t(m_program->processId()));
        return m_server->connectsUnderWay("01") >= 1 && !m_below.isEmpty();
    }
    m_server = std::make_unique<FullBacklog>();
    if (m_server->port() == 0)
        return false;
    underWay = m_server->connectsUnderWay();
    port = QStringLiteral("%1://127.0.0.1:%2")
               .arg(kind == Kind::RawServer ? QStringLiteral("tcp") : QStringLiteral("rfc2217"))
               .arg(m_server->port());
    m_program = m_runs->start({ProgramRuns::executable(), QStringList{"--port", port} + arguments, environment,
                               m_runs->workPath({}), {}, false});
    QDeadlineTimer started(kStarted);
    while (m_server->connectsUnderWay() <= underWay && !started.hasExpired() && m_program->state() != QProcess::NotRunning)
        QTest::qWait(20);
    if (m_server->connectsUnderWay() > underWay)
        return true;
    qWarning("%d connects under way to port %d before the program, %d after; the kernel's table:\n%s", underWay,
             m_server->port(), m_server->connectsUnderWay(), m_server->table().constData());
    return false;
}

QString TestConnecting::outlived() const
{
    QStringList left;
    for (const auto &[pid, started] : m_below) {
        if (isAlive(pid, started)) {
            const std::optional<ProcessEntry> entry = processEntry(pid);
            left.append(QStringLiteral("%1 (%2)").arg(pid).arg(QString::fromLatin1(entry ? entry->name : QByteArray())));
        }
    }
    return left.isEmpty() ? QString() : QStringLiteral("outlived the program: ") + left.join(QStringLiteral(", "));
}

void TestConnecting::aSignalWhileConnectingEndsTheShellSayingNothingWent_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<int>("signal");
    QTest::newRow("a site, Ctrl-C") << Kind::Site << SIGINT;
    QTest::newRow("a site, a service stop") << Kind::Site << SIGTERM;
    QTest::newRow("a silent site through ssh, Ctrl-C") << Kind::SilentSite << SIGINT;
    QTest::newRow("a raw device server, Ctrl-C") << Kind::RawServer << SIGINT;
    QTest::newRow("a port control server, a hang-up") << Kind::PortControlServer << SIGHUP;
}

// Without the signal the wait would end by the connection's own deadline, with code 1 and
// "no answer" or "timed out"; the signal's code and words show the signal ended it.
void TestConnecting::aSignalWhileConnectingEndsTheShellSayingNothingWent()
{
    QFETCH(Kind, kind);
    QFETCH(int, signal);
    if (kind == Kind::SilentSite && QStandardPaths::findExecutable(QStringLiteral("ssh")).isEmpty())
        QSKIP("no ssh client here");
    QVERIFY2(startConnecting(kind, {"--send", "D1"}), qPrintable(m_program ? ending(m_program) : QString()));
    // The connect can be seen under way before QProcess has taken the news of the start.
    if (m_program->state() == QProcess::Starting)
        QVERIFY(m_program->waitForStarted(kProcessEnd));
    QCOMPARE(m_program->state(), QProcess::Running);
    QCOMPARE(::kill(pid_t(m_program->processId()), signal), 0);
    QVERIFY2(m_program->waitForFinished(kProcessEnd), qPrintable(ending(m_program)));
    const QString errors = errorsOf(m_program);
    QVERIFY2(m_program->exitStatus() == QProcess::NormalExit && m_program->exitCode() == 128 + signal,
             qPrintable(ending(m_program)));
    QVERIFY2(errors.contains(QStringLiteral("not sent: all of it")), qPrintable(errors));
    for (const char *failure : {"no answer", "timed out", "cannot open", "unreachable"})
        QVERIFY2(!errors.contains(QLatin1StringView(failure)), qPrintable(errors));
    QVERIFY2(outlived().isEmpty(), qPrintable(outlived()));
}

void TestConnecting::aSignalEndsTheWindowWhileItsLineConnects_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::newRow("a site") << Kind::Site;
    QTest::newRow("a silent site through ssh") << Kind::SilentSite;
    QTest::newRow("a device server") << Kind::PortControlServer;
}

void TestConnecting::aSignalEndsTheWindowWhileItsLineConnects()
{
    QFETCH(Kind, kind);
    if (kind == Kind::SilentSite && QStandardPaths::findExecutable(QStringLiteral("ssh")).isEmpty())
        QSKIP("no ssh client here");
    QVERIFY2(startConnecting(kind, {}), qPrintable(m_program ? ending(m_program) : QString()));
    // The connect can be seen under way before QProcess has taken the news of the start.
    if (m_program->state() == QProcess::Starting)
        QVERIFY(m_program->waitForStarted(kProcessEnd));
    QCOMPARE(m_program->state(), QProcess::Running);
    QCOMPARE(::kill(pid_t(m_program->processId()), SIGTERM), 0);
    // As QUIT ends it: nothing was under way.
    QVERIFY2(m_program->waitForFinished(kProcessEnd), qPrintable(ending(m_program)));
    QVERIFY2(m_program->exitStatus() == QProcess::NormalExit && m_program->exitCode() == 0, qPrintable(ending(m_program)));
    QVERIFY2(outlived().isEmpty(), qPrintable(outlived()));
}

void TestConnecting::anSshCommandThatCannotRunHereIsBlamedHere_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("said");
    // What a name the machine does not have reads like, as the user typed it.
    QTest::newRow("a misspelt client") << "shh -F x" << "shh";
    QTest::newRow("a client not installed") << "kavel-no-such-ssh-client -o BatchMode=yes"
                                            << "kavel-no-such-ssh-client";
    QTest::newRow("a file that is no program") << "{work}/plain-file" << "plain-file";
    QTest::newRow("a folder") << "{work}" << "Permission denied";
}

void TestConnecting::anSshCommandThatCannotRunHereIsBlamedHere()
{
    QFETCH(QString, command);
    QFETCH(QString, said);
    const QString firstWord = command.section(u' ', 0, 0);
    if (!firstWord.contains(u'{') && !QStandardPaths::findExecutable(firstWord).isEmpty())
        QSKIP("this machine has a program of that name");
    const QString work = QDir(m_runs->workPath({})).absolutePath();
    QFile plain(work + QStringLiteral("/plain-file"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.write("echo this would be ssh\n");
    plain.close();
    // No execute bit for anyone: even root cannot run it.
    QVERIFY(plain.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    command.replace(QStringLiteral("{work}"), work);

    QProcessEnvironment environment = m_runs->environment(0);
    environment.remove(QStringLiteral("KAVEL_COM2"));
    environment.insert(QStringLiteral("KAVEL_SSH_COMMAND"), command);
    QProcess *shell = m_runs->start({ProgramRuns::executable(), {"--port", "ssh://hill-site/dev/ttyUSB0", "--send", "D1"},
                                     environment, work, {}, false});
    QVERIFY2(shell->waitForFinished(kProcessEnd), qPrintable(ending(shell)));
    const QString errors = errorsOf(shell);
    QVERIFY2(shell->exitStatus() == QProcess::NormalExit && shell->exitCode() == 1, qPrintable(ending(shell)));
    QVERIFY2(errors.contains(QStringLiteral("ssh command cannot be run")), qPrintable(errors));
    QVERIFY2(errors.contains(QStringLiteral("the ssh command (KAVEL_SSH_COMMAND=%1) cannot be run here").arg(command)),
             qPrintable(errors));
    // What /bin/sh said, without its own name for the command.
    QVERIFY2(errors.contains(said), qPrintable(errors));
    QVERIFY2(errors.contains(QStringLiteral("unset it to use ssh")), qPrintable(errors));
    QVERIFY2(!errors.contains(QStringLiteral("at the site")), qPrintable(errors));
}

// The other 127: ssh ran, reached the site, and the site's shell found no such program.
void TestConnecting::aSiteWithoutTheProgramIsStillTheSitesToMend()
{
    if (const QString missing = SshSite::missingTools(); !missing.isEmpty())
        QSKIP(qPrintable(QStringLiteral("no site of the test's own can be made here: ") + missing));
    SshSite site;
    QVERIFY2(site.isValid(), qPrintable(site.problem()));
    QProcessEnvironment environment = m_runs->environment(0);
    environment.remove(QStringLiteral("KAVEL_COM2"));
    environment.insert(QStringLiteral("KAVEL_SSH_COMMAND"), SshSite::sshCommand(site.clientConfig()));
    const QString missing = m_runs->workPath(QStringLiteral("kavelwin-not-installed"));
    QProcess *shell = m_runs->start(
        {ProgramRuns::executable(),
         {"--port", QStringLiteral("ssh://%1%2").arg(SshSite::host(), m_runs->line().slavePath()), "--remote-program",
          missing, "--send", "D1"},
         environment, m_runs->workPath({}), {}, false});
    QVERIFY2(shell->waitForFinished(kProcessEnd), qPrintable(ending(shell)));
    const QString errors = errorsOf(shell);
    QVERIFY2(shell->exitStatus() == QProcess::NormalExit && shell->exitCode() == 1, qPrintable(ending(shell)));
    QVERIFY2(errors.contains(QStringLiteral("no kavelwin-not-installed at the site")), qPrintable(errors));
    QVERIFY2(errors.contains(QStringLiteral("install the kavelwin package there")), qPrintable(errors));
    QVERIFY2(!errors.contains(QStringLiteral("cannot be run here")), qPrintable(errors));
    QVERIFY(site.waitUntilIdle());
}

QTEST_GUILESS_MAIN(TestConnecting)
#include "tst_connecting.moc"
