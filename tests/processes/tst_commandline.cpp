// SPDX-License-Identifier: GPL-3.0-or-later
#include "CommandLine.h"
#include "PtyPair.h"

#include "SerialCommDriver.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

// The command line, parsed in process, and the program itself started the way a shell or a
// desktop session without a display would start it.
class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this by its name before the other slots, and a failure in it keeps them from
    // running.
    void initTestCase();

    // Qt Test pairs a slot with the one of the same name ending in _data: the latter fills a
    // table, and the test runs once per row of it. Renaming one means renaming the other.
    void parses_data();
    void parses();
    void parsesTheRelayAndTheRemoteProgram_data();
    void parsesTheRelayAndTheRemoteProgram();
    void refusesWhatItDoesNotKnow_data();
    void refusesWhatItDoesNotKnow();

    void helpAndVersionPrintAndEndWithoutAWindow_data();
    void helpAndVersionPrintAndEndWithoutAWindow();
    void anUnknownOptionEndsWithTwo();
    void noDisplayIsOneLineAndExitCodeOne();
    void startsOffscreenOnThePortItIsGiven();
    void aPortThatDoesNotOpenIsOneLineWithTheWayOutWhereNoneWasChosen_data();
    void aPortThatDoesNotOpenIsOneLineWithTheWayOutWhereNoneWasChosen();
    void anUnwritableLogIsOneLineAndTheProgramGoesOn();
    void theChosenPortIsFoundWithoutHome_data();
    void theChosenPortIsFoundWithoutHome();

private:
    // The defaults read as a failure: a run that never finished is handed back as -1 and
    // CrashExit, so a test that compares the status or the code fails without a separate flag for
    // the timeout.
    struct Run
    {
        int exitCode = -1;
        QProcess::ExitStatus status = QProcess::CrashExit;
        QString out;
        QString err;
    };
    QProcessEnvironment baseEnvironment() const;
    Run run(const QStringList &arguments, const QProcessEnvironment &environment);
    // Starts the program, waits until standard error speaks of subject, checks that the
    // program goes on, ends it, and hands back the lines that spoke of subject.
    void runUntilItSpeaksOf(const QString &subject, const QStringList &arguments,
                            const QProcessEnvironment &environment, QStringList *lines);

    // Set once in initTestCase; the helpers start whatever stands here.
    QString m_program;
    // Shared by the tests that use baseEnvironment and removed with the test object, so what one
    // run of the program leaves in it is there for the next.
    QTemporaryDir m_home;
};

