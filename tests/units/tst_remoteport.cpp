// SPDX-License-Identifier: GPL-3.0-or-later
#include "CommDriver.h"
#include "Reconnect.h"
#include "RelayStatus.h"
#include "RemotePort.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <climits>

using RelayStatus::Status;

// Checks how a serial line at another site is reached through ssh: the argument list that starts
// the connection, the status lines a relay sends back, the sorting of a failure into a result, a
// notice and longer words, and the wait before the next try. Most tests come in pairs, where a
// _data method fills a table and the method it is named after runs once per row, fetching its
// columns by name. Quoting is judged by letting a real shell split the text, not by comparing
// quoted strings. No network or ssh is used: failures are fed in as exit codes and output lines,
// or produced by a local shell. Status is made a metatype so that it can be a column of such a
// table.
Q_DECLARE_METATYPE(Status)

namespace {
// What /bin/sh makes of a command line: each word it would hand a program, one per line.
QStringList wordsOf(const QString &commandLine)
{
    QProcess shell;
    // The command line is pasted in unquoted, so the shell does all the splitting and unquoting.
    // printf repeats its format for each argument left over, which puts each resulting word on a
    // line of its own. A word that itself holds a line end would therefore look like two.
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("printf '%s\\n' ") + commandLine});
    // False on a timeout and also when the shell cannot start. The list returned then matches no
    // expected words, so the caller's comparison fails with a readable reason.
    if (!shell.waitForFinished(30000))
        return {QStringLiteral("(the shell did not end)")};
    QString out = QString::fromUtf8(shell.readAllStandardOutput());
    // printf ends the last word with a line end too. Left in place, it would make the split yield
    // one empty word too many: "a\nb\n" would give three words, not two.
    out.chop(1);
    return out.split(u'\n');
}
} // namespace

// Keeps no fields, so no test depends on what another left behind or on the order of the slots.
class TestRemotePort : public QObject
{
    Q_OBJECT

private slots:
    void quotesAWordForTheShell_data();
    void quotesAWordForTheShell();
    void buildsTheSshCommand();
    void passesEveryArgumentThroughTheUsersSshCommand();
    void relayStatusLinesRoundTrip_data();
    void relayStatusLinesRoundTrip();
    void classifiesAFailure_data();
    void classifiesAFailure();
    void blamesAnSshCommandThatNoShellCanRun_data();
    void blamesAnSshCommandThatNoShellCanRun();
    void waitsLongerAfterEachFailure_data();
    void waitsLongerAfterEachFailure();
};

void TestRemotePort::quotesAWordForTheShell_data()
{
    QTest::addColumn<QString>("word");
    QTest::newRow("plain") << "/dev/ttyUSB0";
    QTest::newRow("blanks") << "/dev/my port  two";
    QTest::newRow("single quotes") << "it's 'quoted'";
    // The last two characters are a backslash and an n, not a line end. printf leaves them alone,
    // because it expands escapes in its format but not in what %s prints.
    QTest::newRow("double quotes and a backslash") << "say \"hi\" \\n";
    // Each of these characters means something to a shell. If one got through unquoted, the word
    // would come back cut, expanded or missing.
    QTest::newRow("command substitution") << ";$(touch x)`touch y`|&<>*?~#!";
    QTest::newRow("variables") << "$HOME ${PATH}";
    QTest::newRow("empty") << "";
}

void TestRemotePort::quotesAWordForTheShell()
{
    QFETCH(QString, word);
    // Comparing with a list of one word catches both kinds of damage: a changed character and a
    // split. "/dev/my port  two" must come back as one word with both of its inner blanks.
    QCOMPARE(wordsOf(RemotePort::shellWord(word)), QStringList{word});
}

