// SPDX-License-Identifier: GPL-3.0-or-later
// Sending without a click: the real program as a shell runs it, on a real pseudo-terminal,
// alone or through a window of the same user that runs meanwhile.
#include "PtyPair.h"
#include "WriteStamps.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// Ten milliseconds in the unit of the write stamps, so a difference of two times can be compared
// with it directly.
constexpr qint64 kPause = 10'000'000; // ns

// The steady clock does not jump when the system time is set, and on Linux its readings can be
// compared between processes. That matters here, since the result is subtracted from stamps made
// in the child.
qint64 steadyNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The program's writes to the line, stamped by the preloaded library.
struct Writes
{
    QString logPath;
    // The log is read anew at each call, so while the process still runs the result holds just the
    // writes made so far.
    QList<WriteStamps::Write> read() const { return WriteStamps::fromLog(logPath); }
    QString pacingProblem() const { return WriteStamps::pacingProblem(read()); }
};
} // namespace

// Runs the built program as child processes on one pseudo-terminal. init() makes a runtime folder
// and a pty for each test, program() starts a process tied to both, and cleanup() ends whatever
// still runs before the two are removed.
class TestShell : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void sendsExactlyItsBytesPaced_data();
    void sendsExactlyItsBytesPaced();
    void printsWhatTheUnitAnswers();
    void sendsAScriptUpToItsCtrlZ();
    void saysWhyWithoutAPort();
    void goesThroughTheRunningWindowBetweenTwoBytesOfAScript();
    void refusesAMalformedRequestAndTheWindowGoesOn_data();
    void refusesAMalformedRequestAndTheWindowGoesOn();

private:
    // The index names the process's stamp log, while m_writes is filled in order of starting.
    // Processes must therefore be started as 0, 1, 2 for m_writes[index] to be the log of that
    // process.
    QProcess *program(const QStringList &arguments, int index = 0);
    // The tests take the appearance of this file as the sign that the window is ready for
    // requests.
    QString socketPath() const { return m_runtime->filePath(QStringLiteral("kavelwin.socket")); }

    std::unique_ptr<QTemporaryDir> m_runtime;
    std::unique_ptr<PtyPair> m_pty;
    // Owns the processes; cleanup() deletes them.
    QList<QProcess *> m_processes;
    QList<Writes> m_writes;
};

void TestShell::init()
{
    m_runtime = std::make_unique<QTemporaryDir>();
    // The XDG rules demand that a runtime folder be open to its owner alone.
    QVERIFY(QFile::setPermissions(m_runtime->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    m_pty = std::make_unique<PtyPair>();
    QVERIFY(m_pty->isValid());
}

void TestShell::cleanup()
{
    for (QProcess *process : m_processes) {
        // Ended as a user ends it, so it takes its lock file along: a killed one leaves it
        // behind, and another user's run could not open that pseudo-terminal's number again.
        if (process->state() != QProcess::NotRunning) {
            process->terminate();
            // Ten seconds for an orderly end, then a kill, so a stuck process cannot hold up the
            // whole run.
            if (!process->waitForFinished(10000)) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
        delete process;
    }
    // The pointers are stale after the deletes, and the next test counts its processes from 0
    // again.
    m_processes.clear();
    m_writes.clear();
    // The line and the folder go last, since the processes used both until they ended.
    m_pty.reset();
    m_runtime.reset();
}

// Returns without waiting for the process to start or end. The pointer stays with m_processes, so
// callers must not delete it.
QProcess *TestShell::program(const QStringList &arguments, int index)
{
    auto *process = new QProcess;
    m_processes.append(process);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime->path());
    // Lies inside the temporary folder, so a run neither reads nor changes the settings of the
    // user who runs the tests.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_runtime->filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("KAVEL_COM2"), m_pty->slavePath());
    // Every process's writes to the line are stamped where it makes them.
    Writes writes{m_runtime->filePath(QStringLiteral("writes-%1.log").arg(index))};
    // KAVEL_BUILD_DIR has to be set for the test itself; left unset, this path would begin at
    // /tests and the program below would be /kavelwin.
    environment.insert(QStringLiteral("LD_PRELOAD"), qEnvironmentVariable("KAVEL_BUILD_DIR") + QStringLiteral("/tests/libkavel_writestamp.so"));
    environment.insert(QStringLiteral("KAVEL_STAMP_DEVICE"), m_pty->slavePath());
    environment.insert(QStringLiteral("KAVEL_STAMP_LOG"), writes.logPath);
    m_writes.append(writes);
    environment.remove(QStringLiteral("DISPLAY"));
    process->setProcessEnvironment(environment);
    process->start(qEnvironmentVariable("KAVEL_BUILD_DIR") + QStringLiteral("/kavelwin"), arguments);
    return process;
}

void TestShell::sendsExactlyItsBytesPaced_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("bytes");
    // The program gets a backslash and an r as two characters and must turn them into one CR: 16
    // characters in, 15 bytes out.
    QTest::newRow("the clock, with its CR") << QStringList{"--send", "O1261222030915\\r"} << QByteArray("O1261222030915\r");
    // The length 8 carries the array past the NUL in its middle: a, CR, LF, tab, backslash, NUL,
    // 0xff and z.
    QTest::newRow("every escape") << QStringList{"--send", "a\\r\\n\\t\\\\\\x00\\xFFz"} << QByteArray("a\r\n\t\\\0\xff" "z", 8);
    // The options are sent back to back, 2 + 3 + 3 = 8 bytes with nothing in between, and the form
    // with an equals sign counts like the others.
    QTest::newRow("several, in order") << QStringList{"--send", "D1", "--send", "!10", "--send=K71"}
                                       << QByteArray("D1!10K71");
}

void TestShell::sendsExactlyItsBytesPaced()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, bytes);
    QProcess *shell = program(arguments);
    QVERIFY(shell->waitForFinished(30000));
    // Read after the process has ended, so noticing the end late can just widen the measured gap;
    // a slow machine does not fail the check on the last pause.
    const qint64 ended = steadyNow();
    QCOMPARE(shell->exitStatus(), QProcess::NormalExit);
    QCOMPARE(shell->exitCode(), 0);
    QVERIFY(m_pty->waitForBytes(bytes.size()));
    m_pty->waitForQuiet(100);
    QCOMPARE(m_pty->receivedBytes(), bytes);
    const QString pacing = m_writes[0].pacingProblem();
    QVERIFY2(pacing.isEmpty(), qPrintable(pacing));
    const auto writes = m_writes[0].read();
    // As many writes as bytes means that no write carried two bytes at once, which would have
    // skipped the pause between them.
    QCOMPARE(writes.size(), bytes.size());
    // The caller hears of the end only once the last byte and its pause are over.
    QVERIFY(ended - writes.last().nanoseconds >= kPause);
}

