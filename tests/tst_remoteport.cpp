// SPDX-License-Identifier: GPL-3.0-or-later
#include "CommDriver.h"
#include "RemotePort.h"

#include <QProcess>
#include <QTest>

#include <climits>

using RemotePort::Address;
using RemotePort::Status;

// QTest keeps its table columns in QVariants, so the types used as columns are declared to Qt's
// type system.
Q_DECLARE_METATYPE(Address)
Q_DECLARE_METATYPE(Status)

namespace {
// What /bin/sh makes of a command line: each word it would hand a program, one per line.
QStringList wordsOf(const QString &commandLine)
{
    QProcess shell;
    // The command line is joined on unquoted, so that the shell does the splitting under test.
    // printf repeats its format for each argument, which puts each word on a line; a word holding
    // a line end would therefore count as two.
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("printf '%s\\n' ") + commandLine});
    if (!shell.waitForFinished(30000))
        return {QStringLiteral("(the shell did not end)")};
    QString out = QString::fromUtf8(shell.readAllStandardOutput());
    // Drops the line end after the last word, which would otherwise add an empty word to the list.
    out.chop(1);
    return out.split(u'\n');
}
} // namespace

// Follows a remote port from its address to its failures: the text is parsed, written back and
// shown, turned into an ssh command line, and then the relay's status lines, the reasons for a
// failure and the wait before another try are checked. No test connects to a host; where words
// must pass a shell, the local /bin/sh does the splitting.
class TestRemotePort : public QObject
{
    Q_OBJECT

private slots:
    void parsesAnAddress_data();
    void parsesAnAddress();
    void refusesWhatCouldReachSshOrAShell_data();
    void refusesWhatCouldReachSshOrAShell();
    void writesAndShowsTheAddress_data();
    void writesAndShowsTheAddress();
    void quotesAWordForTheShell_data();
    void quotesAWordForTheShell();
    void buildsTheSshCommand();
    void passesEveryArgumentThroughTheUsersSshCommand();
    void relayStatusLinesRoundTrip_data();
    void relayStatusLinesRoundTrip();
    void classifiesAFailure_data();
    void classifiesAFailure();
    void waitsLongerAfterEachFailure_data();
    void waitsLongerAfterEachFailure();
};

void TestRemotePort::parsesAnAddress_data()
{
    // The column names must match the variable names in the test's QFETCH lines, which look them
    // up by name.
    QTest::addColumn<QString>("text");
    QTest::addColumn<Address>("address");
    // An address without a user has an empty one, and without a port has 0. As 0 is refused when
    // written out, it cannot be confused with a port somebody gave.
    QTest::newRow("host and device") << "ssh://site/dev/ttyUSB0" << Address{{}, "site", 0, "/dev/ttyUSB0"};
    QTest::newRow("user, port") << "ssh://pi@site.example:2222/dev/ttyS0"
                                << Address{"pi", "site.example", 2222, "/dev/ttyS0"};
    // ssh itself takes host names in lower case: so do the line's comparisons.
    QTest::newRow("scheme and host in capitals") << "SSH://Site/dev/x" << Address{{}, "site", 0, "/dev/x"};
    // The brackets belong to the written form and are not kept in the host. They part the colons
    // of the address from the one before the port.
    QTest::newRow("IPv6 in brackets") << "ssh://[::1]:22/dev/ttyUSB0" << Address{{}, "::1", 22, "/dev/ttyUSB0"};
    QTest::newRow("IPv4") << "ssh://u_1@10.0.0.7/dev/x" << Address{"u_1", "10.0.0.7", 0, "/dev/x"};
    // The device is taken from the first slash after the host to the end, exactly as written.
    // Shell characters are allowed here because they are quoted later, when the command is built.
    QTest::newRow("device with blanks and shell characters")
        << "ssh://site/dev/my port;$(x)'y'" << Address{{}, "site", 0, "/dev/my port;$(x)'y'"};
}

