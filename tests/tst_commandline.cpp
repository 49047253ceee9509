// SPDX-License-Identifier: GPL-3.0-or-later
#include "CommandLine.h"
#include "PtyPair.h"

#include "SerialCommDriver.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// The command line, parsed in process, and the program itself started the way a shell or a
// desktop session without a display would start it.
class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before the other slots, and if it fails they are not run. A slot ending in
    // _data supplies the rows for the slot of the same name without that ending.
    void initTestCase();

    void parses_data();
    void parses();
    void refusesWhatItDoesNotKnow_data();
    void refusesWhatItDoesNotKnow();

    void helpAndVersionPrintAndEndWithoutAWindow_data();
    void helpAndVersionPrintAndEndWithoutAWindow();
    void anUnknownOptionEndsWithTwo();
    void noDisplayIsOneLineAndExitCodeOne();
    void startsOffscreenOnThePortItIsGiven();
    void anUnwritableLogIsOneLineAndTheProgramGoesOn();

private:
    // What one finished run left behind. The defaults describe a run that never ended properly, so
    // a test comparing the status with NormalExit fails on a timeout instead of reading stale
    // values.
    struct Run
    {
        int exitCode = -1;
        QProcess::ExitStatus status = QProcess::CrashExit;
        QString out;
        QString err;
    };
    QProcessEnvironment baseEnvironment() const;
    Run run(const QStringList &arguments, const QProcessEnvironment &environment);

    QString m_program;
    // Holds the configuration and runtime folders the started programs see, shared by the tests of
    // this class and deleted with the object.
    QTemporaryDir m_home;
};

void TestCommandLine::initTestCase()
{
    // The program is taken from the build tree named by KAVEL_BUILD_DIR, so the tests start the
    // one just built and not an installed one.
    m_program = QDir(qEnvironmentVariable("KAVEL_BUILD_DIR")).filePath(QStringLiteral("kavelwin"));
    QVERIFY2(QFile::exists(m_program), qPrintable(m_program));
    QVERIFY(m_home.isValid());
    QVERIFY(QDir(m_home.path()).mkdir(QStringLiteral("runtime")));
    // Owner-only access, mode 0700, is what the XDG rules ask of a runtime folder. Qt warns on
    // standard error about other modes when it looks the folder up, and tests here count the lines
    // found there.
    QVERIFY(QFile::setPermissions(m_home.filePath(QStringLiteral("runtime")),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

QProcessEnvironment TestCommandLine::baseEnvironment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // With these gone a child finds neither a display nor a serial port from the tester's own
    // session. A test that needs one of them puts it back in its copy.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "KAVEL_COM2"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
    // A runtime folder of its own, so no other instance of the program here meets this one.
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.filePath(QStringLiteral("runtime")));
    return environment;
}

TestCommandLine::Run TestCommandLine::run(const QStringList &arguments, const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(m_program, arguments);
    Run result;
    // False both when the minute runs out and when the program could not be started; either way
    // the untouched defaults are returned. While waiting, QProcess also collects the output, so a
    // talkative child does not block on a full pipe.
    if (!process.waitForFinished(60000)) {
        process.kill();
        // Waits again after the kill, so the child is gone before the QProcess is destroyed.
        process.waitForFinished();
        return result;
    }
    result.exitCode = process.exitCode();
    result.status = process.exitStatus();
    result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

void TestCommandLine::parses_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("log");

    // An option not given is expected as an empty string. QString compares null and empty as
    // equal, so QString() matches either.
    QTest::newRow("nothing") << QStringList{} << QString() << QString();
    QTest::newRow("--port DEVICE") << QStringList{"--port", "/dev/ttyUSB0"} << "/dev/ttyUSB0" << QString();
    QTest::newRow("--port=DEVICE") << QStringList{"--port=/dev/serial/by-id/usb-x"} << "/dev/serial/by-id/usb-x"
                                   << QString();
    QTest::newRow("--log FILE") << QStringList{"--log", "line.log"} << QString() << "line.log";
    QTest::newRow("both") << QStringList{"--log", "a.log", "--port", "/dev/pts/3"} << "/dev/pts/3" << "a.log";
    // Here "offscreen" must be taken as the value of -platform and not as a stray argument, and
    // only /dev/ttyS0 may come out as the port.
    QTest::newRow("Qt's own options are left alone")
        << QStringList{"-platform", "offscreen", "--port", "/dev/ttyS0", "-style=Fusion", "-reverse"} << "/dev/ttyS0"
        << QString();
}

void TestCommandLine::parses()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, port);
    QFETCH(QString, log);
    // The list starts with the program's name, as argv does; the row's arguments follow it.
    const CommandLine parsed = parseCommandLine(QStringList{"kavelwin"} + arguments);
    QCOMPARE(parsed.action, CommandLine::Action::Run);
    QCOMPARE(parsed.port, port);
    QCOMPARE(parsed.log, log);
}

void TestCommandLine::refusesWhatItDoesNotKnow_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("says");

    QTest::newRow("unknown long option") << QStringList{"--speed", "9600"} << "Unknown option 'speed'.";
    QTest::newRow("unknown short option") << QStringList{"-x"} << "Unknown option 'x'.";
    QTest::newRow("--port without a device") << QStringList{"--port"} << "Missing value after '--port'.";
    // Kept apart from the row above: there the value is absent, here it is present but empty. As
    // an empty port also stands for no --port at all, letting this through would hide the mistake.
    QTest::newRow("--port with an empty device") << QStringList{"--port="} << "--port needs a device.";
    QTest::newRow("a stray argument") << QStringList{"COM2"} << "Unexpected argument 'COM2'.";
}