void TestRemotePort::buildsTheSshCommand()
{
    const LineAddress address = LineAddress::site("pi", "site", 2222, "/dev/odd 'name'");
    // The empty last argument means that the user has set no ssh command, so the list starts with
    // ssh itself and no local shell takes part. The program path holds a blank to show that it is
    // quoted as well as the device.
    const QStringList argv = RemotePort::command(address, QStringLiteral("/opt/k w/kavelwin"), {});
    QCOMPARE(argv.front(), QStringLiteral("ssh"));
    QVERIFY(argv.contains(QStringLiteral("BatchMode=yes")));
    // Taking two items from the option's place proves that the value follows its option directly.
    // A missing option gives index -1, and the slice then cannot match.
    QCOMPARE(argv.mid(argv.indexOf(QStringLiteral("-p")), 2), (QStringList{"-p", "2222"}));
    QCOMPARE(argv.mid(argv.indexOf(QStringLiteral("-l")), 2), (QStringList{"-l", "pi"}));
    // The host after "--", so nothing after it reads as an option; the site's shell gets one line
    // of words that it splits back into exactly the program, the options and the device; the
    // relay is told its input is framed.
    const qsizetype end = argv.indexOf(QStringLiteral("--"));
    QCOMPARE(argv.size(), end + 3);
    QCOMPARE(argv[end + 1], QStringLiteral("site"));
    QCOMPARE(wordsOf(argv[end + 2]), (QStringList{"/opt/k w/kavelwin", "--relay", "/dev/odd 'name'", "--framed"}));

    // An empty user and port 0 mean "not given". Both options must then be left out, so that ssh
    // falls back on its own configuration instead of being handed an empty or zero value.
    const QStringList plain = RemotePort::command(LineAddress::site({}, "site", 0, "/dev/x"), "kavelwin", {});
    QVERIFY(!plain.contains(QStringLiteral("-p")));
    QVERIFY(!plain.contains(QStringLiteral("-l")));
}

void TestRemotePort::passesEveryArgumentThroughTheUsersSshCommand()
{
    // The device holds a blank, a semicolon and a substitution. It is quoted for the site's shell,
    // and the local shell that runs the user's command must hand that quoting on untouched.
    const LineAddress address = LineAddress::site({}, "site", 0, "/dev/a b;$(c)");
    // Built without a user command, this list gives the expected arguments. Its first item is the
    // word ssh, which is dropped before the comparison below.
    const QStringList direct = RemotePort::command(address, QStringLiteral("kavelwin"), {});
    // This printf takes the place of ssh and prints each argument it gets on a line of its own, so
    // its output shows what a real client would have been passed.
    const QStringList argv = RemotePort::command(address, QStringLiteral("kavelwin"), QStringLiteral("printf '%s\\n'"));
    QCOMPARE(argv.mid(0, 2), (QStringList{"/bin/sh", "-c"}));
    QProcess run;
    run.start(argv.front(), argv.mid(1));
    QVERIFY(run.waitForFinished(30000));
    QString out = QString::fromUtf8(run.readAllStandardOutput());
    out.chop(1);
    // What the user's command gets is what ssh itself would have got, word for word.
    QCOMPARE(out.split(u'\n'), direct.mid(1));
}

void TestRemotePort::relayStatusLinesRoundTrip_data()
{
    QTest::addColumn<Status>("status");
    QTest::addColumn<QString>("words");
    QTest::newRow("ready") << Status::Ready << "";
    QTest::newRow("not found") << Status::NotFound << "/dev/ttyUSB9: no such device";
    // The line end becomes a blank, so these words are expected back as "gone reboot".
    QTest::newRow("a line end in the words stays on one line") << Status::Lost << "gone\nreboot";
    QTest::newRow("in use") << Status::InUse << "held by 1234";
    QTest::newRow("permission") << Status::PermissionDenied << "x";
    QTest::newRow("unusable") << Status::Unusable << "not a tty";
    QTest::newRow("written") << Status::Written << "1234";
    QTest::newRow("taken over") << Status::TakenOver << "/dev/ttyUSB0: a later connection took it";
    QTest::newRow("silent") << Status::Silent << "/dev/ttyUSB0: the panel said nothing";
}

void TestRemotePort::relayStatusLinesRoundTrip()
{
    QFETCH(Status, status);
    QFETCH(QString, words);
    const QByteArray line = RelayStatus::line(status, words);
    // A reader that takes the stream line by line must see one message per status. A second line
    // end inside the words would split it in two.
    QCOMPARE(line.count('\n'), 1);
    QVERIFY(line.endsWith('\n'));
    const std::optional<RelayStatus::Line> parsed = RelayStatus::parseLine(line);
    // Must come before the lines below, which dereference the optional. A failed QVERIFY returns
    // from the test, so they are not reached without a value.
    QVERIFY(parsed);
    QCOMPARE(parsed->status, status);
    QCOMPARE(parsed->words, QString(words).replace(u'\n', u' '));
    // Only a written line carries a count, and only a count of digits.
    const std::optional<qint64> count = RelayStatus::writtenCount(*parsed);
    // Holds in both directions: the written row must yield 1234, while "held by 1234" in the
    // in-use row must yield nothing, because its status is another one.
    QCOMPARE(count.has_value(), status == Status::Written);
    if (count)
        QCOMPARE(*count, words.toLongLong());
    // These last four checks do not depend on the row. A count with a unit after it or a sign
    // before it is refused whole, not read as far as its digits go.
    QVERIFY(!RelayStatus::writtenCount({Status::Written, QStringLiteral("12 bytes")}));
    QVERIFY(!RelayStatus::writtenCount({Status::Written, QStringLiteral("-1")}));
    // The right prefix is not enough when the status word is unknown. The line after it has no
    // prefix at all: ssh's own complaints must not pass for a report of the relay.
    QVERIFY(!RelayStatus::parseLine("kavelwin-relay bogus: x"));
    QVERIFY(!RelayStatus::parseLine("ssh: connect to host site port 22: Connection refused"));
}