void TestRemotePort::parsesAnAddress()
{
    QFETCH(QString, text);
    QFETCH(Address, address);
    QVERIFY(RemotePort::isRemote(text));
    QString error;
    const std::optional<Address> parsed = RemotePort::parse(text, &error);
    // Prints the parser's own words if a good address is refused, and stops before the empty
    // result is read below.
    QVERIFY2(parsed, qPrintable(error));
    QCOMPARE(parsed->user, address.user);
    QCOMPARE(parsed->host, address.host);
    QCOMPARE(parsed->port, address.port);
    QCOMPARE(parsed->device, address.device);
}

void TestRemotePort::refusesWhatCouldReachSshOrAShell_data()
{
    QTest::addColumn<QString>("text");
    // ssh takes a word that begins with a dash as an option, so neither the host nor the user may
    // begin with one.
    QTest::newRow("host like an option") << "ssh://-oProxyCommand=touch/dev/x";
    QTest::newRow("user like an option") << "ssh://-lroot@site/dev/x";
    QTest::newRow("shell characters in the user") << "ssh://a;b@site/dev/x";
    QTest::newRow("blank in the host") << "ssh://si te/dev/x";
    // The device also ends up in messages and in status lines, which are one line each; control
    // characters such as a line end or an escape are refused in it.
    QTest::newRow("line end in the device") << "ssh://site/dev/x\nreboot";
    QTest::newRow("escape in the device") << "ssh://site/dev/\x1b[2Jx";
    QTest::newRow("no device") << "ssh://site";
    QTest::newRow("only a slash") << "ssh://site/";
    QTest::newRow("no host") << "ssh:///dev/x";
    QTest::newRow("empty user") << "ssh://@site/dev/x";
    // Ports run from 1 to 65535, so this row and the next stand just outside each end.
    QTest::newRow("port 0") << "ssh://site:0/dev/x";
    QTest::newRow("port too big") << "ssh://site:65536/dev/x";
    QTest::newRow("port with letters") << "ssh://site:22a/dev/x";
    QTest::newRow("port missing") << "ssh://site:/dev/x";
    // Number parsers commonly accept a sign, so a port that is in range once converted must still
    // be refused for how it is written.
    QTest::newRow("signed port") << "ssh://site:+22/dev/x";
    // Without brackets it cannot be told whether the last colon begins a port or is part of the
    // address.
    QTest::newRow("IPv6 without brackets") << "ssh://fe80::1/dev/x";
    QTest::newRow("a name in brackets") << "ssh://[site]/dev/x";
    QTest::newRow("unclosed bracket") << "ssh://[::1/dev/x";
    // A local path is not a remote address at all: parse refuses it with an error, like the
    // malformed ones.
    QTest::newRow("a local device") << "/dev/ttyUSB0";
}

void TestRemotePort::refusesWhatCouldReachSshOrAShell()
{
    QFETCH(QString, text);
    QString error;
    QVERIFY(!RemotePort::parse(text, &error));
    // The reason must be filled in for each refusal, not just the empty result returned.
    QVERIFY(!error.isEmpty());
}

void TestRemotePort::writesAndShowsTheAddress_data()
{
    // The canonical text keeps user and port, so it can be parsed again; the display form is for
    // reading and drops both. IPv6 brackets stay in both forms.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("canonical");
    QTest::addColumn<QString>("display");
    QTest::newRow("plain") << "ssh://site/dev/ttyUSB0" << "ssh://site/dev/ttyUSB0" << "site:/dev/ttyUSB0";
    QTest::newRow("scheme in capitals, user and port")
        << "SSH://pi@site:2222/dev/ttyS0" << "ssh://pi@site:2222/dev/ttyS0" << "site:/dev/ttyS0";
    QTest::newRow("IPv6") << "ssh://[fe80::1]:22/dev/x" << "ssh://[fe80::1]:22/dev/x" << "[fe80::1]:/dev/x";
    // The host is put in lower case but the device is not, as file names at the site may differ by
    // case alone.
    QTest::newRow("host in capitals, device as written")
        << "ssh://Hill-TX/dev/ttyUSB0" << "ssh://hill-tx/dev/ttyUSB0" << "hill-tx:/dev/ttyUSB0";
}