void TestCommandLine::initTestCase()
{
    // The build folder comes from the environment of the test run; the check below prints the path
    // it led to when no program is there.
    m_program = QDir(qEnvironmentVariable("KAVEL_BUILD_DIR")).filePath(QStringLiteral("kavelwin"));
    QVERIFY2(QFile::exists(m_program), qPrintable(m_program));
    QVERIFY(m_home.isValid());
    QVERIFY(QDir(m_home.path()).mkdir(QStringLiteral("runtime")));
    // Mode 0700, as the XDG rules ask of a runtime folder. Qt can warn on standard error about
    // looser permissions, and several tests here count the lines there or want none.
    QVERIFY(QFile::setPermissions(m_home.filePath(QStringLiteral("runtime")),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

// Gives back a fresh copy on each call, without a display, so a test may add to it, as
// QT_QPA_PLATFORM=offscreen, without touching the others.
QProcessEnvironment TestCommandLine::baseEnvironment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Left in place, the tester's own desktop would give the no-display tests a display, and their
    // own KAVEL_COM2 would stand in as a choice of port.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "KAVEL_COM2"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
    // A runtime folder of its own, so no other instance of the program here meets this one.
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.filePath(QStringLiteral("runtime")));
    return environment;
}

// Runs the program to its end and collects what it said. For a program that is meant to stay up,
// use runUntilItSpeaksOf: here it would be killed after a minute.
TestCommandLine::Run TestCommandLine::run(const QStringList &arguments, const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(m_program, arguments);
    Run result;
    // False also when the program could not be started at all. Waiting again after the kill lets
    // the process be gone before its QProcess is destroyed.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.exitCode = process.exitCode();
    result.status = process.exitStatus();
    // QProcess has been buffering both channels during the wait, so a long output does not block
    // the program on a full pipe.
    result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

// Returns nothing because the QVERIFY family leaves the enclosing function with a bare return.
// Such a failure ends only this helper, so a caller has to ask QTest::currentTestFailed() before
// it goes on, and lines is then left as it was.
void TestCommandLine::runUntilItSpeaksOf(const QString &subject, const QStringList &arguments,
                                         const QProcessEnvironment &environment, QStringList *lines)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(m_program, arguments);
    QVERIFY(process.waitForStarted());
    QString err;
    // The macro evaluates its expression again and again. Each pass appends only what is newly
    // read, so nothing is lost, and a subject cut in two by a read is still found once its second
    // half arrives.
    QTRY_VERIFY_WITH_TIMEOUT((err += QString::fromLocal8Bit(process.readAllStandardError())).contains(subject), 30000);
    // Tells a complaint the program lives with from one it ends on.
    QCOMPARE(process.state(), QProcess::Running);
    process.terminate();
    QVERIFY(process.waitForFinished(30000));
    // The line may have been read only in part when its subject showed up, and a repeat may follow
    // it. Collecting the rest makes the lines whole and lets a caller's count of one catch a
    // repeat.
    err += QString::fromLocal8Bit(process.readAllStandardError());
    *lines = err.split(u'\n', Qt::SkipEmptyParts).filter(subject);
}

// A null string stands for an option not given. QCOMPARE takes null and empty strings as equal, so
// these rows do not tell the two apart.
void TestCommandLine::parses_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("log");

    QTest::newRow("nothing") << QStringList{} << QString() << QString();
    QTest::newRow("--port DEVICE") << QStringList{"--port", "/dev/ttyUSB0"} << "/dev/ttyUSB0" << QString();
    QTest::newRow("--port=DEVICE") << QStringList{"--port=/dev/serial/by-id/usb-x"} << "/dev/serial/by-id/usb-x"
                                   << QString();
    // The file name comes back as typed, whereas a relative --relay device is made absolute in the
    // table further down.
    QTest::newRow("--log FILE") << QStringList{"--log", "line.log"} << QString() << "line.log";
    QTest::newRow("both") << QStringList{"--log", "a.log", "--port", "/dev/pts/3"} << "/dev/pts/3" << "a.log";
    // Three shapes of Qt option: a value in the next argument, a value after an equals sign, and
    // none. The parser has to step over "offscreen" along with -platform, or it would count as a
    // stray argument.
    QTest::newRow("Qt's own options are left alone")
        << QStringList{"-platform", "offscreen", "--port", "/dev/ttyS0", "-style=Fusion", "-reverse"} << "/dev/ttyS0"
        << QString();
}

void TestCommandLine::parses()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, port);
    QFETCH(QString, log);
    // The list starts with the program's name, as argv does; the parser's options begin at the
    // second entry.
    const CommandLine parsed = parseCommandLine(QStringList{"kavelwin"} + arguments);
    QCOMPARE(parsed.action, CommandLine::Action::Run);
    QCOMPARE(parsed.port, port);
    QCOMPARE(parsed.log, log);
}

void TestCommandLine::parsesTheRelayAndTheRemoteProgram_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("relay");
    QTest::addColumn<QString>("remoteProgram");
    QTest::addColumn<bool>("framed");

    QTest::newRow("--relay DEVICE") << QStringList{"--relay", "/dev/ttyUSB0"} << "/dev/ttyUSB0" << QString() << false;
    // As a panel starts it, its input framed.
    QTest::newRow("--relay DEVICE --framed") << QStringList{"--relay", "/dev/ttyUSB0", "--framed"} << "/dev/ttyUSB0"
                                             << QString() << true;
    // A name without a slash is taken as a device: ttyUSB0 becomes /dev/ttyUSB0. The next row has
    // slashes, and so is resolved from the current folder instead.
    QTest::newRow("--relay a bare name, below /dev") << QStringList{"--relay=ttyUSB0"} << "/dev/ttyUSB0" << QString()
                                                     << false;
    // Made absolute and cleaned: started in /srv, "lines/../unit" gives /srv/unit.
    QTest::newRow("--relay a relative path, from here")
        << QStringList{"--relay", "lines/../unit"} << QDir::current().filePath(QStringLiteral("unit")) << QString()
        << false;
    // The log is the companion --relay accepts; --port, --send, --send-file and --record are
    // turned down in the table of refusals. The log's own value is not compared here.
    QTest::newRow("--relay with its log") << QStringList{"--log", "site.log", "--relay", "/dev/ttyS0"} << "/dev/ttyS0"
                                          << QString() << false;
    QTest::newRow("--remote-program PATH") << QStringList{"--remote-program", "/opt/kavel/bin/kavelwin"} << QString()
                                           << "/opt/kavel/bin/kavelwin" << false;
    // Quoting it for the site's shell is the remote line's business, not the parser's.
    QTest::newRow("--remote-program with blanks and quotes kept as it is")
        << QStringList{"--remote-program=bin/kavel's win; rm"} << QString() << "bin/kavel's win; rm" << false;
}

