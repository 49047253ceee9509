// SPDX-License-Identifier: GPL-3.0-or-later
// Sending without a click: the real program as a shell runs it, on a real pseudo-terminal,
// alone or through a window of the same user that runs meanwhile.
#include "ProgramRuns.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <csignal>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// The pause of 10 ms due after a byte. sendsExactlyItsBytesPaced holds the program's end against
// it, so it has to stay in the same unit as steadyNow() and the recorded write times.
constexpr qint64 kPause = 10'000'000; // ns

// A log's records without their stamps, each record's continuation lines joined onto it after
// a " | ".
QStringList logRecords(const QString &path)
{
    QFile file(path);
    // A file that can't be opened gives a list of one odd entry instead of an empty list, so a
    // comparison of the full records shows the cause.
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("<unreadable>")};
    // Matches a stamp such as "2001-02-03 04:05:06.789 " with its trailing blank, and only at the
    // start of a line, so a similar text inside a record stays.
    static const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "));
    QStringList records;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // Two leading blanks mark a continuation. Such a line at the very top of a file has no
        // record to join and is kept as a record of its own.
        if (line.startsWith(QLatin1String("  ")) && !records.isEmpty()) {
            QString &last = records.last();
            // Only the first continuation brings the separator; the later ones follow without a
            // gap. A head "h" with the lines "  ab" and "  cd" becomes "h | ab", then "h | abcd",
            // so a wrapped byte text reads as one piece.
            last += last.contains(QLatin1String(" | ")) ? line.mid(2) : QStringLiteral(" | ") + line.mid(2);
        } else {
            records.append(QString(line).remove(stamp));
        }
    }
    return records;
}

qint64 steadyNow()
{
    // A monotonic clock, as a change of the wall clock between a write and the program's end would
    // falsify the difference. The result can be compared only with times taken from this same
    // clock.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

// Qt Test calls init() and cleanup() around each row of data, so every row gets its own
// ProgramRuns and line, and no bytes, logs or sockets are carried from one row to the next through
// these members. Tests start the program through program(), watch the line through m_pty, and read
// what each run wrote through m_runs->writes().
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
    void logsAScriptAsOneRecordOfHowItEnded_data();
    void logsAScriptAsOneRecordOfHowItEnded();
    void logsAnUploadThroughTheWindowAsOneRecordInBothLogs();
    void refusesALogOnTheLinesOwnDevice_data();
    void refusesALogOnTheLinesOwnDevice();
    void aShellOnTheWindowsOwnLogWritesEachRecordOnce_data();
    void aShellOnTheWindowsOwnLogWritesEachRecordOnce();
    void aReopenSignalMovesTheLogOnAndEndsNothing();
    void sendsTextInTheUsersCharacterSet_data();
    void sendsTextInTheUsersCharacterSet();
    void takesFileNamesAsTheirBytes_data();
    void takesFileNamesAsTheirBytes();

private:
    // The index tells apart the programs of one test: writes(index) gives the writes of the one
    // started with it. Tests that run several at once give each its own, with the window at 0.
    QProcess *program(const QStringList &arguments, int index = 0) { return m_runs->start(arguments, index); }
    QString socketPath() const { return m_runs->socketPath(); }
    bool inLocale(const QString &locale, QProcessEnvironment *environment) const;

    std::unique_ptr<ProgramRuns> m_runs;
    // Points into *m_runs, which owns the line, so it holds only between init() and cleanup().
    PtyPair *m_pty = nullptr;
};

void TestShell::init()
{
    m_runs = std::make_unique<ProgramRuns>();
    QVERIFY(m_runs->isValid());
    m_pty = &m_runs->line();
}

void TestShell::cleanup()
{
    // Dropped before its owner goes, so that no pointer to a destroyed line is left behind.
    m_pty = nullptr;
    m_runs.reset();
}

void TestShell::sendsExactlyItsBytesPaced_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("the clock, with its CR") << QStringList{"--send", "O1261222030915\\r"} << QByteArray("O1261222030915\r");
    // The program gets the escapes as text and has to turn them into 8 bytes: a, CR, LF, tab,
    // backslash, zero, 0xFF and z. The length is given because the zero byte would otherwise end
    // the expected value early.
    QTest::newRow("every escape") << QStringList{"--send", "a\\r\\n\\t\\\\\\x00\\xFFz"} << QByteArray("a\r\n\t\\\0\xff" "z", 8);
    // Both spellings of the option count, and the pieces join in the order given with nothing
    // between them: 2 + 3 + 3 = 8 bytes.
    QTest::newRow("several, in order") << QStringList{"--send", "D1", "--send", "!10", "--send=K71"}
                                       << QByteArray("D1!10K71");
}

