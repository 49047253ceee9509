// SPDX-License-Identifier: GPL-3.0-or-later
// The promises between a shell and the window, tried from outside as cron, a busy station and
// an impatient user meet them: real processes on a real pseudo-terminal, every write to the
// line stamped where the program makes it.
#include "Patterns.h"
#include "ProgramRuns.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>

#include <algorithm>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// A shell's own deadlines are ten seconds; a loaded machine gets far more before a test gives up.
constexpr int kProcessEnd = 60000;
constexpr int kWindowStart = 30000;

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QString shown(const QByteArray &bytes)
{
    QByteArray text = bytes.left(200);
    text.replace('\r', "\\r");
    return QString::fromLatin1(text) + (bytes.size() > 200 ? QStringLiteral("... (%1 bytes)").arg(bytes.size()) : QString());
}

QString ending(const QProcess *process, const QByteArray &errors)
{
    if (process->state() != QProcess::NotRunning)
        return QStringLiteral("still running");
    const QString how = process->exitStatus() == QProcess::CrashExit ? QStringLiteral("killed by a signal")
                                                                      : QStringLiteral("exit %1").arg(process->exitCode());
    return how + QStringLiteral(", stderr: ") + QString::fromLocal8Bit(errors).trimmed();
}

bool endedWith(const QProcess *process, int code)
{
    return process->state() == QProcess::NotRunning && process->exitStatus() == QProcess::NormalExit
        && process->exitCode() == code;
}

// What standard error holds besides the program's own reports, each "kavelwin: ..." on a line.
QString strayOutput(const QByteArray &errors)
{
    QStringList stray;
    for (const QByteArray &line : errors.split('\n'))
        if (!line.isEmpty() && !line.startsWith("kavelwin: "))
            stray.append(QString::fromLocal8Bit(line));
    return stray.join(QLatin1Char('\n'));
}

// How many of the items, whole and in order, make up the line exactly; -1 when they do not.
qsizetype wholeItems(const QByteArray &line, const QList<QByteArray> &items)
{
    qsizetype at = 0;
    qsizetype count = 0;
    while (at < line.size()) {
        if (count == items.size() || line.mid(at, items[count].size()) != items[count])
            return -1;
        at += items[count++].size();
    }
    return count;
}

// Empty when the line is the body with each command put whole between two of its bytes (or
// around it), every command exactly once; else what is wrong. The body is lowercase and no
// command starts with a lowercase letter.
QString interleavingProblem(const QByteArray &line, const QByteArray &body, QList<QByteArray> commands)
{
    qsizetype fromBody = 0;
    for (qsizetype at = 0; at < line.size();) {
        if (line[at] >= 'a' && line[at] <= 'z') {
            if (fromBody == body.size() || line[at] != body[fromBody])
                return QStringLiteral("byte %1 of the line is not the upload's next").arg(at);
            ++fromBody;
            ++at;
            continue;
        }
        const auto whole = std::find_if(commands.begin(), commands.end(),
                                        [&](const QByteArray &command) { return line.mid(at, command.size()) == command; });
        if (whole == commands.end())
            return QStringLiteral("a cut or unknown command at byte %1: %2").arg(at).arg(shown(line.mid(at, 8)));
        at += whole->size();
        commands.erase(whole);
    }
    if (fromBody != body.size())
        return QStringLiteral("%1 of the upload's %2 bytes went out").arg(fromBody).arg(body.size());
    if (!commands.isEmpty())
        return QStringLiteral("%1 commands never went out, the first %2").arg(commands.size()).arg(shown(commands[0]));
    return {};
}

// What a traffic log says was sent, in order.
QStringList sentRecords(const QString &logPath)
{
    QFile file(logPath);
    QStringList sent;
    if (!file.open(QIODevice::ReadOnly))
        return sent;
    // "<date> <time> sent <text>"
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        const QStringList fields = line.split(QLatin1Char(' '));
        if (fields.size() >= 4 && fields[2] == QLatin1String("sent"))
            sent.append(fields.mid(3).join(QLatin1Char(' ')));
    }
    return sent;
}

QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
}