void TestCommandLine::parsesTheRelayAndTheRemoteProgram()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, relay);
    QFETCH(QString, remoteProgram);
    QFETCH(bool, framed);
    const CommandLine parsed = parseCommandLine(QStringList{"kavelwin"} + arguments);
    // A relay is no action of its own: it parses as Run, and a filled relay field is what tells it
    // from an ordinary start.
    QCOMPARE(parsed.action, CommandLine::Action::Run);
    QCOMPARE(parsed.relay, relay);
    QCOMPARE(parsed.remoteProgram, remoteProgram);
    QCOMPARE(parsed.framed, framed);
}

// The says column holds only the middle of the message; the test puts the program's name before it
// and the hint at --help after it.
void TestCommandLine::refusesWhatItDoesNotKnow_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("says");

    // The value 9600 would be a stray argument by itself, yet the message is about the option: the
    // unknown option is reported first.
    QTest::newRow("unknown long option") << QStringList{"--speed", "9600"} << "Unknown option 'speed'.";
    QTest::newRow("unknown short option") << QStringList{"-x"} << "Unknown option 'x'.";
    QTest::newRow("--port without a device") << QStringList{"--port"} << "Missing value after '--port'.";
    // An equals sign with nothing after it does supply a value, an empty one, so it gets another
    // message than the row above, where the value is absent.
    QTest::newRow("--port with an empty device") << QStringList{"--port="} << "--port needs a device.";
    QTest::newRow("a stray argument") << QStringList{"COM2"} << "Unexpected argument 'COM2'.";
    // The value is a single blank, which counts as empty.
    QTest::newRow("--relay with an empty device") << QStringList{"--relay= "} << "--relay needs a device.";
    QTest::newRow("--relay to a remote line") << QStringList{"--relay", "ssh://site/dev/ttyUSB0"}
                                              << "--relay takes a device of this computer, not ssh://site/dev/ttyUSB0.";
    QTest::newRow("--relay with --port") << QStringList{"--relay", "/dev/ttyS0", "--port", "/dev/ttyS1"}
                                         << "--relay goes without --port.";
    // Here the other option comes first, in the rows around it --relay does: the refusal does not
    // hang on the order.
    QTest::newRow("--relay with --send") << QStringList{"--send", "D1", "--relay", "/dev/ttyS0"}
                                         << "--relay goes without --send.";
    QTest::newRow("--relay with --send-file") << QStringList{"--relay", "/dev/ttyS0", "--send-file", "KAVEL1.IMG"}
                                              << "--relay goes without --send-file.";
    QTest::newRow("--relay with --record") << QStringList{"--relay", "/dev/ttyS0", "--record", "setup.img"}
                                           << "--relay goes without --record.";
    QTest::newRow("--framed without --relay") << QStringList{"--framed"} << "--framed goes with --relay.";
    QTest::newRow("--remote-program empty") << QStringList{"--remote-program="} << "--remote-program needs a program.";
    QTest::newRow("--remote-program with a line feed") << QStringList{"--remote-program", "kavelwin\nreboot"}
                                                       << "--remote-program holds no control characters.";
    // DEL is 0x7f, above the printable ASCII characters, so a test for codes below the blank alone
    // would let it through. The escape ends before the w, which is no hexadecimal digit.
    QTest::newRow("--remote-program with a DEL") << QStringList{"--remote-program", "kavel\x7fwin"}
                                                 << "--remote-program holds no control characters.";
}

void TestCommandLine::refusesWhatItDoesNotKnow()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, says);
    const CommandLine parsed = parseCommandLine(QStringList{"kavelwin"} + arguments);
    QCOMPARE(parsed.action, CommandLine::Action::Fail);
    QCOMPARE(parsed.exitCode, 2);
    // Compared whole, line ends included, since this text is what a user reads. For -x it is
    // "kavelwin: Unknown option 'x'." followed by the line with the hint.
    QCOMPARE(parsed.text, QStringLiteral("kavelwin: %1\nTry 'kavelwin --help' for more information.\n").arg(says));
}