void TestRemotePort::writesAndShowsTheAddress()
{
    QFETCH(QString, text);
    QFETCH(QString, canonical);
    QFETCH(QString, display);
    // The error pointer may be left out.
    const std::optional<Address> address = RemotePort::parse(text);
    QVERIFY(address);
    QCOMPARE(RemotePort::text(*address), canonical);
    QCOMPARE(RemotePort::parse(canonical)->host, address->host);
    QCOMPARE(RemotePort::display(*address), display);
    // The display function takes either a parsed address or the text itself, and must give the
    // same for both.
    QCOMPARE(RemotePort::display(text), display);
    // Anything else is shown as it is.
    QCOMPARE(RemotePort::display(QStringLiteral("/dev/ttyUSB0")), QStringLiteral("/dev/ttyUSB0"));
    QCOMPARE(RemotePort::display(QStringLiteral("ssh://-x/dev/y")), QStringLiteral("ssh://-x/dev/y"));
}

void TestRemotePort::quotesAWordForTheShell_data()
{
    QTest::addColumn<QString>("word");
    QTest::newRow("plain") << "/dev/ttyUSB0";
    // The two blanks together matter: unquoted, the shell would split there and the number of
    // blanks would be lost.
    QTest::newRow("blanks") << "/dev/my port  two";
    // Within single quotes the shell has no way to write a single quote, so a word that holds one
    // is the hard case for quoting.
    QTest::newRow("single quotes") << "it's 'quoted'";
    // The word ends in a backslash and the letter n, two characters that must not arrive as a line
    // end.
    QTest::newRow("double quotes and a backslash") << "say \"hi\" \\n";
    QTest::newRow("command substitution") << ";$(touch x)`touch y`|&<>*?~#!";
    QTest::newRow("variables") << "$HOME ${PATH}";
    QTest::newRow("empty") << "";
}

void TestRemotePort::quotesAWordForTheShell()
{
    QFETCH(QString, word);
    // Compared with a list of one, so a word that the shell splits fails even if no character is
    // missing.
    QCOMPARE(wordsOf(RemotePort::shellWord(word)), QStringList{word});
}

void TestRemotePort::buildsTheSshCommand()
{
    const Address address{"pi", "site", 2222, "/dev/odd 'name'"};
    // The program path has a blank and the device has quotes, so that both need quoting on their
    // way through the site's shell.
    const QStringList argv = RemotePort::command(address, QStringLiteral("/opt/k w/kavelwin"), {});
    QCOMPARE(argv.front(), QStringLiteral("ssh"));
    QVERIFY(argv.contains(QStringLiteral("BatchMode=yes")));
    // Takes the option together with the word after it, which must be its value. The option's
    // place among the others is left open.
    QCOMPARE(argv.mid(argv.indexOf(QStringLiteral("-p")), 2), (QStringList{"-p", "2222"}));
    QCOMPARE(argv.mid(argv.indexOf(QStringLiteral("-l")), 2), (QStringList{"-l", "pi"}));
    // The host after "--", so nothing after it reads as an option; the site's shell gets one line
    // of words that it splits back into exactly the program, the option and the device.
    const qsizetype end = argv.indexOf(QStringLiteral("--"));
    // After the "--" come exactly two arguments, the host and the remote command. ssh hands the
    // command to a shell at the other end, so it travels as one quoted line.
    QCOMPARE(argv.size(), end + 3);
    QCOMPARE(argv[end + 1], QStringLiteral("site"));
    QCOMPARE(wordsOf(argv[end + 2]), (QStringList{"/opt/k w/kavelwin", "--relay", "/dev/odd 'name'"}));

    // With no user and port 0 both options are left out, and ssh falls back on its own
    // configuration or defaults for them.
    const QStringList plain = RemotePort::command(Address{{}, "site", 0, "/dev/x"}, "kavelwin", {});
    QVERIFY(!plain.contains(QStringLiteral("-p")));
    QVERIFY(!plain.contains(QStringLiteral("-l")));
}