// The README's crontab line as cron hands it to the shell: the five time fields gone and
// cron's "\%" a plain "%".
QString crontabCommand()
{
    QFile readme(qEnvironmentVariable("KAVEL_SOURCE_DIR") + QStringLiteral("/README.md"));
    if (!readme.open(QIODevice::ReadOnly))
        return {};
    static const QRegularExpression entry(QStringLiteral(R"(^\s+(?:\S+\s+){5}(kavelwin --send .*)$)"),
                                          QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = entry.match(QString::fromUtf8(readme.readAll()));
    return match.hasMatch() ? match.captured(1).replace(QStringLiteral("\\%"), QStringLiteral("%")) : QString();
}

bool writeAll(const char *path, const QByteArray &text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool whole = ::write(fd, text.constData(), size_t(text.size())) == ssize_t(text.size());
    ::close(fd);
    return whole;
}

// A folder that stands in for /run/user inside mount namespaces of the test's processes, so
// they find /run/user/UID as a desktop session leaves it, while the machine's own /run/user
// stays untouched. Where the machine allows no such namespace, none is made.
class StandInRunUser
{
public:
    explicit StandInRunUser(const QString &folder)
        : m_runUser(QFile::encodeName(folder + QStringLiteral("/run-user")))
        , m_tmp(QFile::encodeName(folder + QStringLiteral("/temp")))
        , m_uid(::getuid())
    {
        m_uidMap = QByteArray::number(m_uid) + ' ' + QByteArray::number(m_uid) + " 1\n";
        m_gidMap = QByteArray::number(::getgid()) + ' ' + QByteArray::number(::getgid()) + " 1\n";
        QDir().mkpath(hostRuntime());
        QDir().mkpath(QFile::decodeName(m_tmp) + QStringLiteral("/home"));
        QFile::setPermissions(hostRuntime(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const pid_t probe = ::fork();
        if (probe == 0)
            ::_exit(enter(true) ? 0 : 1);
        int status = 0;
        m_usable = probe > 0 && ::waitpid(probe, &status, 0) == probe && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    bool isUsable() const { return m_usable; }
    // /run/user/UID as the processes see it, and where the test finds it.
    QString runtime() const { return QStringLiteral("/run/user/%1").arg(m_uid); }
    QString hostRuntime() const { return QFile::decodeName(m_runUser) + QStringLiteral("/%1").arg(m_uid); }
    // What the processes of the cron job see as the system's temporary folder, where Qt's
    // stand-in runtime folder would go.
    QString hostTmp() const { return QFile::decodeName(m_tmp); }

    // For a child between fork and exec; with coverTmp its temporary folder is hostTmp() too.
    std::function<void()> inChild(bool coverTmp) const
    {
        return [self = *this, coverTmp] {
            if (!self.enter(coverTmp))
                ::_exit(121);
        };
    }

private:
    // System calls only: this runs in a forked child.
    bool enter(bool coverTmp) const
    {
        const bool root = ::geteuid() == 0;
        if (::unshare(root ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        if (!root
            && !(writeAll("/proc/self/uid_map", m_uidMap) && writeAll("/proc/self/setgroups", "deny")
                 && writeAll("/proc/self/gid_map", m_gidMap)))
            return false;
        // Private first, so that nothing mounted here reaches the machine's namespace.
        return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
            && ::mount(m_runUser.constData(), "/run/user", nullptr, MS_BIND, nullptr) == 0
            && (!coverTmp || ::mount(m_tmp.constData(), P_tmpdir, nullptr, MS_BIND, nullptr) == 0);
    }

    QByteArray m_runUser;
    QByteArray m_tmp;
    QByteArray m_uidMap;
    QByteArray m_gidMap;
    uid_t m_uid;
    bool m_usable = false;
};

// A runtime folder of the machine's that a desktop session would have left: the user's own,
// mode 0700, and no window of ours listening in it.
bool sessionRuntimeIsUsable(const QString &folder)
{
    struct stat status{};
    return ::stat(QFile::encodeName(folder).constData(), &status) == 0 && S_ISDIR(status.st_mode)
        && status.st_uid == ::getuid() && (status.st_mode & 0777) == 0700
        && !QFile::exists(folder + QStringLiteral("/kavelwin.socket"));
}

// A shell of the test's own at the socket: connected, its request sent, then only listened to.
int rawRequest(const QString &socketPath, const QByteArray &request)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(socketPath);
    if (fd < 0 || size_t(name.size()) >= sizeof address.sun_path) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    std::copy(name.begin(), name.end(), address.sun_path);
    // The socket's file is there from its bind, a moment before the window listens on it.
    bool connected = false;
    [[maybe_unused]] const bool settled = QTest::qWaitFor(
        [&] {
            connected = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
            return connected || errno != ECONNREFUSED;
        },
        kProcessEnd);
    if (!connected || ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != ssize_t(request.size())
        || ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Listens where the window would, takes each request and hangs up without a word.
class SilentListener
{
public:
    explicit SilentListener(const QString &path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        if (m_fd < 0 || size_t(name.size()) >= sizeof address.sun_path)
            return;
        std::copy(name.begin(), name.end(), address.sun_path);
        if (::bind(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
            || ::chmod(name.constData(), 0600) != 0 || ::listen(m_fd, 16) != 0)
            return;
        m_listening = true;
        m_thread = std::thread([this] { serve(); });
    }
    ~SilentListener()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isListening() const { return m_listening; }
    int requests() const { return m_requests; }

private:
    void serve()
    {
        while (!m_stop) {
            pollfd listening{m_fd, POLLIN, 0};
            if (::poll(&listening, 1, 50) <= 0)
                continue;
            const int peer = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0)
                continue;
            // The whole request line first, so the shell has surely asked before it is left.
            char buffer[512];
            for (pollfd reading{peer, POLLIN, 0}; !m_stop && ::poll(&reading, 1, 2000) > 0;) {
                const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
                if (got <= 0 || std::find(buffer, buffer + got, '\n') != buffer + got)
                    break;
            }
            ++m_requests;
            ::close(peer);
        }
    }

    int m_fd = -1;
    bool m_listening = false;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};
} // namespace

class TestSeams : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void theCrontabLineReachesTheRunningWindow_data();
    void theCrontabLineReachesTheRunningWindow();
    void fiftyShellsDuringAnUploadAllGoOutWhole();
    void aSignalNeverCutsACommand_data();
    void aSignalNeverCutsACommand();
    void shellAfterShellDuringAnUploadAllHearTheirAnswer();
    void twoShellsScriptsGoOutOneAfterTheOther();
    void pastTheQueueBoundAShellHearsTheWindowIsBusy();
    void aKilledShellsScriptStopsInTheWindow();
    void aForwardedPortIsHonouredOrRefused_data();
    void aForwardedPortIsHonouredOrRefused();
    void aForwardedLogGetsThatRequestsRecords_data();
    void aForwardedLogGetsThatRequestsRecords();
    void aWindowStartedDuringAShellsOwnSendWaitsForIt();
    void aForwardedLogThatCannotBeWrittenIsSaidAndTheCommandGoesOut();
    void theWindowLogsWhereItsUserChoseUnlessTheStartSaysOtherwise_data();
    void theWindowLogsWhereItsUserChoseUnlessTheStartSaysOtherwise();
    void aRequestLeftUnansweredEndsTheShell();
    void aRequestClosedWithoutAnAnswerIsAFailure();
    void aSecondWindowWhoseFirstDoesNotAnswerEndsWithOne();

private:
    bool waitForWindow(QProcess *window, const QString &socketPath = {});
    // One more shell through the window; once it is done, whatever the window took before
    // it has gone out or been dropped.
    bool marker(int index);

    std::unique_ptr<ProgramRuns> m_runs;
    PtyPair *m_line = nullptr;
};

void TestSeams::init()
{
    m_runs = std::make_unique<ProgramRuns>();
    QVERIFY(m_runs->isValid());
    m_line = &m_runs->line();
}

void TestSeams::cleanup()
{
    m_line = nullptr;
    m_runs.reset();
}

// Whether a socket listens at path, read from the kernel's table rather than by a connection,
// which the window would take for a request.
static bool listensAt(const QString &path)
{
    QFile table(QStringLiteral("/proc/net/unix"));
    if (!table.open(QIODevice::ReadOnly))
        return QFile::exists(path);
    constexpr quint32 kAcceptsConnections = 0x10000;
    const QByteArray name = QFile::encodeName(path);
    bool named = false;
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 8 || fields.at(7) != name)
            continue;
        named = true;
        if (fields.at(3).toUInt(nullptr, 16) & kAcceptsConnections)
            return true;
    }
    // Bound under another name, in a mount namespace of its own: its file is all there is to see.
    return !named && QFile::exists(path);
}

bool TestSeams::waitForWindow(QProcess *window, const QString &socketPath)
{
    const QString path = socketPath.isEmpty() ? m_runs->socketPath() : socketPath;
    // Ready once it listens and has let go of the guard's lock: a window stopped before that
    // would hold every later start at the lock rather than at its socket.
    const auto ready = [&] { return listensAt(path) && !QFile::exists(path + QStringLiteral(".lock")); };
    [[maybe_unused]] const bool seen
        = QTest::qWaitFor([&] { return ready() || window->state() == QProcess::NotRunning; }, kWindowStart);
    return ready() && window->state() == QProcess::Running;
}

bool TestSeams::marker(int index)
{
    QProcess *shell = m_runs->start({"--send", "M\\r"}, index);
    if (!shell->waitForFinished(kProcessEnd) || !endedWith(shell, 0)) {
        qWarning("the marker shell: %ls", qUtf16Printable(ending(shell, shell->readAllStandardError())));
        return false;
    }
    return true;
}

void TestSeams::theCrontabLineReachesTheRunningWindow_data()
{
    QTest::addColumn<bool>("windowKnowsItsRuntime");
    QTest::newRow("a window of the desktop session") << true;
    QTest::newRow("a window started without XDG_RUNTIME_DIR") << false;
}

void TestSeams::theCrontabLineReachesTheRunningWindow()
{
    QFETCH(bool, windowKnowsItsRuntime);
    const QString command = crontabCommand();
    QVERIFY2(!command.isEmpty(), "the README has no crontab line");
    const QString buildDir = QFileInfo(ProgramRuns::executable()).canonicalPath();

    // The runtime folder the session would have: a stand-in in namespaces of the test's own
    // where the machine allows it, else the machine's own when it exists.
    const StandInRunUser standIn(m_runs->workPath(QStringLiteral("stand-in")));
    QString runtime;
    QString hostRuntime;
    std::function<void()> windowChild;
    std::function<void()> cronChild;
    QString home = standIn.hostTmp() + QStringLiteral("/home");
    if (standIn.isUsable()) {
        if (buildDir.startsWith(QStringLiteral(P_tmpdir "/")))
            QSKIP("the build folder lies in the temporary folder, which the cron job's stand-in covers");
        runtime = standIn.runtime();
        hostRuntime = standIn.hostRuntime();
        windowChild = standIn.inChild(false);
        cronChild = standIn.inChild(true);
        home = QStringLiteral(P_tmpdir "/home");
    } else if (sessionRuntimeIsUsable(QStringLiteral("/run/user/%1").arg(::getuid()))) {
        runtime = hostRuntime = QStringLiteral("/run/user/%1").arg(::getuid());
    } else {
        QSKIP("no mount namespace of the test's own, and no session runtime folder /run/user/UID");
    }

    QProcessEnvironment environment = m_runs->environment(0);
    // Qt's stand-in folder for the window, where the cron job would look for it too.
    environment.insert(QStringLiteral("TMPDIR"), standIn.hostTmp());
    if (windowKnowsItsRuntime)
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    else
        environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    QProcess *window = m_runs->start({ProgramRuns::executable(), {}, environment, {}, windowChild, false});
    const bool listening = waitForWindow(window, hostRuntime + QStringLiteral("/kavelwin.socket"));
    QByteArray windowSaid = window->readAllStandardError();
    QVERIFY2(listening, qPrintable(QStringLiteral("the window does not listen in %1: %2")
                                       .arg(runtime, ending(window, windowSaid))));

    // Cron runs the line with nothing but these in its environment, in a session of its own.
    const passwd *user = ::getpwuid(::getuid());
    QVERIFY(user);
    const QStringList cronArguments{QStringLiteral("-i"),
                                    QStringLiteral("HOME=") + home,
                                    QStringLiteral("PATH=%1:/usr/bin:/bin").arg(buildDir),
                                    QStringLiteral("LOGNAME=") + QString::fromLocal8Bit(user->pw_name),
                                    QStringLiteral("SHELL=/bin/sh"),
                                    QStringLiteral("/bin/sh"),
                                    QStringLiteral("-c"),
                                    command};
    QProcess *cron = m_runs->start({QStandardPaths::findExecutable(QStringLiteral("env")), cronArguments,
                                    QProcessEnvironment::systemEnvironment(), standIn.hostTmp() + QStringLiteral("/home"),
                                    cronChild, true});
    QVERIFY(cron->waitForFinished(kProcessEnd));
    const QByteArray errors = cron->readAllStandardError();
    QVERIFY2(endedWith(cron, 0), qPrintable(ending(cron, errors)));
    // Cron mails whatever a job prints: not even a warning of Qt's about the missing variable.
    QVERIFY2(errors.isEmpty(), errors.constData());

    QVERIFY(m_line->waitForBytes(15));
    m_line->waitForQuiet(200);
    const QByteArray line = m_line->receivedBytes();
    QVERIFY2(QRegularExpression(QStringLiteral("^O1\\d{12}\\r$")).match(QString::fromLatin1(line)).hasMatch(),
             qPrintable(shown(line)));
    // The window set the clock, paced.
    QCOMPARE(m_runs->writes(0).read().size(), line.size());
    QVERIFY2(m_runs->writes(0).pacingProblem().isEmpty(), qPrintable(m_runs->writes(0).pacingProblem()));
    windowSaid += window->readAllStandardError();
    QVERIFY2(!windowSaid.contains("QStandardPaths"), windowSaid.constData());
    if (standIn.isUsable())
        QVERIFY2(QDir(standIn.hostTmp()).entryList({QStringLiteral("runtime-*")}, QDir::AllEntries).isEmpty(),
                 "Qt's stand-in runtime folder was made");
}

void TestSeams::fiftyShellsDuringAnUploadAllGoOutWhole()
{
    QProcess *window = m_runs->start({}, 0);
    QVERIFY(waitForWindow(window));
    const QByteArray body = lowercasePattern(1000);
    const QString script = m_runs->workPath(QStringLiteral("KAVEL1.IMG"));
    QVERIFY(writeFile(script, body));
    // Ten seconds and more: only the window's word that it is at work keeps this shell waiting.
    QProcess *upload = m_runs->start({"--send-file", script}, 1);
    QVERIFY(m_line->waitForBytes(5));

    constexpr int kShells = 50;
    QList<QProcess *> shells;
    QList<QByteArray> commands;
    for (int i = 0; i < kShells; ++i) {
        const QByteArray text = "C" + QByteArray::number(i).rightJustified(2, '0');
        commands.append(text + '\r');
        shells.append(m_runs->start({"--send", QString::fromLatin1(text) + QStringLiteral("\\r")}, 2 + i));
    }
    QStringList failed;
    for (QProcess *shell : shells) {
        shell->waitForFinished(kProcessEnd * 2);
        const QByteArray errors = shell->readAllStandardError();
        if (!endedWith(shell, 0))
            failed.append(ending(shell, errors));
    }
    QVERIFY2(failed.isEmpty(), qPrintable(QStringLiteral("%1 of %2 shells failed; the first: %3")
                                              .arg(failed.size())
                                              .arg(kShells)
                                              .arg(failed.value(0))));
    QVERIFY(upload->waitForFinished(kProcessEnd * 2));
    QVERIFY2(endedWith(upload, 0), qPrintable(ending(upload, upload->readAllStandardError())));

    const qsizetype total = body.size() + kShells * 4;
    QVERIFY(m_line->waitForBytes(total));
    m_line->waitForQuiet(200);
    const QByteArray line = m_line->receivedBytes();
    const QString problem = interleavingProblem(line, body, commands);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // The window wrote every byte, paced; no shell wrote one.
    QCOMPARE(m_runs->writes(0).read().size(), total);
    QVERIFY2(m_runs->writes(0).pacingProblem().isEmpty(), qPrintable(m_runs->writes(0).pacingProblem()));
    for (int i = 1; i < 2 + kShells; ++i)
        QVERIFY2(m_runs->writes(i).read().isEmpty(), qPrintable(QStringLiteral("shell %1 wrote to the line").arg(i)));
    QVERIFY(window->state() == QProcess::Running);
}

void TestSeams::aSignalNeverCutsACommand_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<bool>("script");
    QTest::addColumn<bool>("window");
    const std::pair<int, const char *> endings[] = {{SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}};
    for (const auto &[number, name] : endings)
        for (const bool script : {false, true})
            for (const bool window : {true, false})
                QTest::addRow("%s, %s, %s", name, script ? "--send-file" : "--send",
                              window ? "through a window" : "on its own port")
                    << number << script << window;
}

void TestSeams::aSignalNeverCutsACommand()
{
    QFETCH(int, signalNumber);
    QFETCH(bool, script);
    QFETCH(bool, window);
    QProcess *windowProcess = nullptr;
    if (window) {
        windowProcess = m_runs->start({}, 0);
        QVERIFY(waitForWindow(windowProcess));
    }
    // Long enough that the signal lands while they go out, however slow the machine.
    QStringList arguments;
    QList<QByteArray> items;
    QByteArray body;
    if (script) {
        body = lowercasePattern(3000);
        const QString path = m_runs->workPath(QStringLiteral("KAVEL1.IMG"));
        QVERIFY(writeFile(path, body));
        arguments << QStringLiteral("--send-file") << path << QStringLiteral("--send") << QStringLiteral("Z9\\r");
    } else {
        for (int i = 0; i < 40; ++i) {
            const QByteArray text(29, char('A' + i % 26));
            items.append(text + '\r');
            arguments << QStringLiteral("--send") << QString::fromLatin1(text) + QStringLiteral("\\r");
        }
    }
    QProcess *shell = m_runs->start(arguments, 1);
    // Past the first item: the one going out when the signal lands is the second or later.
    constexpr qsizetype kBefore = 33;
    QVERIFY(m_line->waitForBytes(kBefore));
    QCOMPARE(::kill(pid_t(shell->processId()), signalNumber), 0);
    QVERIFY2(shell->waitForFinished(kProcessEnd), "the shell did not end on the signal");
    const QByteArray errors = shell->readAllStandardError();
    QVERIFY2(endedWith(shell, 128 + signalNumber), qPrintable(ending(shell, errors)));
    QVERIFY2(!errors.trimmed().isEmpty(), "the shell did not say what did not go out");
    QVERIFY2(strayOutput(errors).isEmpty(), qPrintable(strayOutput(errors)));
    if (!window)
        QCOMPARE(entriesOf(m_runs->runtimePath()), QStringList());

    if (window)
        QVERIFY(marker(2));
    m_line->waitForQuiet(300);
    const QByteArray all = m_line->receivedBytes();
    QByteArray line = all;
    if (window) {
        QVERIFY2(line.endsWith("M\r"), qPrintable(QStringLiteral("bytes after the marker: ") + shown(line)));
        line.chop(2);
    }
    if (script) {
        QVERIFY2(body.startsWith(line) && line.size() < body.size(), qPrintable(shown(line)));
    } else {
        const qsizetype whole = wholeItems(line, items);
        QVERIFY2(whole >= 2, qPrintable(QStringLiteral("a cut command: ") + shown(line)));
        QVERIFY2(whole < items.size(), "every item went out after the signal");
    }
    const int writer = window ? 0 : 1;
    QCOMPARE(m_runs->writes(writer).read().size(), all.size());
    QVERIFY2(m_runs->writes(writer).pacingProblem().isEmpty(), qPrintable(m_runs->writes(writer).pacingProblem()));
    if (window) {
        QVERIFY(m_runs->writes(1).read().isEmpty());
        QVERIFY(windowProcess->state() == QProcess::Running);
    }
}

void TestSeams::shellAfterShellDuringAnUploadAllHearTheirAnswer()
{
    QProcess *window = m_runs->start({}, 0);
    QVERIFY(waitForWindow(window));
    const QByteArray body = lowercasePattern(100'000);
    const QString script = m_runs->workPath(QStringLiteral("KAVEL1.IMG"));
    QVERIFY(writeFile(script, body));
    m_runs->start({"--send-file", script}, 1);
    QVERIFY(m_line->waitForBytes(5));
    // A long upload and a timer's shell every so often: more shells in its course than the
    // window holds connections at once, each gone before the next comes.
    constexpr int kShells = 320;
    const QByteArray request = "send c:" + QByteArray("Q").toHex() + '\n';
    for (int i = 0; i < kShells; ++i) {
        const int fd = rawRequest(m_runs->socketPath(), request);
        QVERIFY2(fd >= 0, qPrintable(QStringLiteral("shell %1 did not reach the window").arg(i)));
        const auto closed = qScopeGuard([fd] { ::close(fd); });
        QByteArray heard;
        const auto answered = [&] {
            char buffer[256];
            for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                heard.append(buffer, got);
            // Keep-alives come first; the answer is the last line.
            return heard.endsWith('\n') && !heard.endsWith("working\n");
        };
        QVERIFY2(QTest::qWaitFor(answered, kProcessEnd),
                 qPrintable(QStringLiteral("shell %1 of %2 heard no answer").arg(i + 1).arg(kShells)));
        QVERIFY2(heard.endsWith("ok\n"), qPrintable(QStringLiteral("shell %1: %2").arg(i + 1).arg(shown(heard))));
    }
    QVERIFY(window->state() == QProcess::Running);
}

void TestSeams::twoShellsScriptsGoOutOneAfterTheOther()
{
    QProcess *window = m_runs->start({}, 0);
    QVERIFY(waitForWindow(window));
    const QByteArray first = lowercasePattern(300);
    const QByteArray second = first.toUpper();
    const QString firstScript = m_runs->workPath(QStringLiteral("KAVEL1.IMG"));
    const QString secondScript = m_runs->workPath(QStringLiteral("KAVEL2.IMG"));
    QVERIFY(writeFile(firstScript, first) && writeFile(secondScript, second));
    QProcess *one = m_runs->start({"--send-file", firstScript}, 1);
    QVERIFY(m_line->waitForBytes(5));
    QProcess *other = m_runs->start({"--send-file", secondScript}, 2);
    for (QProcess *shell : {one, other}) {
        QVERIFY(shell->waitForFinished(kProcessEnd));
        QVERIFY2(endedWith(shell, 0), qPrintable(ending(shell, shell->readAllStandardError())));
    }
    QVERIFY(m_line->waitForBytes(first.size() + second.size()));
    m_line->waitForQuiet(200);
    QCOMPARE(m_line->receivedBytes(), first + second);
    QVERIFY2(m_runs->writes(0).pacingProblem().isEmpty(), qPrintable(m_runs->writes(0).pacingProblem()));
}

void TestSeams::pastTheQueueBoundAShellHearsTheWindowIsBusy()
{
    QProcess *window = m_runs->start({}, 0);
    QVERIFY(waitForWindow(window));
    const QByteArray body = lowercasePattern(100'000);
    const QString script = m_runs->workPath(QStringLiteral("KAVEL1.IMG"));
    QVERIFY(writeFile(script, body));
    // More scripts at once than the window keeps waiting: one goes out, the rest queue or hear
    // that the window is busy. Once each has heard its first line, the queue is as full as it gets.
    constexpr int kRequests = 300;
    constexpr int kBound = 256;
    QList<int> peers;
    const auto closePeers = [&peers] {
        for (const int fd : std::as_const(peers))
            if (fd >= 0)
                ::close(fd);
        peers.clear();
    };
    const auto closedAtLast = qScopeGuard(closePeers);
    const QByteArray request = "send f:" + QFile::encodeName(script).toHex() + '\n';
    for (int i = 0; i < kRequests; ++i) {
        const int fd = rawRequest(m_runs->socketPath(), request);
        QVERIFY2(fd >= 0, qPrintable(QStringLiteral("request %1 did not reach the window").arg(i)));
        peers.append(fd);
    }
    QList<QByteArray> heard(kRequests);
    const auto everyOneHeard = [&] {
        bool all = true;
        for (int i = 0; i < kRequests; ++i) {
            char buffer[256];
            for (ssize_t got; !heard[i].contains('\n') && (got = ::recv(peers[i], buffer, sizeof buffer, 0)) > 0;)
                heard[i].append(buffer, got);
            all = all && heard[i].contains('\n');
        }
        return all;
    };
    QVERIFY2(QTest::qWaitFor(everyOneHeard, kProcessEnd), "a request heard nothing from the window");
    // They wait their turn: one script goes out, whole, while the others wait.
    QVERIFY2(body.startsWith(m_line->receivedBytes()), qPrintable(shown(m_line->receivedBytes())));
    const auto refused = std::count_if(heard.cbegin(), heard.cend(),
                                       [](const QByteArray &first) { return first.startsWith("busy"); });
    QVERIFY2(kRequests - refused >= kBound, qPrintable(QStringLiteral("%1 of %2 refused").arg(refused).arg(kRequests)));
    QVERIFY2(refused > 0, "no request refused however many wait");
    // A refused shell ends and leaves; the waiting ones stay.
    for (int i = 0; i < kRequests; ++i) {
        if (heard[i].startsWith("busy")) {
            ::close(peers[i]);
            peers[i] = -1;
        }
    }

    QProcess *shell = m_runs->start({"--send", "D1"}, 1);
    QVERIFY(shell->waitForFinished(kProcessEnd));
    const QByteArray errors = shell->readAllStandardError();
    QVERIFY2(endedWith(shell, 75), qPrintable(ending(shell, errors)));
    QVERIFY2(errors.contains("the running window is busy"), errors.constData());
    QVERIFY2(strayOutput(errors).isEmpty(), qPrintable(strayOutput(errors)));

    // Every one of them gone: the window drops the waiting and stops the one going out. They go
    // newest first, the one going out last: closed the other way round, the next in line could
    // still be there when its turn came, and rightly start.
    std::reverse(peers.begin(), peers.end());
    closePeers();
    QVERIFY(marker(2));
    m_line->waitForQuiet(300);
    QByteArray line = m_line->receivedBytes();
    QVERIFY2(line.endsWith("M\r"), qPrintable(QStringLiteral("the scripts went on: ") + shown(line.right(40))));
    line.chop(2);
    QVERIFY2(body.startsWith(line), qPrintable(shown(line)));
    QVERIFY2(m_runs->writes(0).pacingProblem().isEmpty(), qPrintable(m_runs->writes(0).pacingProblem()));
}

void TestSeams::aKilledShellsScriptStopsInTheWindow()
{
    QProcess *window = m_runs->start({}, 0);
    QVERIFY(waitForWindow(window));
    // Far more than a test waits for: a window that went on would never be done.
    const QByteArray body = lowercasePattern(100'000);
    const QString script = m_runs->workPath(QStringLiteral("KAVEL1.IMG"));
    QVERIFY(writeFile(script, body));
    QProcess *shell = m_runs->start({"--send-file", script}, 1);
    QVERIFY(m_line->waitForBytes(5));
    QCOMPARE(::kill(pid_t(shell->processId()), SIGKILL), 0);
    QVERIFY(shell->waitForFinished(kProcessEnd));

    QVERIFY(marker(2));
    m_line->waitForQuiet(300);
    QVERIFY2(m_line->receivedBytes().endsWith("M\r"),
             qPrintable(QStringLiteral("the script went on: ") + shown(m_line->receivedBytes().right(40))));
    // An end asked for now does not wait for the gone shell's script.
    window->terminate();
    QVERIFY2(window->waitForFinished(kProcessEnd), "the window waits for a script nobody asks for any more");
    QVERIFY2(endedWith(window, 0), qPrintable(ending(window, window->readAllStandardError())));

    QByteArray line = m_line->receivedBytes();
    QVERIFY2(line.endsWith("M\r"), qPrintable(shown(line.right(40))));
    line.chop(2);
    QVERIFY2(body.startsWith(line), qPrintable(shown(line)));
    QCOMPARE(m_runs->writes(0).read().size(), line.size() + 2);
    QVERIFY2(m_runs->writes(0).pacingProblem().isEmpty(), qPrintable(m_runs->writes(0).pacingProblem()));
}

void TestSeams::aForwardedPortIsHonouredOrRefused_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("honoured");
    QTest::newRow("another device") << QStringLiteral("other") << false;
    QTest::newRow("a device that is not there") << QStringLiteral("/nonexistent/ttyUSB9") << false;
    QTest::newRow("the window's own device") << QStringLiteral("same") << true;
    QTest::newRow("a link to the window's device") << QStringLiteral("link") << true;
}

void TestSeams::aForwardedPortIsHonouredOrRefused()
{
    QFETCH(QString, port);
    QFETCH(bool, honoured);
    PtyPair other;
    QVERIFY(other.isValid());
    if (port == QLatin1String("other"))
        port = other.slavePath();
    else if (port == QLatin1String("same"))
        port = m_line->slavePath();
    else if (port == QLatin1String("link")) {
        const QString link = m_runs->workPath(QStringLiteral("usb-KAVEL-if00"));
        QVERIFY(PtyPair::pointLink(link, m_line->slavePath()));
        port = link;
    }
    QProcess *window = m_runs->start({}, 0);
    QVERIFY(waitForWindow(window));

    QProcess *shell = m_runs->start({"--port", port, "--send", "D1"}, 1);
    QVERIFY(shell->waitForFinished(kProcessEnd));
    const QByteArray errors = shell->readAllStandardError();
    if (honoured) {
        QVERIFY2(endedWith(shell, 0), qPrintable(ending(shell, errors)));
        QVERIFY(m_line->waitForBytes(2));
        m_line->waitForQuiet(200);
        QCOMPARE(m_line->receivedBytes(), QByteArray("D1"));
        QCOMPARE(m_runs->writes(0).read().size(), 2);
    } else {
        QVERIFY2(endedWith(shell, 2), qPrintable(ending(shell, errors)));
        // Named whole: /dev/pts/1 is no answer when the window's is /dev/pts/12.
        const QRegularExpression device(QRegularExpression::escape(m_line->slavePath()) + QStringLiteral("(?![0-9])"));
        QVERIFY2(device.match(QString::fromLocal8Bit(errors)).hasMatch(),
                 qPrintable(QStringLiteral("no word of the window's device: ") + QString::fromLocal8Bit(errors)));
        QVERIFY2(strayOutput(errors).isEmpty(), qPrintable(strayOutput(errors)));
        m_line->waitForQuiet(200);
        QCOMPARE(m_line->receivedBytes(), QByteArray());
        QCOMPARE(other.receivedBytes(), QByteArray());
    }
    QVERIFY(m_runs->writes(1).read().isEmpty());
    QVERIFY(window->state() == QProcess::Running);
}

void TestSeams::aForwardedLogGetsThatRequestsRecords_data()
{
    QTest::addColumn<bool>("relative");
    QTest::newRow("an absolute path") << false;
    QTest::newRow("a path relative to the shell's folder") << true;
}

void TestSeams::aForwardedLogGetsThatRequestsRecords()
{
    QFETCH(bool, relative);
    const QString windowLog = m_runs->workPath(QStringLiteral("window.log"));
    QProcess *window = m_runs->start({"--log", windowLog}, 0);
    QVERIFY(waitForWindow(window));
    // Another shell's command goes out meanwhile; it belongs in the window's log only.
    QProcess *other = m_runs->start({"--send", "L1ABCDEFGHIJKLMNOP\\r"}, 1);
    QVERIFY(m_line->waitForBytes(3));

    const QString shellFolder = m_runs->workPath(QStringLiteral("shell"));
    QVERIFY(QDir().mkpath(shellFolder));
    const QString shellLog = shellFolder + QStringLiteral("/clock.log");
    ProgramRuns::Launch launch{ProgramRuns::executable(),
                               {"--log", relative ? QStringLiteral("clock.log") : shellLog, "--send", "D1", "--send",
                                "K71\\r"},
                               m_runs->environment(2), shellFolder, {}, false};
    QProcess *shell = m_runs->start(launch);
    QVERIFY(shell->waitForFinished(kProcessEnd));
    QVERIFY2(endedWith(shell, 0), qPrintable(ending(shell, shell->readAllStandardError())));
    QVERIFY(other->waitForFinished(kProcessEnd));
    QVERIFY2(endedWith(other, 0), qPrintable(ending(other, other->readAllStandardError())));

    QCOMPARE(sentRecords(shellLog), (QStringList{"D1", "K71\\r"}));
    const QStringList inWindow = sentRecords(windowLog);
    QVERIFY2(inWindow.contains("D1") && inWindow.contains("K71\\r") && inWindow.contains("L1ABCDEFGHIJKLMNOP\\r"),
             qPrintable(inWindow.join(QLatin1String(" | "))));
    QVERIFY(m_runs->writes(2).read().isEmpty());
}

void TestSeams::aForwardedLogThatCannotBeWrittenIsSaidAndTheCommandGoesOut()
{
    QProcess *window = m_runs->start({}, 0);
    QVERIFY(waitForWindow(window));
    const QString log = m_runs->workPath(QStringLiteral("no such folder/clock.log"));
    QProcess *shell = m_runs->start({"--log", log, "--send", "D1"}, 1);
    QVERIFY(shell->waitForFinished(kProcessEnd));
    const QByteArray errors = shell->readAllStandardError();
    QVERIFY2(endedWith(shell, 0), qPrintable(ending(shell, errors)));
    QCOMPARE(errors.count(QFile::encodeName(log)), 1);
    QVERIFY2(strayOutput(errors).isEmpty(), qPrintable(strayOutput(errors)));
    QVERIFY(m_line->waitForBytes(2));
    m_line->waitForQuiet(200);
    QCOMPARE(m_line->receivedBytes(), QByteArray("D1"));
    QVERIFY(!QFile::exists(log));
}

void TestSeams::theWindowLogsWhereItsUserChoseUnlessTheStartSaysOtherwise_data()
{
    QTest::addColumn<bool>("option");
    QTest::newRow("the choice kept from before") << false;
    QTest::newRow("--log, for this run") << true;
}

void TestSeams::theWindowLogsWhereItsUserChoseUnlessTheStartSaysOtherwise()
{
    QFETCH(bool, option);
    // As "Log to File…" in an earlier run left the settings.
    const QString chosen = m_runs->workPath(QStringLiteral("station.log"));
    const QString settings = m_runs->workPath(QStringLiteral("config/kavelwin/kavelwin.conf"));
    QVERIFY(QDir().mkpath(QFileInfo(settings).path()));
    const QByteArray kept = "[log]\nfile=" + QFile::encodeName(chosen) + '\n';
    QVERIFY(writeFile(settings, kept));
    const QString thisRun = m_runs->workPath(QStringLiteral("this-run.log"));
    QProcess *window = m_runs->start(option ? QStringList{"--log", thisRun} : QStringList{}, 0);
    QVERIFY(waitForWindow(window));
    QProcess *shell = m_runs->start({"--send", "D1"}, 1);
    QVERIFY(shell->waitForFinished(kProcessEnd));
    QVERIFY2(endedWith(shell, 0), qPrintable(ending(shell, shell->readAllStandardError())));
    QTRY_COMPARE_WITH_TIMEOUT(sentRecords(option ? thisRun : chosen), QStringList{"D1"}, kProcessEnd);
    QVERIFY(!QFile::exists(option ? chosen : thisRun));
    // The option leaves the kept choice for the starts after this one.
    QFile file(settings);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().contains(QFile::encodeName(chosen)));
}

void TestSeams::aWindowStartedDuringAShellsOwnSendWaitsForIt()
{
    const QByteArray body = lowercasePattern(300);
    const QString script = m_runs->workPath(QStringLiteral("KAVEL1.IMG"));
    QVERIFY(writeFile(script, body));
    QProcess *shell = m_runs->start({"--send-file", script}, 0);
    QVERIFY(m_line->waitForBytes(5));
    QProcess *window = m_runs->start({}, 1);
    QVERIFY(shell->waitForFinished(kProcessEnd));
    QVERIFY2(endedWith(shell, 0), qPrintable(ending(shell, shell->readAllStandardError())));
    // The window opens the port once the shell is done, and is then the one instance.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_runs->socketPath()) || window->state() == QProcess::NotRunning, kWindowStart);
    if (window->state() != QProcess::Running)
        QFAIL(qPrintable(ending(window, window->readAllStandardError())));
    QVERIFY(marker(2));
    QVERIFY(m_line->waitForBytes(body.size() + 2));
    m_line->waitForQuiet(200);
    QCOMPARE(m_line->receivedBytes(), body + "M\r");
    QCOMPARE(m_runs->writes(0).read().size(), body.size());
    QCOMPARE(m_runs->writes(1).read().size(), 2);
    QVERIFY(m_runs->writes(2).read().isEmpty());
}

void TestSeams::aRequestLeftUnansweredEndsTheShell()
{
    QProcess *window = m_runs->start({}, 0);
    QVERIFY(waitForWindow(window));
    // The kernel still takes the connection; nobody answers it.
    QCOMPARE(::kill(pid_t(window->processId()), SIGSTOP), 0);
    QProcess *shell = m_runs->start({"--send", "D1"}, 1);
    const bool ended = shell->waitForFinished(kProcessEnd);
    ::kill(pid_t(window->processId()), SIGCONT);
    QVERIFY2(ended, "the shell waits for an answer without an end");
    const QByteArray errors = shell->readAllStandardError();
    QVERIFY2(endedWith(shell, 1), qPrintable(ending(shell, errors)));
    QVERIFY2(errors.contains("did not answer within"), errors.constData());
    QVERIFY2(!errors.contains("ended before the bytes went out"), errors.constData());
    QVERIFY2(strayOutput(errors).isEmpty(), qPrintable(strayOutput(errors)));

    // The window, running again, drops what its shell gave up on and serves the next.
    QVERIFY(marker(2));
    m_line->waitForQuiet(200);
    QCOMPARE(m_line->receivedBytes(), QByteArray("M\r"));
    QVERIFY(m_runs->writes(1).read().isEmpty());
}

void TestSeams::aRequestClosedWithoutAnAnswerIsAFailure()
{
    const SilentListener listener(m_runs->socketPath());
    QVERIFY(listener.isListening());
    QProcess *shell = m_runs->start({"--send", "D1"}, 0);
    QVERIFY2(shell->waitForFinished(kProcessEnd), "the shell did not end");
    const QByteArray errors = shell->readAllStandardError();
    QVERIFY2(endedWith(shell, 1), qPrintable(ending(shell, errors)));
    QVERIFY2(errors.contains("closed the request without an answer"), errors.constData());
    QVERIFY2(!errors.contains("ended before the bytes went out"), errors.constData());
    QVERIFY2(strayOutput(errors).isEmpty(), qPrintable(strayOutput(errors)));
    QVERIFY(listener.requests() >= 1);
    m_line->waitForQuiet(200);
    QCOMPARE(m_line->receivedBytes(), QByteArray());
}

void TestSeams::aSecondWindowWhoseFirstDoesNotAnswerEndsWithOne()
{
    QProcess *first = m_runs->start({}, 0);
    QVERIFY(waitForWindow(first));
    QCOMPARE(::kill(pid_t(first->processId()), SIGSTOP), 0);
    QProcess *second = m_runs->start({}, 1);
    const bool ended = second->waitForFinished(kProcessEnd);
    ::kill(pid_t(first->processId()), SIGCONT);
    QVERIFY2(ended, "the second start waits for the first without an end");
    const QByteArray errors = second->readAllStandardError();
    QVERIFY2(endedWith(second, 1), qPrintable(ending(second, errors)));
    QVERIFY2(errors.contains("answer"), errors.constData());
    QVERIFY2(strayOutput(errors).isEmpty(), qPrintable(strayOutput(errors)));
    QVERIFY(m_runs->writes(1).read().isEmpty());

    // The first goes on as the one window.
    QVERIFY(marker(2));
    QVERIFY(m_line->waitForBytes(2));
    m_line->waitForQuiet(200);
    QCOMPARE(m_line->receivedBytes(), QByteArray("M\r"));
    // Seen once under load as a user: the first had ended by here. How, its own words tell.
    if (first->state() != QProcess::Running)
        QFAIL(qPrintable(QStringLiteral("the first window ended: ") + ending(first, first->readAllStandardError())));
}

QTEST_GUILESS_MAIN(TestSeams)
#include "tst_seams.moc"