void TestShell::sendsExactlyItsBytesPaced()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, bytes);
    QProcess *shell = program(arguments);
    QVERIFY(shell->waitForFinished(30000));
    // Taken before any further wait. The waits below would add to the difference and let a program
    // pass that ended too early.
    const qint64 ended = steadyNow();
    QCOMPARE(shell->exitStatus(), QProcess::NormalExit);
    QCOMPARE(shell->exitCode(), 0);
    QVERIFY(m_pty->waitForBytes(bytes.size()));
    // Waiting for the expected count alone would miss surplus bytes; the quiet time gives them a
    // chance to arrive before the exact comparison.
    m_pty->waitForQuiet(100);
    QCOMPARE(m_pty->receivedBytes(), bytes);
    const QString pacing = m_runs->writes(0).pacingProblem();
    QVERIFY2(pacing.isEmpty(), qPrintable(pacing));
    const auto writes = m_runs->writes(0).read();
    // One write for each byte: two bytes handed over in a single write would have no pause between
    // them, even if the line received the right text.
    QCOMPARE(writes.size(), bytes.size());
    // The caller hears of the end only once the last byte and its pause are over.
    QVERIFY(ended - writes.last().nanoseconds >= kPause);
}

void TestShell::printsWhatTheUnitAnswers()
{
    // The stand-in answers the version query at once.
    QProcess *shell = program({"--send", "I", "--wait-ms", "3000"});
    // The answer is sent only after the query's byte has arrived, so it falls within the 3000 ms
    // the program listens. On failure the message tells a program that ended from one that hangs,
    // as an exit code means something only for the former.
    if (!m_pty->waitForBytes(1))
        QFAIL(qPrintable(QStringLiteral("nothing reached the line; the shell %1; its standard error: %2")
                             .arg(shell->state() == QProcess::NotRunning
                                      ? QStringLiteral("ended with %1").arg(shell->exitCode())
                                      : QStringLiteral("still runs"),
                                  QString::fromUtf8(shell->readAllStandardError()))));
    QVERIFY(m_pty->send("KAVEL v2.00\r\n"));
    QVERIFY(shell->waitForFinished(30000));
    QCOMPARE(shell->exitCode(), 0);
    // The answer comes out byte for byte, its CR and LF included.
    QCOMPARE(shell->readAllStandardOutput(), QByteArray("KAVEL v2.00\r\n"));
}

void TestShell::sendsAScriptUpToItsCtrlZ()
{
    QTemporaryDir dir;
    const QString script = dir.filePath(QStringLiteral("test page.IMG"));
    QFile file(script);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The Ctrl-Z (0x1a) is the fourth byte: the three before it are sent, while the mark itself
    // and all after it are not. With the two bytes of D1 that makes the 5 awaited below.
    file.write("T1\r\x1a" "never\r");
    file.close();
    // The command after the script still goes out, so a Ctrl-Z ends only its own file and not the
    // whole run.
    QProcess *shell = program({"--send-file", script, "--send", "D1"});
    QVERIFY(shell->waitForFinished(30000));
    QCOMPARE(shell->exitCode(), 0);
    QVERIFY(m_pty->waitForBytes(5));
    m_pty->waitForQuiet(100);
    QCOMPARE(m_pty->receivedBytes(), QByteArray("T1\rD1"));
    QVERIFY2(m_runs->writes(0).pacingProblem().isEmpty(), qPrintable(m_runs->writes(0).pacingProblem()));
}