void TestRemotePort::passesEveryArgumentThroughTheUsersSshCommand()
{
    const Address address{{}, "site", 0, "/dev/a b;$(c)"};
    const QStringList direct = RemotePort::command(address, QStringLiteral("kavelwin"), {});
    // printf stands in for the user's ssh command and prints what it is given, one argument per
    // line. The command is a shell line with words of its own, which is why it runs through
    // /bin/sh -c.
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
    // A status is one line, so a line end in the words must become a blank. Otherwise "reboot"
    // would arrive as a line of its own.
    QTest::newRow("a line end in the words stays on one line") << Status::Lost << "gone\nreboot";
    QTest::newRow("in use") << Status::InUse << "held by 1234";
    QTest::newRow("permission") << Status::PermissionDenied << "x";
    QTest::newRow("unusable") << Status::Unusable << "not a tty";
}

void TestRemotePort::relayStatusLinesRoundTrip()
{
    QFETCH(Status, status);
    QFETCH(QString, words);
    const QByteArray line = RemotePort::statusLine(status, words);
    // One line end in total, and that at the end, lets a reader split the stream into lines and
    // parse each by itself.
    QCOMPARE(line.count('\n'), 1);
    QVERIFY(line.endsWith('\n'));
    const std::optional<RemotePort::StatusLine> parsed = RemotePort::parseStatusLine(line);
    QVERIFY(parsed);
    QCOMPARE(parsed->status, status);
    // The words come back with the line end turned into a blank, "gone reboot", so the round trip
    // is exact except for that.
    QCOMPARE(parsed->words, QString(words).replace(u'\n', u' '));
    // The right prefix is not enough: an unknown status word is refused too. ssh's own messages
    // have no such prefix and must not pass for a status.
    QVERIFY(!RemotePort::parseStatusLine("kavelwin-relay bogus: x"));
    QVERIFY(!RemotePort::parseStatusLine("ssh: connect to host site port 22: Connection refused"));
}