void TestCommandLine::helpAndVersionPrintAndEndWithoutAWindow_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("starts");
    QTest::addColumn<QString>("contains");

    QTest::newRow("--help") << "--help" << "Usage: kavelwin [options]\n" << "--port <DEVICE>";
    QTest::newRow("-h") << "-h" << "Usage: kavelwin [options]\n" << "--log <FILE>";
    // The version is spelled out here and in the row below, so a new version number has to be
    // changed in both. What follows "Pacing: " is left open.
    QTest::newRow("--version") << "--version" << "kavelwin 2.0.0\nPacing: " << "";
    QTest::newRow("-v") << "-v" << "kavelwin 2.0.0\nPacing: " << "";
}

void TestCommandLine::helpAndVersionPrintAndEndWithoutAWindow()
{
    QFETCH(QString, option);
    QFETCH(QString, starts);
    QFETCH(QString, contains);
    // No display at all: had it tried to open a window, it would have said so and ended with 1.
    const Run result = run({option}, baseEnvironment());
    QCOMPARE(result.status, QProcess::NormalExit);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.out.startsWith(starts), qPrintable(result.out));
    QVERIFY(result.out.contains(contains));
    // Even a stray warning from a library would fail this: asking for help has to leave standard
    // error empty.
    QCOMPARE(result.err, QString());
}

// Carries the parser's refusal through the real process: the text goes to standard error, standard
// output stays empty, and the parser's exit code becomes that of the process.
void TestCommandLine::anUnknownOptionEndsWithTwo()
{
    const Run result = run({QStringLiteral("--bogus")}, baseEnvironment());
    QCOMPARE(result.status, QProcess::NormalExit);
    QCOMPARE(result.exitCode, 2);
    QCOMPARE(result.out, QString());
    QCOMPARE(result.err, QStringLiteral("kavelwin: Unknown option 'bogus'.\nTry 'kavelwin --help' for more information.\n"));
}

void TestCommandLine::noDisplayIsOneLineAndExitCodeOne()
{
    QProcessEnvironment environment = baseEnvironment();
    // The port does not exist either, yet one line is expected and it is about the display, so the
    // missing display has to end the program before the port is complained of.
    const Run result = run({QStringLiteral("--port"), QStringLiteral("/nonexistent")}, environment);
    QCOMPARE(result.status, QProcess::NormalExit);
    QCOMPARE(result.exitCode, 1);
    // Skipping empty parts drops the piece after the last line feed, which would otherwise count
    // as a second line.
    const QStringList lines = result.err.split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith(QStringLiteral("kavelwin: no display could be opened")), qPrintable(result.err));

    // A display that is named but not there reads the same.
    environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":977"));
    // With the platform named, Qt goes for the X server at :977. The count of one below also rules
    // out messages of Qt's own beside the program's line.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    const Run named = run({}, environment);
    QCOMPARE(named.exitCode, 1);
    QCOMPARE(named.err.split(u'\n', Qt::SkipEmptyParts).size(), 1);
    QVERIFY2(named.err.contains(QStringLiteral("DISPLAY=:977")), qPrintable(named.err));
}