void TestShell::saysWhyWithoutAPort()
{
    QProcess *shell = program({"--port", "/nonexistent/ttyUSB9", "--send", "D1"});
    QVERIFY(shell->waitForFinished(30000));
    QCOMPARE(shell->exitStatus(), QProcess::NormalExit);
    QVERIFY(shell->exitCode() != 0);
    QVERIFY2(shell->readAllStandardError().contains("/nonexistent/ttyUSB9"), "no word of the device");

    // Here the port is left as the run sets it and the script is what's missing, so the failure
    // must name the file, and not one byte may reach the line.
    QProcess *missing = program({"--send-file", "/nonexistent/KAVEL1.IMG"}, 1);
    QVERIFY(missing->waitForFinished(30000));
    QVERIFY(missing->exitCode() != 0);
    QVERIFY(missing->readAllStandardError().contains("Invalid filename"));
    m_pty->waitForQuiet(100);
    QCOMPARE(m_pty->receivedBytes(), QByteArray());
}

void TestShell::goesThroughTheRunningWindowBetweenTwoBytesOfAScript()
{
    QProcess *window = program({});
    // The socket's appearance is the sign that the window can take requests. Shells started
    // earlier might not find it, and the check that they write nothing themselves would then mean
    // little.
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
    // With 5 of 40 bytes seen, 35 are left; at 10 ms each that is about 350 ms for the second
    // shell to start and get its command in.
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
    // Position 0 would mean the command went before the script, and 40 that it waited for the
    // script's end. Only something between shows that it was let in midway.
    QVERIFY2(at > 0 && at < body.size(), line.constData());
    // Taking the four bytes out must give back the whole script, which shows that the command
    // stayed in one piece and that the script lost and repeated nothing.
    QCOMPARE(QByteArray(line).remove(at, 4), body);
    // The window wrote them all, paced; the shells wrote nothing themselves.
    QVERIFY2(m_runs->writes(0).pacingProblem().isEmpty(), qPrintable(m_runs->writes(0).pacingProblem()));
    QCOMPARE(m_runs->writes(0).read().size(), body.size() + 4);
    QVERIFY(m_runs->writes(1).read().isEmpty() && m_runs->writes(2).read().isEmpty());
}

void TestShell::refusesAMalformedRequestAndTheWindowGoesOn_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reason");
    QTest::newRow("not hexadecimal") << QByteArray("send c:zz\n") << QByteArray("hexadecimal");
    // The limit counts decoded bytes: 31 bytes travel as 62 hexadecimal digits and are one too
    // many.
    QTest::newRow("a command too long") << "send c:" + QByteArray(31, 'A').toHex() + '\n' << QByteArray("longer than 30");
    // A relative name would depend on the working folder of whoever opens it, and the window's
    // need not be the caller's.
    QTest::newRow("a relative script") << "send f:" + QByteArray("KAVEL1.IMG").toHex() + '\n'
                                       << QByteArray("absolute");
    QTest::newRow("nothing to send") << QByteArray("send\n") << QByteArray("nothing");
    // The request is 7 + 20000 + 1 = 20008 bytes. Its digits are valid and its command would be
    // too long as well, so the expected reason shows that the size of the whole request is judged
    // first.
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
    // 3 of the 19 bytes have arrived, so the bad request comes while the window still has 16 to
    // send.
    QVERIFY(m_pty->waitForBytes(3));

    // The test speaks to the socket itself, since the request has to arrive exactly as written in
    // the row, malformed parts included.
    const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(peer >= 0);
    // Zeroed first, so that the name copied in below is followed by a zero and the full size of
    // the structure can be given to connect().
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(socketPath());
    std::copy(name.begin(), name.end(), address.sun_path);
    QCOMPARE(::connect(peer, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    // Without MSG_NOSIGNAL, a window that closed the connection early would end the test by
    // SIGPIPE; with it, the call returns an error that the comparison reports.
    QCOMPARE(::send(peer, request.constData(), size_t(request.size()), MSG_NOSIGNAL), ssize_t(request.size()));
    QByteArray answer;
    char buffer[512];
    // An answer may come in several pieces, so reading goes on up to its newline. A closed
    // connection or an error ends the loop too, and the check below then judges what has come.
    for (ssize_t n; !answer.contains('\n') && (n = ::recv(peer, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, n);
    ::close(peer);
    QVERIFY2(answer.startsWith("error ") && answer.contains(reason), answer.constData());

    QVERIFY(sending->waitForFinished(30000));
    QCOMPARE(sending->exitCode(), 0);
    QVERIFY(m_pty->waitForBytes(19));
    m_pty->waitForQuiet(100);
    QCOMPARE(m_pty->receivedBytes(), QByteArray("L1ABCDEFGHIJKLMNOP\r"));
    QVERIFY(window->state() == QProcess::Running);
    QVERIFY2(m_runs->writes(0).pacingProblem().isEmpty(), qPrintable(m_runs->writes(0).pacingProblem()));
}

void TestShell::logsAScriptAsOneRecordOfHowItEnded_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("end");
    QTest::addColumn<QString>("bytes");
    // The seven bytes are T, 1, CR, 0x01, backslash, blank and 0xFF. The log shows control and
    // high bytes as escapes and doubles the backslash, so a logged escape can't be mistaken for
    // the same characters in a script.
    QTest::newRow("to its end") << QByteArray("T1\r\x01\\ \xff") << QStringLiteral("complete, 7 bytes")
                                << QStringLiteral("T1\\r\\x01\\\\ \\xff");
    // The count takes in only what was sent: the Ctrl-Z is named as the reason for the stop but is
    // not one of the 3 bytes.
    QTest::newRow("up to its Ctrl-Z") << QByteArray("T1\r\x1a" "never\r")
                                      << QStringLiteral("stopped at the byte 26 (Ctrl-Z), 3 bytes") << QStringLiteral("T1\\r");
    // 150 bytes take three continuation lines; they read back as the one record's bytes.
    QTest::newRow("long") << QByteArray(150, 'p') << QStringLiteral("complete, 150 bytes") << QString(150, u'p');
}

void TestShell::logsAScriptAsOneRecordOfHowItEnded()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, end);
    QFETCH(QString, bytes);
    const QString script = m_runs->workPath(QStringLiteral("KAVEL1.IMG"));
    QFile file(script);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(body);
    file.close();
    const QString log = m_runs->workPath(QStringLiteral("clock.log"));
    QProcess *shell = program({"--log", log, "--send-file", script, "--send", "D1"});
    QVERIFY(shell->waitForFinished(60000));
    QCOMPARE(shell->exitCode(), 0);
    const QStringList records = logRecords(log);
    // Only the notes of the line stand between: one record for the script, one for the command.
    const QStringList traffic = records.filter(QRegularExpression(QStringLiteral("^(sent|lost|upload) ")));
    QCOMPARE(traffic, (QStringList{QStringLiteral("upload %1: %2 | %3").arg(script, end, bytes), QStringLiteral("sent D1")}));
}

