// SPDX-License-Identifier: GPL-3.0-or-later
// The real program as a process: how it meets signals and a standard error nobody reads, and
// what each of its modes loads.
#include "ProgramRuns.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <optional>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

enum class ErrorChannel { Open, Closed };

// One run of build/kavelwin with a runtime folder of its own and COM2 where the test says.
class Program
{
public:
    Program(const QString &port, ErrorChannel errorChannel)
    {
        const QByteArray program = qgetenv("KAVEL_BUILD_DIR") + "/kavelwin";
        const QByteArray runtime = QFile::encodeName(m_runtime.path());
        const QByteArray com2 = QFile::encodeName(port);
        int errorPipe[2];
        if (::pipe2(errorPipe, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(errorPipe[1], STDERR_FILENO);
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            ::setenv("XDG_RUNTIME_DIR", runtime.constData(), 1);
            ::setenv("KAVEL_COM2", com2.constData(), 1);
            ::execl(program.constData(), program.constData(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(errorPipe[1]);
        if (errorChannel == ErrorChannel::Closed)
            ::close(errorPipe[0]);
        else
            m_errorRead = errorPipe[0];
    }
    ~Program()
    {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_errorRead >= 0)
            ::close(m_errorRead);
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    bool started() const { return m_pid > 0; }
    QString socketPath() const { return m_runtime.filePath(QStringLiteral("kavelwin.socket")); }
    QString lockPath() const { return socketPath() + QStringLiteral(".lock"); }
    QStringList runtimeEntries() const
    {
        return QDir(m_runtime.path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    }

    void signal(int number) const { ::kill(m_pid, number); }

    // The wait status once the process has ended within the time.
    std::optional<int> waitForEnd(int timeoutMs)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (!m_status && !deadline.hasExpired()) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
                m_status = status;
            else
                QTest::qWait(20);
        }
        return m_status;
    }
    bool isRunning() { return !waitForEnd(0); }

private:
    QTemporaryDir m_runtime;
    pid_t m_pid = -1;
    int m_errorRead = -1;
    std::optional<int> m_status;
};

QString describe(int status)
{
    if (WIFEXITED(status))
        return QStringLiteral("exit %1").arg(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return QStringLiteral("killed by signal %1").arg(WTERMSIG(status));
    return QStringLiteral("status %1").arg(status);
}

constexpr int kStartTimeout = 30000;
constexpr int kEndTimeout = 30000;

// The libraries the process has mapped, as the kernel lists them.
QByteArray mappedFiles(qint64 pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    return maps.open(QIODevice::ReadOnly) ? maps.readAll() : QByteArray();
}

} // namespace

class TestProcess : public QObject
{
    Q_OBJECT

private slots:
    void endingSignalEndsCleanlyWithZero_data();
    void endingSignalEndsCleanlyWithZero();
    void aShellMapsNoDisplayLibrary_data();
    void aShellMapsNoDisplayLibrary();
    void aWindowRunsTheSiteProgramItsStartNamed();
    void aWindowOpensHoweverTheProgramIsReached_data();
    void aWindowOpensHoweverTheProgramIsReached();
};

void TestProcess::endingSignalEndsCleanlyWithZero_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<ErrorChannel>("errorChannel");
    // With no port the program reports it on standard error while it starts.
    QTest::newRow("SIGTERM, stderr read") << SIGTERM << ErrorChannel::Open;
    QTest::newRow("SIGHUP, stderr read") << SIGHUP << ErrorChannel::Open;
    QTest::newRow("SIGTERM, nobody reads stderr") << SIGTERM << ErrorChannel::Closed;
    QTest::newRow("SIGHUP, nobody reads stderr") << SIGHUP << ErrorChannel::Closed;
}

void TestProcess::endingSignalEndsCleanlyWithZero()
{
    QFETCH(int, signalNumber);
    QFETCH(ErrorChannel, errorChannel);
    Program program(QStringLiteral("/nonexistent/ttyKAVEL"), errorChannel);
    QVERIFY(program.started());
    // The guard's socket appears once the signals are taken care of.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(program.socketPath()) || !program.isRunning(), kStartTimeout);
    QVERIFY2(program.isRunning(), qPrintable(describe(*program.waitForEnd(0))));

    program.signal(signalNumber);
    const std::optional<int> status = program.waitForEnd(kEndTimeout);
    QVERIFY2(status, "the program did not end on the signal");
    QCOMPARE(describe(*status), QStringLiteral("exit 0"));
    QCOMPARE(program.runtimeEntries(), QStringList());
}

void TestProcess::aShellMapsNoDisplayLibrary_data()
{
    QTest::addColumn<QByteArray>("library");

    QTest::newRow("Qt Widgets") << QByteArray("/libQt6Widgets.so");
    QTest::newRow("Qt Gui") << QByteArray("/libQt6Gui.so");
}

void TestProcess::aShellMapsNoDisplayLibrary()
{
    QFETCH(QByteArray, library);

    // A shell from cron or over ssh, on a port of its own, waiting for the unit's answer.
    ProgramRuns runs;
    QVERIFY(runs.isValid());
    QProcess *shell = runs.start({QStringLiteral("--send"), QStringLiteral("AB"), QStringLiteral("--wait-ms"),
                                  QString::number(kEndTimeout)});
    QVERIFY(runs.line().waitForBytes(2));
    const QByteArray mapped = mappedFiles(shell->processId());
    QVERIFY(mapped.contains("/libQt6Core.so"));
    QVERIFY2(!mapped.contains(library), library.constData());
}

void TestProcess::aWindowRunsTheSiteProgramItsStartNamed()
{
    // The window is a module the program loads; what the program took from its command line
    // before it is the window's too.
    ProgramRuns runs;
    QVERIFY(runs.isValid());
    const QString said = runs.workPath(QStringLiteral("ssh-arguments"));
    ProgramRuns::Launch launch{ProgramRuns::executable(),
                               {QStringLiteral("--port"), QStringLiteral("ssh://site.invalid/dev/ttyUSB0"),
                                QStringLiteral("--remote-program"), QStringLiteral("/opt/site/kavelwin")},
                               runs.environment(0),
                               {},
                               {},
                               false};
    launch.environment.insert(QStringLiteral("KAVEL_SSH_COMMAND"), QStringLiteral("printf '%s\\n' >>") + said);
    QProcess *window = runs.start(launch);
    QFile arguments(said);
    QTRY_VERIFY_WITH_TIMEOUT(arguments.size() > 0 || window->state() == QProcess::NotRunning, kStartTimeout);
    QCOMPARE(window->state(), QProcess::Running);
    QVERIFY(arguments.open(QIODevice::ReadOnly));
    QVERIFY2(arguments.readAll().contains("'/opt/site/kavelwin' --relay '/dev/ttyUSB0' --framed\n"),
             qPrintable(QString::fromLocal8Bit(window->readAllStandardError())));
    QVERIFY(mappedFiles(window->processId()).contains("/libQt6Widgets.so"));
}

void TestProcess::aWindowOpensHoweverTheProgramIsReached_data()
{
    QTest::addColumn<bool>("throughLink");

    QTest::newRow("by its own path") << false;
    // As a user links it into a folder of their own on the path.
    QTest::newRow("through a symbolic link in another folder") << true;
}

void TestProcess::aWindowOpensHoweverTheProgramIsReached()
{
    QFETCH(bool, throughLink);

    ProgramRuns runs;
    QVERIFY(runs.isValid());
    QString program = ProgramRuns::executable();
    if (throughLink) {
        const QString link = runs.workPath(QStringLiteral("kavelwin"));
        QVERIFY(QFile::link(program, link));
        program = link;
    }
    QProcess *window = runs.start({program, {}, runs.environment(0), {}, {}, false});
    // The guard's socket is the window's: the form makes it once the module has loaded.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(runs.socketPath()) || window->state() == QProcess::NotRunning,
                             kStartTimeout);
    QVERIFY2(window->state() == QProcess::Running, window->readAllStandardError().constData());
    QVERIFY(mappedFiles(window->processId()).contains("/libQt6Widgets.so"));
}

QTEST_GUILESS_MAIN(TestProcess)

#include "tst_process.moc"