void TestCommandLine::startsOffscreenOnThePortItIsGiven()
{
    // A pseudo-terminal stands in for the serial line: the program opens the slave side by its
    // path, and the test speaks from the other end.
    PtyPair line;
    QVERIFY(line.isValid());
    QProcessEnvironment environment = baseEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // --port wins over the environment.
    environment.insert(QStringLiteral("KAVEL_COM2"), QStringLiteral("/nonexistent"));
    const QString log = m_home.filePath(QStringLiteral("traffic.log"));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(m_program, {QStringLiteral("--port"), line.slavePath(), QStringLiteral("--log"), log});
    QVERIFY(process.waitForStarted());
    // Opens the file afresh at each call and yields an empty text while there is none, so polling
    // can begin before the program has created its log.
    const auto logText = [&] {
        QFile file(log);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    // The log names the device open; then what the unit says reaches the program.
    QTRY_VERIFY_WITH_TIMEOUT(logText().contains(QStringLiteral("line COM2 %1 open").arg(line.slavePath())), 30000);
    // Sent only after the log has shown the device open; a byte sent earlier could be lost while
    // the program sets up the line.
    QVERIFY(line.send("x"));
    QTRY_VERIFY_WITH_TIMEOUT(logText().contains(QStringLiteral(" recv x\n")), 30000);
    QCOMPARE(process.state(), QProcess::Running);
    process.terminate();
    QVERIFY(process.waitForFinished(30000));
    // Ended by a signal, it could not take its lock file away.
    QFile::remove(SerialCommDriver::lockFilePath(line.slavePath()));
    // Had /nonexistent from KAVEL_COM2 been tried, a line about COM2 would stand here.
    const QString err = QString::fromLocal8Bit(process.readAllStandardError());
    QVERIFY2(!err.contains(QStringLiteral("COM2")), qPrintable(err));
}

void TestCommandLine::aPortThatDoesNotOpenIsOneLineWithTheWayOutWhereNoneWasChosen_data()
{
    QTest::addColumn<QString>("chosenBy");
    QTest::newRow("nothing chosen: the built-in default and the way out") << QString();
    QTest::newRow("a remembered choice that is gone") << QStringLiteral("remembered");
    QTest::newRow("KAVEL_COM2 naming what is not there") << QStringLiteral("environment");
    QTest::newRow("--port naming what is not there") << QStringLiteral("option");
}

void TestCommandLine::aPortThatDoesNotOpenIsOneLineWithTheWayOutWhereNoneWasChosen()
{
    QFETCH(QString, chosenBy);
    // Made anew for every row, so the configuration file written for the remembered choice cannot
    // reach the rows after it.
    QTemporaryDir config;
    QVERIFY(config.isValid());
    QProcessEnvironment environment = baseEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    // Lies in the row's own empty folder and is never created, so it is missing on every machine,
    // whatever is plugged in.
    const QString gone = config.filePath(QStringLiteral("ttyUSB9"));
    QStringList arguments;
    QString expected;
    if (chosenBy.isEmpty()) {
        // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the line from
        // becoming the test's controlling terminal. A ttyS node can exist without hardware behind
        // it, which is why isatty is asked as well.
        const int probe = ::open("/dev/ttyS1", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        const bool opens = probe >= 0 && ::isatty(probe);
        if (probe >= 0)
            ::close(probe);
        // Where the default port works there is no complaint to check, and the wait for one would
        // only run out.
        if (opens)
            QSKIP("this machine's second serial port opens");
    } else {
        expected = QStringLiteral("kavelwin: COM2 is %1: not found").arg(gone);
    }
    if (chosenBy == u"remembered") {
        QVERIFY(QDir(config.path()).mkdir(QStringLiteral("kavelwin")));
        QFile conf(config.filePath(QStringLiteral("kavelwin/kavelwin.conf")));
        // The file is closed, and so written out, when conf leaves this block, before the program
        // is started.
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write("[port]\ncom2=" + QFile::encodeName(gone) + '\n');
    } else if (chosenBy == u"environment") {
        environment.insert(QStringLiteral("KAVEL_COM2"), gone);
    } else if (chosenBy == u"option") {
        arguments << QStringLiteral("--port") << gone;
    }

    QStringList about;
    runUntilItSpeaksOf(QStringLiteral("COM2"), arguments, environment, &about);
    // Without this, the checks below would run on an empty list and report a second failure that
    // hides the first.
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(about.size(), 1);
    if (chosenBy.isEmpty()) {
        // Why /dev/ttyS1 does not open differs from machine to machine; the way out does not.
        // It names where a choice was looked for, so a choice not found shows where it was sought.
        QVERIFY2(about.first().contains(QStringLiteral("no --port, no KAVEL_COM2, no port chooser's choice in %1")
                                            .arg(config.filePath(QStringLiteral("kavelwin/kavelwin.conf")))),
                 qPrintable(about.first()));
        // The start and the end are pinned and the system's reason between them is left free.
        QVERIFY2(about.first().startsWith(QStringLiteral("kavelwin: COM2 is /dev/ttyS1: "))
                     && about.first().endsWith(QStringLiteral("; choose the unit's port with --port DEVICE or the port "
                                                              "chooser (right-click the monitor, Port\u2026)")),
                 qPrintable(about.first()));
    } else {
        // The whole line is compared, so a port that was chosen must not bring the advice on how
        // to choose one.
        QCOMPARE(about.first(), expected);
    }
}

void TestCommandLine::anUnwritableLogIsOneLineAndTheProgramGoesOn()
{
    QProcessEnvironment environment = baseEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QStringList about;
    // A folder where a file should be.
    const QStringList arguments{QStringLiteral("--port"), QStringLiteral("/nonexistent"), QStringLiteral("--log"),
                                m_home.path()};
    // The missing port may bring a line of its own; the subject keeps that one out of the count.
    runUntilItSpeaksOf(QStringLiteral("log file"), arguments, environment, &about);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(about.size(), 1);
    QVERIFY2(about.first().startsWith(QStringLiteral("kavelwin: cannot write the log file %1: ").arg(m_home.path())),
             qPrintable(about.first()));
}


void TestCommandLine::theChosenPortIsFoundWithoutHome_data()
{
    QTest::addColumn<QStringList>("home"); // what env -i is given of HOME

    QTest::newRow("no HOME at all") << QStringList();
    QTest::newRow("HOME empty") << QStringList{QStringLiteral("HOME=")};
}

// Sends D1 with no port named and no usable HOME. The bytes can reach the pseudo-terminal only if
// the program finds the home folder in the password file, reads the choice kept below it and opens
// that device.
void TestCommandLine::theChosenPortIsFoundWithoutHome()
{
    QFETCH(QStringList, home);
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty())
        QSKIP("no unshare");
    PtyPair line;
    QVERIFY(line.isValid());
    // The user's home as the password database has it, holding the chooser's choice: a mount
    // namespace of the test's own lays a password file over the system's, and in it the user is 0.
    QTemporaryDir user;
    QVERIFY(user.isValid());
    // mkpath creates .config too, where mkdir would fail for want of the parent.
    QVERIFY(QDir(user.path()).mkpath(QStringLiteral(".config/kavelwin")));
    QFile conf(user.filePath(QStringLiteral(".config/kavelwin/kavelwin.conf")));
    QVERIFY(conf.open(QIODevice::WriteOnly));
    conf.write("[port]\ncom2=" + QFile::encodeName(line.slavePath()) + '\n');
    // Closed by hand, since the object lives to the end of the test and the program has to find
    // the text on disk.
    conf.close();
    QFile passwd(user.filePath(QStringLiteral("passwd")));
    QVERIFY(passwd.open(QIODevice::WriteOnly));
    // The fields are name, password, user number, group number, comment, home and shell. User 0 is
    // who the caller becomes under unshare -r, so a lookup of the current user yields this folder.
    passwd.write("root:x:0:0:root:" + QFile::encodeName(user.path()) + ":/bin/sh\n");
    passwd.close();
    QVERIFY(QDir(user.path()).mkdir(QStringLiteral("runtime")));
    QVERIFY(QFile::setPermissions(user.filePath(QStringLiteral("runtime")),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    QProcess probe;
    // After sh -c and its script, the next argument becomes $0, so the path needs no quoting of
    // its own. The mount is gone with the probe's namespace and leaves the system's file
    // untouched.
    probe.start(unshare, {QStringLiteral("-r"), QStringLiteral("-m"), QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                          QStringLiteral("mount --bind \"$0\" /etc/passwd"), passwd.fileName()});
    // Some kernels and containers forbid such namespaces; that says nothing about the program, so
    // the test is skipped.
    if (!probe.waitForFinished(30000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        QSKIP("no user and mount namespace of the test's own here");

    // As cron or a bare env -i starts it: a runtime folder of its own, so it meets no other
    // instance, and nothing that names a home or a configuration folder.
    QStringList command{QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                        QStringLiteral("mount --bind \"$0\" /etc/passwd && shift && exec /usr/bin/env -i \"$@\""),
                        passwd.fileName(), QStringLiteral("PATH=/usr/bin:/bin"),
                        QStringLiteral("XDG_RUNTIME_DIR=") + user.filePath(QStringLiteral("runtime"))};
    // env takes NAME=value words up to the first word that is none, and runs that one, so HOME has
    // to come before the program. For the row without HOME nothing is added.
    command << home << m_program << QStringLiteral("--send") << QStringLiteral("D1");
    QProcess process;
    process.start(unshare, QStringList{QStringLiteral("-r"), QStringLiteral("-m")} + command);
    QVERIFY(process.waitForFinished(60000));
    const QString err = QString::fromLocal8Bit(process.readAllStandardError());
    // The shell and env both hand over by exec, so this is the exit code of the program itself.
    QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, qPrintable(err));
    QVERIFY(line.waitForBytes(2));
    // Two bytes are what is expected; the pause of 100 ms gives surplus ones time to arrive and
    // spoil the comparison.
    line.waitForQuiet(100);
    QCOMPARE(line.receivedBytes(), QByteArray("D1"));
    // ttyS1 is the built-in default, so naming it would mean the choice had not been found.
    QVERIFY2(!err.contains(QStringLiteral("ttyS1")), qPrintable(err));
}

// The test itself runs on a QCoreApplication and needs no display; only the programs it starts
// deal with one.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