void TestRemotePort::classifiesAFailure_data()
{
    // The exit code tells who ended: 255 is ssh's own error, 127 and 126 are the shell's codes for
    // a program not found or not runnable, and -1 here stands with an answer that never came. A
    // status line from the relay is more exact and decides the rows with exit code 1.
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("said");
    QTest::addColumn<bool>("opened");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<QString>("inWords");
    QTest::newRow("the device is not at the site")
        << 1 << QStringList{"kavelwin-relay not-found: /dev/ttyUSB9: no such device"} << false
        << CommResult::NotFound << "not found" << "/dev/ttyUSB9";
    QTest::newRow("permission at the site") << 1 << QStringList{"kavelwin-relay permission-denied: /dev/ttyS0"}
                                            << false << CommResult::PermissionDenied << "permission denied"
                                            << "dialout";
    QTest::newRow("in use at the site") << 1 << QStringList{"kavelwin-relay in-use: /dev/ttyS0"} << false
                                        << CommResult::InUse << "in use" << "site";
    // The earlier "ready" line must not hide the later "lost" one.
    QTest::newRow("unplugged at the site while open")
        << 1 << QStringList{"kavelwin-relay ready", "kavelwin-relay lost: /dev/ttyUSB0 hung up"} << true
        << CommResult::Hardware << "unplugged at the site" << "hung up";
    QTest::newRow("not a line at the site") << 1 << QStringList{"kavelwin-relay unusable: not a tty"} << false
                                            << CommResult::Hardware << "cannot be used" << "not a tty";
    // The same exit code as an unreachable host, but the line had been open, so it is reported as
    // a lost connection and not as a host that cannot be reached.
    QTest::newRow("the connection ended while open")
        << 255 << QStringList{"kavelwin-relay ready", "Connection to site closed by remote host."} << true
        << CommResult::Hardware << "connection lost" << "closed by remote host";
    QTest::newRow("no program at the site") << 127 << QStringList{"sh: 1: kavelwin: not found"} << false
                                            << CommResult::NotFound << "no kavelwin at the site"
                                            << "--remote-program";
    QTest::newRow("a program the site cannot run") << 126 << QStringList{} << false << CommResult::NotFound
                                                   << "no kavelwin at the site" << "install";
    QTest::newRow("host unknown")
        << 255 << QStringList{"ssh: Could not resolve hostname site: Name or service not known"} << false
        << CommResult::NotFound << "host unknown" << "~/.ssh/config";
    QTest::newRow("host key not trusted") << 255 << QStringList{"Host key verification failed."} << false
                                          << CommResult::PermissionDenied << "host key not trusted" << "ssh site";
    // Both this and the relay's permission row give PermissionDenied, but the notices differ: here
    // ssh was refused, there the device at the site.
    QTest::newRow("key refused") << 255 << QStringList{"pi@site: Permission denied (publickey)."} << false
                                 << CommResult::PermissionDenied << "key refused" << "ssh-copy-id";
    QTest::newRow("unreachable")
        << 255 << QStringList{"ssh: connect to host site port 22: Connection refused"} << false
        << CommResult::NotFound << "unreachable" << "Connection refused";
    QTest::newRow("no answer in time") << -1 << QStringList{} << false << CommResult::Hardware << "no answer"
                                       << "20 s";
    // With no known pattern to go by, what was said is passed on in the words, so the user still
    // sees the cause.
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
    // The address is the same for each row, so rows that look for "site" or "ssh site" find the
    // host given here.
    const RemotePort::Failure failure =
        RemotePort::failure(Address{"pi", "site", 0, "/dev/ttyUSB0"}, QStringLiteral("kavelwin"), exitCode, said, opened);
    QCOMPARE(failure.result, result);
    QCOMPARE(failure.notice, notice);
    // The result and the notice must match exactly, the longer explanation just in the part that
    // matters, and a miss prints the whole of it.
    QVERIFY2(failure.words.contains(inWords), qPrintable(failure.words));
}

void TestRemotePort::waitsLongerAfterEachFailure_data()
{
    // The wait starts at 1000 ms and doubles with each failure after the first: five failures give
    // 1000 x 16 = 16000. Six would give 32000, which is cut to the limit of 30000. No failure
    // counts like one.
    QTest::addColumn<int>("failedTries");
    QTest::addColumn<int>("waitMs");
    QTest::newRow("none yet") << 0 << 1000;
    QTest::newRow("one") << 1 << 1000;
    QTest::newRow("two") << 2 << 2000;
    QTest::newRow("three") << 3 << 4000;
    QTest::newRow("four") << 4 << 8000;
    QTest::newRow("five") << 5 << 16000;
    QTest::newRow("six: the longest") << 6 << 30000;
    QTest::newRow("seven") << 7 << 30000;
    // 20000 waits of 30 s make about 6.9 days. Plain doubling would have left the range of an
    // integer long before, so the limit must hold for large counts too.
    QTest::newRow("a week of them") << 20000 << 30000;
    QTest::newRow("as many as an int holds") << INT_MAX << 30000;
}

void TestRemotePort::waitsLongerAfterEachFailure()
{
    QFETCH(int, failedTries);
    QFETCH(int, waitMs);
    // The bare count is compared, so the wait must be expressed in milliseconds.
    QCOMPARE(RemotePort::retryWait(failedTries).count(), waitMs);
}

// Needs no display: a QCoreApplication is enough for the string functions and for QProcess.
QTEST_GUILESS_MAIN(TestRemotePort)
#include "tst_remoteport.moc"