void TestCommandLine::refusesWhatItDoesNotKnow()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, says);
    const CommandLine parsed = parseCommandLine(QStringList{"kavelwin"} + arguments);
    QCOMPARE(parsed.action, CommandLine::Action::Fail);
    QCOMPARE(parsed.exitCode, 2);
    // The rows hold only the middle sentence; the frame around it is the same for each. For -x the
    // whole text is "kavelwin: Unknown option 'x'." and then the line pointing to --help.
    QCOMPARE(parsed.text, QStringLiteral("kavelwin: %1\nTry 'kavelwin --help' for more information.\n").arg(says));
}

void TestCommandLine::helpAndVersionPrintAndEndWithoutAWindow_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("starts");
    QTest::addColumn<QString>("contains");

    // The two help rows look for different options, so between them both --port and --log must be
    // described.
    QTest::newRow("--help") << "--help" << "Usage: kavelwin [options]\n" << "--port <DEVICE>";
    QTest::newRow("-h") << "-h" << "Usage: kavelwin [options]\n" << "--log <FILE>";
    // The version is spelled out here and must change together with the program's. The empty last
    // column matches any output, so for these rows the check on the start decides.
    QTest::newRow("--version") << "--version" << "kavelwin 2.0.0\n" << "";
    QTest::newRow("-v") << "-v" << "kavelwin 2.0.0\n" << "";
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
    QCOMPARE(result.err, QString());
}

// The same refusal as in the parsing test, now through the real process: the message goes to
// standard error, nothing to standard output, and the exit code is the parser's 2.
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
    const Run result = run({QStringLiteral("--port"), QStringLiteral("/nonexistent")}, environment);
    // Left to itself, Qt aborts when no platform plugin can start, which would show up as a crash.
    // A normal exit means the program noticed first and ended on its own.
    QCOMPARE(result.status, QProcess::NormalExit);
    QCOMPARE(result.exitCode, 1);
    const QStringList lines = result.err.split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith(QStringLiteral("kavelwin: no display could be opened")), qPrintable(result.err));

    // A display that is named but not there reads the same.
    environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":977"));
    // Names the X11 plugin outright, so that the display :977 is the one tried.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    const Run named = run({}, environment);
    QCOMPARE(named.exitCode, 1);
    QCOMPARE(named.err.split(u'\n', Qt::SkipEmptyParts).size(), 1);
    QVERIFY2(named.err.contains(QStringLiteral("DISPLAY=:977")), qPrintable(named.err));
}

void TestCommandLine::startsOffscreenOnThePortItIsGiven()
{
    // Declared before the process, so it is destroyed after it: if a check fails and returns
    // early, the QProcess destructor kills the program while the line still exists.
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
    // Reads the whole log afresh on each poll. Until the program has created the file this gives
    // an empty string, so the wait simply goes on.
    const auto logText = [&] {
        QFile file(log);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    // The log names the device open; then what the unit says reaches the program.
    QTRY_VERIFY_WITH_TIMEOUT(logText().contains(QStringLiteral("line COM2 %1 open").arg(line.slavePath())), 30000);
    // Sent only after the log reports the device open, so the program is already there to receive
    // it.
    QVERIFY(line.send("x"));
    QTRY_VERIFY_WITH_TIMEOUT(logText().contains(QStringLiteral(" recv x\n")), 30000);
    QCOMPARE(process.state(), QProcess::Running);
    // Sends SIGTERM on Unix, so the wait below is for the program to end and not for a window to
    // be closed.
    process.terminate();
    QVERIFY(process.waitForFinished(30000));
    // Ended by a signal, it could not take its lock file away.
    QFile::remove(SerialCommDriver::lockFilePath(line.slavePath()));
    // Read after the end, so it covers the whole run. Had KAVEL_COM2 been used, the port would
    // have been /nonexistent.
    const QString err = QString::fromLocal8Bit(process.readAllStandardError());
    QVERIFY2(!err.contains(QStringLiteral("cannot open")), qPrintable(err));
}

void TestCommandLine::anUnwritableLogIsOneLineAndTheProgramGoesOn()
{
    QProcessEnvironment environment = baseEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess process;
    process.setProcessEnvironment(environment);
    // A folder where a file should be.
    process.start(m_program, {QStringLiteral("--port"), QStringLiteral("/nonexistent"), QStringLiteral("--log"),
                              m_home.path()});
    QVERIFY(process.waitForStarted());
    QString err;
    // Each read empties the process's buffer and the macro evaluates this more than once, so the
    // pieces are added up; otherwise a message split across two reads would be missed.
    QTRY_VERIFY_WITH_TIMEOUT((err += QString::fromLocal8Bit(process.readAllStandardError())).contains(u"log file"),
                             20000);
    // The complaint has been seen by now, so this shows that the program carried on after it.
    QCOMPARE(process.state(), QProcess::Running);
    process.terminate();
    QVERIFY(process.waitForFinished(30000));
    // Adds what came after the first match, so that a repeated complaint would be counted below.
    err += QString::fromLocal8Bit(process.readAllStandardError());
    // Only lines about the log file count, since the port given does not exist either and may
    // bring messages of its own.
    const QStringList about = err.split(u'\n', Qt::SkipEmptyParts).filter(QStringLiteral("log file"));
    QCOMPARE(about.size(), 1);
    QVERIFY2(about.first().startsWith(QStringLiteral("kavelwin: cannot write the log file %1: ").arg(m_home.path())),
             qPrintable(about.first()));
}

// Creates a QCoreApplication only, so the test itself needs no display; the windows belong to the
// processes it starts.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