void TestShell::logsAnUploadThroughTheWindowAsOneRecordInBothLogs()
{
    const QString windowLog = m_runs->workPath(QStringLiteral("window.log"));
    QProcess *window = program({"--log", windowLog});
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socketPath()), 20000);

    const QString script = m_runs->workPath(QStringLiteral("KAVEL2.IMG"));
    QFile file(script);
    QVERIFY(file.open(QIODevice::WriteOnly));
    const QByteArray body(40, 's');
    file.write(body);
    file.close();
    // Another shell's command lands in the script's middle: a record of its own in the window's
    // log, none in the uploading shell's.
    const QString shellLog = m_runs->workPath(QStringLiteral("upload.log"));
    QProcess *upload = program({"--log", shellLog, "--send-file", script}, 1);
    // The command is started only once the script is under way; otherwise it could go first and
    // prove nothing about the record of an interrupted upload.
    QVERIFY(m_pty->waitForBytes(5));
    QProcess *command = program({"--send", "X12\\r"}, 2);
    QVERIFY(command->waitForFinished(30000));
    QCOMPARE(command->exitCode(), 0);
    QVERIFY(upload->waitForFinished(30000));
    QCOMPARE(upload->exitCode(), 0);
    QVERIFY(window->state() == QProcess::Running);
    QVERIFY(m_pty->waitForBytes(body.size() + 4));

    const QString record = QStringLiteral("upload %1: complete, 40 bytes | %2").arg(script, QString::fromLatin1(body));
    const auto traffic = [](const QString &log) {
        return logRecords(log).filter(QRegularExpression(QStringLiteral("^(sent|lost|upload) ")));
    };
    // The command stands first although the script began earlier, because an upload is recorded
    // when it ends. The window is still running and may write its log a little later, hence the
    // repeated tries.
    QTRY_COMPARE_WITH_TIMEOUT(traffic(windowLog), (QStringList{QStringLiteral("sent X12\\r"), record}), 10000);
    // The uploading shell has ended, so its log is complete and one look is enough.
    QCOMPARE(traffic(shellLog), QStringList{record});
}

