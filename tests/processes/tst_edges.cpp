// SPDX-License-Identifier: GPL-3.0-or-later
// The log's and the port's edges as a user meets them: the real program, started with what a
// user may hand it, on a pseudo-terminal whose far end the test reads.
#include "ProgramRuns.h"

#include <QFile>
#include <QProcess>
#include <QTest>

#include <sys/stat.h>

namespace {
constexpr int kProcessEnd = 120'000; // a deadline for a loaded machine, not a measure

QString endingOf(QProcess *process, const QByteArray &errors)
{
    return QStringLiteral("exit %1 (%2), standard error: %3")
        .arg(process->exitCode())
        .arg(process->exitStatus() == QProcess::NormalExit ? "normal" : "crashed", QString::fromUtf8(errors));
}

// Whether the machine grants real-time depends on who runs the suite, and a refusal is said
// once on standard error: what these cases say is the rest.
QByteArray withoutRealtimeRefusal(QByteArray errors)
{
    const QByteArray lead = "kavelwin: real-time scheduling refused";
    const qsizetype at = errors.indexOf(lead);
    if (at >= 0 && (at == 0 || errors.at(at - 1) == '\n')) {
        const qsizetype end = errors.indexOf('\n', at);
        errors.remove(at, end < 0 ? errors.size() - at : end + 1 - at);
    }
    return errors;
}
} // namespace

class TestEdges : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void aShellMeetsWhatIsNoLogOrNoLine_data();
    void aShellMeetsWhatIsNoLogOrNoLine();
    void aWindowWithANamedPipeForItsLogComesUp();

private:
    std::unique_ptr<ProgramRuns> m_runs;
};

void TestEdges::init()
{
    m_runs = std::make_unique<ProgramRuns>();
    QVERIFY(m_runs->isValid());
}

void TestEdges::cleanup()
{
    m_runs.reset();
}

void TestEdges::aShellMeetsWhatIsNoLogOrNoLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("said"); // standard error, whole
    QTest::addColumn<QByteArray>("line"); // what reaches the unit

    // A named pipe nobody reads held the program before its first byte, for ever.
    QTest::newRow("a named pipe as the log")
        << QStringList{"--log", "FIFO", "--send", "D1"} << 0
        << QByteArray("kavelwin: cannot write the log file FIFO: A named pipe or socket, not a file; going on "
                      "without a log\n")
        << QByteArray("D1");
    // Terminals that are no line took the commands and said they were sent.
    QTest::newRow("the controlling terminal as the port")
        << QStringList{"--port", "/dev/tty", "--send", "D1"} << 1
        << QByteArray("kavelwin: COM2 is /dev/tty: not a serial device: the controlling terminal\n") << QByteArray();
    QTest::newRow("the pseudo-terminal multiplexer as the port")
        << QStringList{"--port", "/dev/ptmx", "--send", "D1"} << 1
        << QByteArray("kavelwin: COM2 is /dev/ptmx: not a serial device: a pseudo-terminal master\n") << QByteArray();
    // Each long command warned of a negative timer: noise in every cron mail.
    const QByteArray longest(30, 'o');
    QTest::newRow("two longest commands in a row")
        << QStringList{"--send", QString::fromLatin1(longest), "--send", QString::fromLatin1(longest)} << 0
        << QByteArray() << longest + longest;
}

void TestEdges::aShellMeetsWhatIsNoLogOrNoLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, said);
    QFETCH(QByteArray, line);

    const QString fifo = m_runs->workPath(QStringLiteral("line.log"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    arguments.replaceInStrings(QStringLiteral("FIFO"), fifo);
    said.replace("FIFO", QFile::encodeName(fifo));
    if (arguments.contains(QStringLiteral("/dev/tty")) || arguments.contains(QStringLiteral("/dev/ptmx"))) {
        for (const QString &device : {QStringLiteral("/dev/tty"), QStringLiteral("/dev/ptmx")})
            if (arguments.contains(device) && !QFile::exists(device))
                QSKIP("no such device on this machine");
    }

    QProcess *shell = m_runs->start(arguments, 0);
    QVERIFY2(shell->waitForFinished(kProcessEnd), "the shell did not end");
    const QByteArray errors = shell->readAllStandardError();
    QVERIFY2(shell->exitStatus() == QProcess::NormalExit && shell->exitCode() == exitCode,
             qPrintable(endingOf(shell, errors)));
    QCOMPARE(withoutRealtimeRefusal(errors), said);
    if (!line.isEmpty())
        QVERIFY(m_runs->line().waitForBytes(line.size()));
    m_runs->line().waitForQuiet(100);
    QCOMPARE(m_runs->line().receivedBytes(), line);
    QVERIFY2(m_runs->writes(0).pacingProblem().isEmpty(), qPrintable(m_runs->writes(0).pacingProblem()));
}

// The window never came up with a named pipe for its log, and a forwarded --send waited for it.
void TestEdges::aWindowWithANamedPipeForItsLogComesUp()
{
    const QString fifo = m_runs->workPath(QStringLiteral("line.log"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QProcess *window = m_runs->start({"--log", fifo}, 0);
    QVERIFY(QTest::qWaitFor(
        [&] { return QFile::exists(m_runs->socketPath()) || window->state() == QProcess::NotRunning; }, kProcessEnd));
    if (window->state() != QProcess::Running)
        QFAIL(qPrintable(endingOf(window, window->readAllStandardError())));

    QProcess *shell = m_runs->start({"--send", "D1"}, 1);
    QVERIFY2(shell->waitForFinished(kProcessEnd), "the forwarded command did not end");
    const QByteArray shellErrors = shell->readAllStandardError();
    QVERIFY2(shell->exitStatus() == QProcess::NormalExit && shell->exitCode() == 0,
             qPrintable(endingOf(shell, shellErrors)));
    QVERIFY(m_runs->line().waitForBytes(2));
    QCOMPARE(m_runs->line().receivedBytes(), QByteArray("D1"));

    window->terminate();
    QVERIFY(window->waitForFinished(kProcessEnd));
    const QByteArray errors = window->readAllStandardError();
    QVERIFY2(window->exitCode() == 0, qPrintable(endingOf(window, errors)));
    QVERIFY2(errors.count("cannot write the log file") == 1, errors.constData());
}

QTEST_GUILESS_MAIN(TestEdges)
#include "tst_edges.moc"