// Each row gives the exit code, the lines heard and whether the line had been opened, then the
// expected outcome. The notice is compared in full, but inWords is only a fragment that the longer
// text must contain.
void TestRemotePort::classifiesAFailure_data()
{
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("said");
    QTest::addColumn<bool>("opened");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<QString>("inWords");
    QTest::newRow("the device is not at the site")
        << 1 << QStringList{"kavelwin-relay not-found: /dev/ttyUSB9: no such device"} << false
        << CommResult::NotFound << "not found" << "/dev/ttyUSB9";
    // The line heard says nothing of dialout, so the group's name has to come from the advice that
    // failure() adds itself.
    QTest::newRow("permission at the site") << 1 << QStringList{"kavelwin-relay permission-denied: /dev/ttyS0"}
                                            << false << CommResult::PermissionDenied << "permission denied"
                                            << "dialout";
    QTest::newRow("in use at the site") << 1 << QStringList{"kavelwin-relay in-use: /dev/ttyS0"} << false
                                        << CommResult::InUse << "in use" << "site";
    // The ready line is no failure and must be passed over; the lost line after it gives both the
    // notice and the words.
    QTest::newRow("unplugged at the site while open")
        << 1 << QStringList{"kavelwin-relay ready", "kavelwin-relay lost: /dev/ttyUSB0 hung up"} << true
        << CommResult::Hardware << "unplugged at the site" << "hung up";
    QTest::newRow("not a line at the site") << 1 << QStringList{"kavelwin-relay unusable: not a tty"} << false
                                            << CommResult::Hardware << "cannot be used" << "not a tty";
    // Neither ready nor written lines explain the end. With no reason among them, the opened flag
    // decides, and the result is a lost connection.
    QTest::newRow("counts of bytes written are no reason")
        << 255 << QStringList{"kavelwin-relay ready", "kavelwin-relay written: 12", "kavelwin-relay written: 40"} << true
        << CommResult::Hardware << "connection lost" << "ended";
    // The same result as a line in use, but with a notice of its own, since here the line had been
    // ours before.
    QTest::newRow("a later connection of ours took the line")
        << 1 << QStringList{"kavelwin-relay ready", "kavelwin-relay taken-over: /dev/ttyUSB0: a later connection"} << true
        << CommResult::InUse << "taken over" << "a later connection";
    QTest::newRow("the relay heard nothing of us")
        << 1 << QStringList{"kavelwin-relay ready", "kavelwin-relay silent: /dev/ttyUSB0: the panel said nothing"} << true
        << CommResult::Hardware << "connection lost" << "said nothing";
    // Such a program stops at the --framed option that command() passes. Its complaint about that
    // option is what sets this case apart from other early exits.
    QTest::newRow("a kavelwin at the site older than the framing")
        << 2 << QStringList{"kavelwin: Unknown option 'framed'.", "Try 'kavelwin --help' for more information."}
        << false << CommResult::Unsupported << "older kavelwin at the site" << "install the same version there";
    QTest::newRow("the connection ended while open")
        << 255 << QStringList{"kavelwin-relay ready", "Connection to site closed by remote host."} << true
        << CommResult::Hardware << "connection lost" << "closed by remote host";
    // By shell convention, 127 means the command was not found and 126 that it was found but could
    // not be run. Both lead to the same notice when they come from the site.
    QTest::newRow("no program at the site") << 127 << QStringList{"sh: 1: kavelwin: not found"} << false
                                            << CommResult::NotFound << "no kavelwin at the site"
                                            << "--remote-program";
    // Nothing was said here, so the exit code alone must be enough.
    QTest::newRow("a program the site cannot run") << 126 << QStringList{} << false << CommResult::NotFound
                                                   << "no kavelwin at the site" << "install";
    QTest::newRow("the site's bash found no program")
        << 127 << QStringList{"bash: line 1: kavelwin: command not found"} << false << CommResult::NotFound
        << "no kavelwin at the site" << "install the kavelwin package there";
    // The user's own ssh command, as /bin/sh here complains of it: dash, then bash.
    QTest::newRow("an ssh command not installed here (dash)")
        << 127 << QStringList{"KAVEL_SSH_COMMAND: 1: shh: not found"} << false << CommResult::NotFound
        << "ssh command cannot be run" << "cannot be run here (shh: not found)";
    QTest::newRow("an ssh command not installed here (bash)")
        << 127 << QStringList{"KAVEL_SSH_COMMAND: line 1: shh: command not found"} << false << CommResult::NotFound
        << "ssh command cannot be run" << "cannot be run here (shh: command not found)";
    QTest::newRow("an ssh command that is no executable file")
        << 126 << QStringList{"KAVEL_SSH_COMMAND: 1: /home/op/ssh: Permission denied"} << false
        << CommResult::NotFound << "ssh command cannot be run" << "unset it to use ssh";
    // Only a line that begins with the name counts as local. This one begins with "ssh:", so code
    // 127 keeps its usual meaning of no program at the site.
    QTest::newRow("the marker's name in ssh's own words is ssh's")
        << 127 << QStringList{"ssh: KAVEL_SSH_COMMAND: 1: odd"} << false << CommResult::NotFound
        << "no kavelwin at the site" << "install";
    // ssh ends with 255 for any error of its own, so in this row and the next three the code
    // cannot tell the cause. The text of the line has to.
    QTest::newRow("host unknown")
        << 255 << QStringList{"ssh: Could not resolve hostname site: Name or service not known"} << false
        << CommResult::NotFound << "host unknown" << "~/.ssh/config";
    QTest::newRow("host key not trusted") << 255 << QStringList{"Host key verification failed."} << false
                                          << CommResult::PermissionDenied << "host key not trusted" << "ssh site";
    QTest::newRow("key refused") << 255 << QStringList{"pi@site: Permission denied (publickey)."} << false
                                 << CommResult::PermissionDenied << "key refused" << "ssh-copy-id";
    QTest::newRow("unreachable")
        << 255 << QStringList{"ssh: connect to host site port 22: Connection refused"} << false
        << CommResult::NotFound << "unreachable" << "Connection refused";
    // A process cannot exit with -1, so the value is free to mark a connection that gave no exit
    // code before the time ran out.
    QTest::newRow("no answer in time") << -1 << QStringList{} << false << CommResult::Hardware << "no answer"
                                       << "20 s";
    // The fallback for a code and a text that fit no other case: the line heard is passed on, so
    // the user still sees the cause.
    QTest::newRow("anything else") << 3 << QStringList{"something odd"} << false << CommResult::Hardware
                                   << "cannot connect" << "something odd";
}