namespace {
QStringList traffic(const QString &log)
{
    // The entry for an unreadable file matches none of these words and is filtered out, so a log
    // that doesn't exist yet counts as empty and the retrying comparisons simply go on waiting for
    // it.
    return logRecords(log).filter(QRegularExpression(QStringLiteral("^(sent|lost|upload) ")));
}
} // namespace

// --log meant as --port: the records would reach the unit between its paced commands.
void TestShell::refusesALogOnTheLinesOwnDevice_data()
{
    QTest::addColumn<bool>("throughLink");
    QTest::newRow("the device by its name") << false;
    QTest::newRow("a link to it") << true;
}

void TestShell::refusesALogOnTheLinesOwnDevice()
{
    QFETCH(bool, throughLink);
    QString log = m_pty->slavePath();
    if (throughLink) {
        log = m_runs->workPath(QStringLiteral("ttyKAVEL"));
        // The link has a different path but leads to the same device, so comparing names alone
        // would not find the clash.
        QVERIFY(QFile::link(m_pty->slavePath(), log));
    }
    QProcess *shell = program({"--log", log, "--send", "D1", "--send", "L1AB\\r"});
    QVERIFY(shell->waitForFinished(30000));
    // Only the log is refused: the program says so on standard error, still sends both commands
    // and ends with success.
    QCOMPARE(shell->exitCode(), 0);
    QVERIFY(shell->readAllStandardError().contains("COM2's own device"));
    QVERIFY(m_pty->waitForBytes(7));
    m_pty->waitForQuiet(100);
    // Exactly the 2 + 5 = 7 bytes of the commands; a single log record on the line would show up
    // here as extra text.
    QCOMPARE(m_pty->receivedBytes(), QByteArray("D1L1AB\r"));
}

// A cron job's --log on the window's own log: the window's records are the ones there, once.
void TestShell::aShellOnTheWindowsOwnLogWritesEachRecordOnce_data()
{
    QTest::addColumn<bool>("throughLink");
    QTest::newRow("the same name") << false;
    QTest::newRow("a link to it") << true;
}

void TestShell::aShellOnTheWindowsOwnLogWritesEachRecordOnce()
{
    QFETCH(bool, throughLink);
    const QString windowLog = m_runs->workPath(QStringLiteral("kavel.log"));
    QProcess *window = program({"--log", windowLog});
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socketPath()), 20000);
    QString shellLog = windowLog;
    if (throughLink) {
        shellLog = m_runs->workPath(QStringLiteral("cron.log"));
        // Made after the window has started, so the shell gets a second name for the log that the
        // window is already using.
        QVERIFY(QFile::link(windowLog, shellLog));
    }
    const QString script = m_runs->workPath(QStringLiteral("KAVEL3.IMG"));
    QFile file(script);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("T1\r");
    file.close();
    QProcess *shell = program({"--log", shellLog, "--send", "X12\\r", "--send-file", script}, 1);
    QVERIFY(shell->waitForFinished(30000));
    QCOMPARE(shell->exitCode(), 0);
    QVERIFY(window->state() == QProcess::Running);
    QVERIFY(m_pty->waitForBytes(7));
    const QStringList once{QStringLiteral("sent X12\\r"), QStringLiteral("upload %1: complete, 3 bytes | T1\\r").arg(script)};
    // The shell has ended by now, so copies written by it would already be in the file and the
    // list would be longer than these two records.
    QTRY_COMPARE_WITH_TIMEOUT(traffic(windowLog), once, 10000);
}