void TestShell::printsWhatTheUnitAnswers()
{
    // The stand-in answers the version query at once.
    QProcess *shell = program({"--send", "I", "--wait-ms", "3000"});
    // The answer is held back until the query has arrived, as a real unit would do. The shell must
    // then still be listening, and pass on all 13 bytes with CR and LF unchanged.
    QVERIFY(m_pty->waitForBytes(1));
    QVERIFY(m_pty->send("KAVEL v2.00\r\n"));
    QVERIFY(shell->waitForFinished(30000));
    QCOMPARE(shell->exitCode(), 0);
    QCOMPARE(shell->readAllStandardOutput(), QByteArray("KAVEL v2.00\r\n"));
}

void TestShell::sendsAScriptUpToItsCtrlZ()
{
    QTemporaryDir dir;
    // The blank in the name checks that such a path survives the way through the arguments.
    const QString script = dir.filePath(QStringLiteral("test page.IMG"));
    QFile file(script);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Sending must stop in front of the Ctrl-Z (0x1a), so three bytes of the script go out. With
    // the two of D1 they make the five awaited below.
    file.write("T1\r\x1a" "never\r");
    // Closing writes out what is still buffered, which the other process could not see otherwise.
    file.close();
    QProcess *shell = program({"--send-file", script, "--send", "D1"});
    QVERIFY(shell->waitForFinished(30000));
    QCOMPARE(shell->exitCode(), 0);
    QVERIFY(m_pty->waitForBytes(5));
    m_pty->waitForQuiet(100);
    QCOMPARE(m_pty->receivedBytes(), QByteArray("T1\rD1"));
    QVERIFY2(m_writes[0].pacingProblem().isEmpty(), qPrintable(m_writes[0].pacingProblem()));
}

void TestShell::saysWhyWithoutAPort()
{
    // KAVEL_COM2 still names a working pty here, so a failure that mentions the other device shows
    // that --port takes precedence.
    QProcess *shell = program({"--port", "/nonexistent/ttyUSB9", "--send", "D1"});
    QVERIFY(shell->waitForFinished(30000));
    QCOMPARE(shell->exitStatus(), QProcess::NormalExit);
    QVERIFY(shell->exitCode() != 0);
    QVERIFY2(shell->readAllStandardError().contains("/nonexistent/ttyUSB9"), "no word of the device");

    // Now the port is good and the script is missing. Index 1 gives this second process a log of
    // its own.
    QProcess *missing = program({"--send-file", "/nonexistent/KAVEL1.IMG"}, 1);
    QVERIFY(missing->waitForFinished(30000));
    QVERIFY(missing->exitCode() != 0);
    QVERIFY(missing->readAllStandardError().contains("Invalid filename"));
    m_pty->waitForQuiet(100);
    // Neither failure may put a byte on the line.
    QCOMPARE(m_pty->receivedBytes(), QByteArray());
}