void TestRemotePort::classifiesAFailure()
{
    QFETCH(int, exitCode);
    QFETCH(QStringList, said);
    QFETCH(bool, opened);
    QFETCH(int, result);
    QFETCH(QString, notice);
    QFETCH(QString, inWords);
    const RemotePort::Failure failure =
        RemotePort::failure(LineAddress::site("pi", "site", 0, "/dev/ttyUSB0"), QStringLiteral("kavelwin"), exitCode, said, opened);
    QCOMPARE(failure.result, result);
    QCOMPARE(failure.notice, notice);
    QVERIFY2(failure.words.contains(inWords), qPrintable(failure.words));
}

// The user's command as it is run, under each shell that may be /bin/sh: what the shell says
// when it cannot run it is told apart from the site's words.
void TestRemotePort::blamesAnSshCommandThatNoShellCanRun_data()
{
    QTest::addColumn<QString>("shell");
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("exitCode");
    for (const char *shell : {"dash", "bash", "busybox"}) {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(shell));
        // A shell that is not installed adds no rows, so what is tested here depends on the
        // machine.
        if (path.isEmpty())
            continue;
        // The arguments after the client's name show that options in the user's command do not
        // disturb the recognition.
        QTest::addRow("%s: a client not installed", shell) << path << "kavel-no-such-ssh -F x" << 127;
        // The file's path is not known until the test has made its temporary folder, so a
        // placeholder stands here and is replaced there.
        QTest::addRow("%s: a file that is no program", shell) << path << "{plain}" << 126;
    }
}