// A rotation tool renames the log and asks for a reopen with SIGUSR1: the window goes on, and
// its records go into the new file, the first of them saying so.
void TestShell::aReopenSignalMovesTheLogOnAndEndsNothing()
{
    const QString log = m_runs->workPath(QStringLiteral("traffic.log"));
    QProcess *window = program({"--log", log});
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socketPath()), 20000);
    QProcess *first = program({"--send", "D1"}, 1);
    QVERIFY(first->waitForFinished(30000));
    QCOMPARE(first->exitCode(), 0);
    // The first record has to be in the file before the rename, or it could not be told which of
    // the two files it belongs to.
    QTRY_COMPARE_WITH_TIMEOUT(traffic(log), QStringList{"sent D1"}, 10000);
    QVERIFY(QFile::rename(log, log + QStringLiteral(".1")));
    // SIGUSR1 ends a process that doesn't handle it, so the check below that the window still runs
    // also shows that the signal was handled.
    QVERIFY(::kill(pid_t(window->processId()), SIGUSR1) == 0);
    // The second command waits for this note. Sent earlier, it might still be recorded in the
    // renamed file, which stays open under its new name until the log is reopened.
    QTRY_VERIFY_WITH_TIMEOUT(logRecords(log).contains(QStringLiteral("log reopened at %1 as asked").arg(log)), 20000);
    QVERIFY(window->state() == QProcess::Running);
    QProcess *second = program({"--send", "D5"}, 2);
    QVERIFY(second->waitForFinished(30000));
    QCOMPARE(second->exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(traffic(log), QStringList{"sent D5"}, 10000);
    // The renamed file keeps the first record and gains nothing from after the reopening.
    QCOMPARE(traffic(log + QStringLiteral(".1")), QStringList{"sent D1"});
}

// Runs in locale: C and C.UTF-8 as the system has them, any other (Latin-1) built into the
// test's own folder, as no machine need have it.
bool TestShell::inLocale(const QString &locale, QProcessEnvironment *environment) const
{
    // LC_ALL overrides LANG and the other LC_ variables, so whatever the test itself was started
    // with has no effect on the character set.
    environment->insert(QStringLiteral("LC_ALL"), locale);
    if (locale == u"C" || locale == u"C.UTF-8")
        return true;
    const QString locales = m_runs->workPath(QStringLiteral("locales"));
    if (QFile::exists(locales + u'/' + locale)) {
        // The C library looks for compiled locales in this folder, which is how the program finds
        // one that isn't installed.
        environment->insert(QStringLiteral("LOCPATH"), locales);
        return true;
    }
    QDir().mkpath(locales);
    QProcess localedef;
    // An output name with a slash makes localedef write a folder at that path instead of adding to
    // the system's locales, so no special rights are needed.
    localedef.start(QStringLiteral("localedef"), {QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"),
                                                  QStringLiteral("ISO-8859-1"), locales + u'/' + locale});
    // Success is judged by the folder, not by the exit code, because localedef can report mere
    // warnings with a code other than 0 and still write its output.
    if (!localedef.waitForFinished(60000) || !QFile::exists(locales + u'/' + locale)) {
        qWarning("localedef: %s", localedef.readAllStandardError().constData());
        return false;
    }
    environment->insert(QStringLiteral("LOCPATH"), locales);
    return true;
}

// The text of --send as the user's terminal wrote it, in the locale's character set, reaches
// the unit in its own (Latin-1); a character it has no code for is refused, not sent as '?'.
void TestShell::sendsTextInTheUsersCharacterSet_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("text"); // as printf(1) writes it
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<QString>("said");
    const QByteArray zurich("L1Z\xfcrich\r");
    // Two rounds of escapes: printf makes the byte 0xFC from \374 and one backslash from two, and
    // the program then reads the remaining \r as a CR.
    QTest::newRow("Latin-1 locale, its byte for the letter") << "de_DE.ISO-8859-1" << "L1Z\\374rich\\\\r" << 0 << zurich << QString();
    // The octal 303 274 are the bytes C3 BC, the UTF-8 form of the same letter, which must reach
    // the unit as the single byte FC.
    QTest::newRow("UTF-8 locale, its two bytes for the letter") << "C.UTF-8" << "L1Z\\303\\274rich\\\\r" << 0 << zurich << QString();
    // The bytes E2 82 AC are the euro sign, U+20AC, which lies beyond Latin-1. The whole text is
    // refused with exit code 2, so not even the L1 before it is sent.
    QTest::newRow("UTF-8 locale, a sign the unit has no code for")
        << "C.UTF-8" << "L1\\342\\202\\254" << 2 << QByteArray()
        << QString::fromUtf8("'\u20ac' has no code on the unit, which shows Latin-1");
}