void TestShell::goesThroughTheRunningWindowBetweenTwoBytesOfAScript()
{
    // Without arguments the program opens its window and keeps running instead of sending and
    // ending.
    QProcess *window = program({});
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socketPath()), 20000);

    QTemporaryDir dir;
    const QString script = dir.filePath(QStringLiteral("KAVEL1.IMG"));
    QFile file(script);
    QVERIFY(file.open(QIODevice::WriteOnly));
    const QByteArray body(40, 's');
    file.write(body);
    file.close();
    // One shell streams a script through the window; another's command lands in its middle.
    QProcess *upload = program({"--send-file", script}, 1);
    // After five bytes the upload is under way, with up to 35 to go. At 10 ms each that leaves the
    // second shell about 350 ms to start and hand over its command.
    QVERIFY(m_pty->waitForBytes(5));
    QProcess *command = program({"--send", "X12\\r"}, 2);
    QVERIFY(command->waitForFinished(30000));
    QCOMPARE(command->exitCode(), 0);
    QVERIFY(upload->waitForFinished(30000));
    QCOMPARE(upload->exitCode(), 0);
    QVERIFY(window->state() == QProcess::Running);

    QVERIFY(m_pty->waitForBytes(body.size() + 4));
    m_pty->waitForQuiet(100);
    const QByteArray line = m_pty->receivedBytes();
    const qsizetype at = line.indexOf("X12\r");
    // At 0 the command would have gone ahead of the script, at 40 it would have waited for its
    // end. Finding the four bytes side by side also shows that they were not split up.
    QVERIFY2(at > 0 && at < body.size(), line.constData());
    QCOMPARE(QByteArray(line).remove(at, 4), body);
    // The window wrote them all, paced; the shells wrote nothing themselves.
    QVERIFY2(m_writes[0].pacingProblem().isEmpty(), qPrintable(m_writes[0].pacingProblem()));
    // One write for each of the 40 + 4 = 44 bytes, all from the window's process.
    QCOMPARE(m_writes[0].read().size(), body.size() + 4);
    QVERIFY(m_writes[1].read().isEmpty() && m_writes[2].read().isEmpty());
}

void TestShell::refusesAMalformedRequestAndTheWindowGoesOn_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reason");
    // What follows c: is the command in hexadecimal, and z is no hexadecimal digit.
    QTest::newRow("not hexadecimal") << QByteArray("send c:zz\n") << QByteArray("hexadecimal");
    // One byte over the limit of 30. Its 62 digits keep the request line itself far below the
    // limit on line length.
    QTest::newRow("a command too long") << "send c:" + QByteArray(31, 'A').toHex() + '\n' << QByteArray("longer than 30");
    // A relative name would be looked up from the window's working folder, which need not be the
    // one the caller meant.
    QTest::newRow("a relative script") << "send f:" + QByteArray("KAVEL1.IMG").toHex() + '\n'
                                       << QByteArray("absolute");
    QTest::newRow("nothing to send") << QByteArray("send\n") << QByteArray("nothing");
    // The 20000 digits would decode to 10000 bytes and so break the 30-byte limit as well; the
    // expected reason shows that the line length is what gets reported.
    QTest::newRow("oversize") << "send c:" + QByteArray(20000, 'a') + '\n' << QByteArray("longer than 16384");
    QTest::newRow("an unknown verb") << QByteArray("format disk\n") << QByteArray("unknown request");
}

void TestShell::refusesAMalformedRequestAndTheWindowGoesOn()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reason);
    QProcess *window = program({});
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socketPath()), 20000);
    // The window is sending meanwhile, and goes on undisturbed.
    QProcess *sending = program({"--send", "L1ABCDEFGHIJKLMNOP\\r"}, 1);
    // Three of the 19 bytes have arrived, so the bad request meets a send that is still in
    // progress.
    QVERIFY(m_pty->waitForBytes(3));

    // A bare socket can deliver requests exactly as the table has them, malformed ones included.
    const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(peer >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(socketPath());
    // The copy brings no terminating NUL; the braces above zeroed the rest of sun_path, which ends
    // the name. The path has to fit in that array, 108 bytes on Linux.
    std::copy(name.begin(), name.end(), address.sun_path);
    QCOMPARE(::connect(peer, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    // With MSG_NOSIGNAL, a window that has already hung up gives an error here instead of a
    // SIGPIPE that would end the test.
    QCOMPARE(::send(peer, request.constData(), size_t(request.size()), MSG_NOSIGNAL), ssize_t(request.size()));
    QByteArray answer;
    char buffer[512];
    // Ends at the newline that closes the answer, at 0 when the window hangs up, or at -1 on an
    // error. What has come by then is what gets checked.
    for (ssize_t n; !answer.contains('\n') && (n = ::recv(peer, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, n);
    ::close(peer);
    QVERIFY2(answer.startsWith("error ") && answer.contains(reason), answer.constData());

    QVERIFY(sending->waitForFinished(30000));
    QCOMPARE(sending->exitCode(), 0);
    QVERIFY(m_pty->waitForBytes(19));
    m_pty->waitForQuiet(100);
    // 18 characters and the CR, with nothing of the refused request among them.
    QCOMPARE(m_pty->receivedBytes(), QByteArray("L1ABCDEFGHIJKLMNOP\r"));
    QVERIFY(window->state() == QProcess::Running);
    QVERIFY2(m_writes[0].pacingProblem().isEmpty(), qPrintable(m_writes[0].pacingProblem()));
}

// No GUI application is needed in this process, since the windows belong to the children.
QTEST_GUILESS_MAIN(TestShell)
#include "tst_shell.moc"