void TestRemotePort::blamesAnSshCommandThatNoShellCanRun()
{
    QFETCH(QString, shell);
    QFETCH(QString, command);
    QFETCH(int, exitCode);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile plain(dir.filePath(QStringLiteral("plain-ssh")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    // No execute bit for anyone: not even root may run it.
    QVERIFY(plain.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    command.replace(QStringLiteral("{plain}"), plain.fileName());
    const LineAddress address = LineAddress::site({}, "site", 0, "/dev/ttyUSB0");
    QStringList argv = RemotePort::command(address, QStringLiteral("kavelwin"), command);
    QCOMPARE(argv.front(), QStringLiteral("/bin/sh"));
    // Only the shell is exchanged. The -c and the script after it stay as command() built them, so
    // the text that would really be run is what gets tested.
    argv.front() = shell;
    // busybox is one program holding many tools and needs the tool's name first, which gives
    // busybox, sh, -c and then the script.
    if (shell.endsWith(QStringLiteral("busybox")))
        argv.insert(1, QStringLiteral("sh"));
    QProcess run;
    run.start(argv.front(), argv.mid(1));
    QVERIFY(run.waitForFinished(30000));
    // Confirms that the shell failed in the way the row expects before its words are used as input
    // for failure().
    QCOMPARE(run.exitCode(), exitCode);
    const QStringList said = QString::fromLocal8Bit(run.readAllStandardError()).split(u'\n', Qt::SkipEmptyParts);
    // The command is not among the arguments of failure(), yet its text has to quote it, so the
    // variable is set around that call.
    qputenv("KAVEL_SSH_COMMAND", command.toLocal8Bit());
    const RemotePort::Failure failure = RemotePort::failure(address, QStringLiteral("kavelwin"), exitCode, said, false);
    // Cleared before the checks, because a failed check leaves the method at once and would let
    // the variable leak into later tests.
    qunsetenv("KAVEL_SSH_COMMAND");
    QCOMPARE(failure.notice, QStringLiteral("ssh command cannot be run"));
    QVERIFY2(failure.words.contains(QStringLiteral("(KAVEL_SSH_COMMAND=%1) cannot be run here").arg(command)),
             qPrintable(failure.words));
    // What the shell said, without its name for the command and its line number.
    QVERIFY2(failure.words.contains(QFileInfo(command.section(u' ', 0, 0)).fileName()), qPrintable(failure.words));
    // The colon matters: the text quotes the variable with an equals sign, as checked above, while
    // a colon would be the shell's own prefix left in.
    QVERIFY2(!failure.words.contains(QStringLiteral("KAVEL_SSH_COMMAND: ")), qPrintable(failure.words));
}

void TestRemotePort::waitsLongerAfterEachFailure_data()
{
    QTest::addColumn<int>("failedTries");
    QTest::addColumn<int>("waitMs");
    // No failure and one failure both wait a second. From there each failure doubles the wait:
    // 2000, 4000, 8000, then 16000 at five.
    QTest::newRow("none yet") << 0 << 1000;
    QTest::newRow("one") << 1 << 1000;
    QTest::newRow("two") << 2 << 2000;
    QTest::newRow("three") << 3 << 4000;
    QTest::newRow("four") << 4 << 8000;
    QTest::newRow("five") << 5 << 16000;
    // Doubling again would give 32000, so the limit of 30000 takes effect here for the first time.
    QTest::newRow("six: the longest") << 6 << 30000;
    QTest::newRow("seven") << 7 << 30000;
    // Doubling this often would overflow any integer type, so the limit must hold without the full
    // power ever being computed.
    QTest::newRow("a week of them") << 20000 << 30000;
    QTest::newRow("as many as an int holds") << INT_MAX << 30000;
}

void TestRemotePort::waitsLongerAfterEachFailure()
{
    QFETCH(int, failedTries);
    QFETCH(int, waitMs);
    // The count is in the unit of the duration that wait() returns, which has to be milliseconds
    // for these rows to match.
    QCOMPARE(Reconnect::wait(failedTries).count(), waitMs);
}

// Runs without a window system, so no display is needed.
QTEST_GUILESS_MAIN(TestRemotePort)
#include "tst_remoteport.moc"