void TestShell::sendsTextInTheUsersCharacterSet()
{
    QFETCH(QString, locale);
    QFETCH(QString, text);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, received);
    QFETCH(QString, said);
    ProgramRuns::Launch launch;
    launch.environment = m_runs->environment(0);
    QVERIFY(inLocale(locale, &launch.environment));
    // The bytes themselves, as a terminal hands them over: a shell makes them from escapes.
    launch.program = QStringLiteral("/bin/sh");
    // The program's path arrives as $0 and the text as $1. With exec the program takes the shell's
    // place, so the exit code and the standard error read below are its own.
    launch.arguments = QStringList{QStringLiteral("-c"), QStringLiteral("exec \"$0\" --send \"$(printf \"$1\")\""),
                                   ProgramRuns::executable(), text};
    QProcess *shell = m_runs->start(launch);
    QVERIFY(shell->waitForFinished(30000));
    const QString errors = QString::fromUtf8(shell->readAllStandardError());
    QCOMPARE(shell->exitCode(), exitCode);
    QVERIFY2(errors.contains(said), qPrintable(errors));
    // The refused row expects nothing, so there is no count to wait for and the quiet time alone
    // has to show that the line stays empty.
    if (!received.isEmpty())
        QVERIFY(m_pty->waitForBytes(received.size()));
    m_pty->waitForQuiet(100);
    QCOMPARE(m_pty->receivedBytes(), received);
}

// A script and a log whose names are no UTF-8 (made in a Latin-1 locale) are the very files
// named, in any locale: names are bytes.
void TestShell::takesFileNamesAsTheirBytes_data()
{
    QTest::addColumn<QString>("locale");
    QTest::newRow("a UTF-8 locale") << "C.UTF-8";
    QTest::newRow("the C locale") << "C";
    QTest::newRow("a Latin-1 locale") << "de_DE.ISO-8859-1";
}

void TestShell::takesFileNamesAsTheirBytes()
{
    QFETCH(QString, locale);
    const QByteArray folder = QFile::encodeName(m_runs->workPath(QStringLiteral("names")));
    QVERIFY(QDir().mkpath(QFile::decodeName(folder)));
    // The single byte 0xE9 before a dot is no valid UTF-8. The path is kept as bytes and opened
    // with the system's own call, because a trip through QString could replace that byte.
    const QByteArray script = folder + "/SETUP_\xe9.IMG";
    const QByteArray log = folder + "/traffic_\xe9.log";
    {
        const int fd = ::open(script.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, "T1\r", 3), ssize_t(3));
        ::close(fd);
    }
    ProgramRuns::Launch launch;
    launch.environment = m_runs->environment(0);
    QVERIFY(inLocale(locale, &launch.environment));
    launch.program = QStringLiteral("/bin/sh");
    // The names' bytes reach the program as a shell in that locale hands them over.
    launch.arguments = QStringList{QStringLiteral("-c"),
                                   QStringLiteral("exec \"$0\" --log \"$(printf \"$1\")\" --send-file \"$(printf \"$2\")\""),
                                   ProgramRuns::executable(), QFile::decodeName(folder) + QStringLiteral("/traffic_\\351.log"),
                                   QFile::decodeName(folder) + QStringLiteral("/SETUP_\\351.IMG")};
    QProcess *shell = m_runs->start(launch);
    QVERIFY(shell->waitForFinished(30000));
    QCOMPARE(shell->exitCode(), 0);
    QVERIFY(m_pty->waitForBytes(3));
    m_pty->waitForQuiet(100);
    QCOMPARE(m_pty->receivedBytes(), QByteArray("T1\r"));
    // The log is the file of that very name, its record naming the script by its bytes,
    QFile file;
    const int fd = ::open(log.constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY2(fd >= 0, "no log of that name");
    // Opened by its descriptor, which avoids giving Qt the name; AutoCloseHandle passes the
    // descriptor on to the QFile, which closes it.
    QVERIFY(file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
    const QByteArray records = file.readAll();
    // In the record the odd byte stands as the four characters \xe9, so the log stays readable in
    // any character set and still tells exactly which file was sent.
    QVERIFY2(records.contains("upload " + folder + "/SETUP_\\xe9.IMG: complete, 3 bytes"), records.constData());
    // and no file of a mangled name beside it.
    QVERIFY(::access((folder + "/traffic_\xef\xbf\xbd.log").constData(), F_OK) != 0);
}

// Runs the tests with a QCoreApplication, so the test itself needs no display.
QTEST_GUILESS_MAIN(TestShell)
#include "tst_shell.moc"
