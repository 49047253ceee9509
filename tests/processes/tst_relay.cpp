// SPDX-License-Identifier: GPL-3.0-or-later
// The program at a remote site, as OpenSSH's server starts it: the real program with --relay
// on a pseudo-terminal, its standard input and output pipes of the test's, no display.
#include "ProgramRuns.h"

#include "RelayFrame.h"
#include "SerialCommDriver.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Every value a byte can take, in an order that shows a byte lost, doubled or moved.
QByteArray pattern(int size, int seed = 0)
{
    QByteArray bytes;
    for (int i = 0; i < size; ++i)
        bytes.append(char((i * 7 + seed) & 0xFF));
    return bytes;
}

QByteArray statusLine(const QByteArray &status, const QString &words)
{
    return "kavelwin-relay " + status + ": " + words.toUtf8() + '\n';
}

// A command as the panel frames it for the relay.
QByteArray framed(const QByteArray &command)
{
    QByteArray stream;
    for (const char byte : command)
        stream += RelayFrame::encodeByte(byte);
    return stream + RelayFrame::commandEnd();
}

// The counts of the relay's "written" lines in what it said, in order.
QList<qint64> writtenCounts(const QByteArray &said)
{
    QList<qint64> counts;
    for (const QByteArray &line : said.split('\n'))
        if (line.startsWith("kavelwin-relay written: "))
            counts.append(line.mid(24).toLongLong());
    return counts;
}
} // namespace

class TestRelay : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void relaysEveryByteOnceInOrderPacedWhateverTheBursts();
    void givesEveryByteReceivedToTheLineWhenItsReaderGoes();
    void saysWhyTheLineDoesNotOpen_data();
    void saysWhyTheLineDoesNotOpen();
    void saysLostWhenTheLineGoesWhileItRelays();
    void aSignalEndsItAfterTheByteUnderWay();
    void aSendAtTheSiteGoesThroughTheRelaysLineWhole();
    void holdsNoDisplayLibraryWhileItRelays_data();
    void holdsNoDisplayLibraryWhileItRelays();
    void saysWhatItWroteAndAnswersEachKeepAlive();
    void aSendAtTheSiteNeverLandsInsideAPanelsCommand();
    void aSendAtTheSiteGoesOnceThePanelLeavesACommandOpen();
    void letsTheLineGoWhenItsPanelSaysNothing();
    void aLaterRelayOfTheSameUserTakesTheLineOverOnceItsPanelIsQuiet();
    void aRelayWhosePanelIsThereKeepsTheLine();
    void putsItsTerminalsFlagsBackAsItFoundThem();

private:
    // The relay as the site's ssh server starts it: no display of any kind.
    QProcess *relay(const QString &device, std::function<void()> inChild = {}, const QStringList &more = {},
                    int index = 0);
    // Standard error of a relay that runs, until it holds a line that matches.
    bool waitUntilSaid(QProcess *process, const QByteArray &part, QByteArray *said, int timeoutMs = 60000);
    // Waits until the relay said it is ready; false, with what it said, when it ended instead.
    bool waitUntilReady(QProcess *process);
    // A shell at the site sending X12, as cron runs one, on the relay's device.
    QProcess *siteShell();

    std::unique_ptr<ProgramRuns> m_runs;
    PtyPair *m_pty = nullptr;
    QByteArray m_said; // standard error of the last relay waited for
};

void TestRelay::init()
{
    m_runs = std::make_unique<ProgramRuns>();
    QVERIFY(m_runs->isValid());
    m_pty = &m_runs->line();
    m_said.clear();
}

void TestRelay::cleanup()
{
    m_pty = nullptr;
    m_runs.reset();
}

QProcess *TestRelay::relay(const QString &device, std::function<void()> inChild, const QStringList &more, int index)
{
    QProcessEnvironment environment = m_runs->environment(index);
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "KAVEL_COM2"})
        environment.remove(QString::fromLatin1(name));
    return m_runs->start({ProgramRuns::executable(), QStringList{QStringLiteral("--relay"), device} + more,
                          environment, {}, std::move(inChild), false});
}

bool TestRelay::waitUntilSaid(QProcess *process, const QByteArray &part, QByteArray *said, int timeoutMs)
{
    process->setReadChannel(QProcess::StandardError);
    QDeadlineTimer deadline(timeoutMs);
    while (!said->contains(part) && process->state() != QProcess::NotRunning && !deadline.hasExpired()) {
        process->waitForReadyRead(100);
        *said += process->readAllStandardError();
    }
    *said += process->readAllStandardError();
    return said->contains(part);
}

bool TestRelay::waitUntilReady(QProcess *process)
{
    const QByteArray ready = statusLine("ready", m_pty->slavePath());
    process->setReadChannel(QProcess::StandardError);
    QDeadlineTimer deadline(60000);
    while (!m_said.contains('\n') && process->state() != QProcess::NotRunning && !deadline.hasExpired()) {
        process->waitForReadyRead(100);
        m_said += process->readAllStandardError();
    }
    m_said += process->readAllStandardError();
    if (m_said == ready)
        return true;
    qWarning("the relay said: %s", m_said.constData());
    return false;
}

QProcess *TestRelay::siteShell()
{
    QProcessEnvironment environment = m_runs->environment(1);
    environment.remove(QStringLiteral("KAVEL_COM2"));
    return m_runs->start({ProgramRuns::executable(),
                          {QStringLiteral("--port"), m_pty->slavePath(), QStringLiteral("--send"), QStringLiteral("X12\\r")},
                          environment,
                          {},
                          {},
                          false});
}

void TestRelay::relaysEveryByteOnceInOrderPacedWhateverTheBursts()
{
    QProcess *site = relay(m_pty->slavePath());
    QVERIFY(waitUntilReady(site));
    // The network hands the relay a hundred bytes at once, then more while it is at them, and
    // the panel goes (its end of the input closed) before they are all out.
    const QByteArray first = pattern(100);
    const QByteArray second = pattern(60, 3);
    QCOMPARE(site->write(first), qint64(first.size()));
    QVERIFY(m_pty->waitForBytes(10));
    const QByteArray unit = QByteArray("KAVEL v2.00\r\n") + QByteArray("\x00\xff\x1a", 3);
    QVERIFY(m_pty->send(unit));
    QCOMPARE(site->write(second), qint64(second.size()));
    QVERIFY(site->waitForBytesWritten(10000));
    QVERIFY(m_pty->waitForBytes(20));
    site->closeWriteChannel();

    QVERIFY(site->waitForFinished(60000));
    QCOMPARE(site->exitStatus(), QProcess::NormalExit);
    QCOMPARE(site->exitCode(), 0);
    m_pty->waitForQuiet(100);
    QCOMPARE(m_pty->receivedBytes(), first + second);
    // The unit's bytes came back as they were, and standard error held the one status line.
    QCOMPARE(site->readAllStandardOutput(), unit);
    QCOMPARE(m_said + site->readAllStandardError(), statusLine("ready", m_pty->slavePath()));
    const StampedWrites writes = m_runs->writes(0);
    QCOMPARE(writes.read().size(), first.size() + second.size());
    QVERIFY2(writes.pacingProblem().isEmpty(), qPrintable(writes.pacingProblem()));
}

void TestRelay::givesEveryByteReceivedToTheLineWhenItsReaderGoes()
{
    // Its standard output leads to a reader that is gone, as the panel's end is once it went.
    QProcess *site = relay(m_pty->slavePath(), [] {
        int ends[2];
        if (::pipe(ends) == 0) {
            ::dup2(ends[1], STDOUT_FILENO);
            ::close(ends[0]);
            ::close(ends[1]);
        }
    });
    QVERIFY(waitUntilReady(site));
    const QByteArray bytes = pattern(30);
    QCOMPARE(site->write(bytes), qint64(bytes.size()));
    QVERIFY(site->waitForBytesWritten(10000));
    QVERIFY(m_pty->waitForBytes(3));
    // The relay hears of it at its first write there; its input stays open.
    QVERIFY(m_pty->send("OK\r\n"));
    QVERIFY(site->waitForFinished(60000));
    QCOMPARE(site->exitStatus(), QProcess::NormalExit);
    QCOMPARE(site->exitCode(), 0);
    m_pty->waitForQuiet(100);
    QCOMPARE(m_pty->receivedBytes(), bytes);
    QVERIFY2(m_runs->writes(0).pacingProblem().isEmpty(), qPrintable(m_runs->writes(0).pacingProblem()));
    QCOMPARE(m_said + site->readAllStandardError(), statusLine("ready", m_pty->slavePath()));
}

void TestRelay::saysWhyTheLineDoesNotOpen_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QString>("words");

    QTest::newRow("no such device") << "missing" << QByteArray("not-found") << "No such file or directory";
    QTest::newRow("a plain file") << "file" << QByteArray("unusable") << "Not a serial device";
    QTest::newRow("a device it may not open") << "mode 000" << QByteArray("permission-denied") << "";
    QTest::newRow("a device another program holds") << "locked" << QByteArray("in-use") << "In use by tst_relay";
    QTest::newRow("a device another user's program holds")
        << "locked by another user" << QByteArray("in-use") << "In use by sleep of user nobody (process ";
    QTest::newRow("a window at the site holds the guard")
        << "window" << QByteArray("in-use") << "a kavelwin window at the site holds the line";
}

void TestRelay::saysWhyTheLineDoesNotOpen()
{
    QFETCH(QString, setting);
    QFETCH(QByteArray, status);
    QFETCH(QString, words);

    QString device = m_pty->slavePath();
    QTemporaryDir folder;
    PtyPair closed;
    QFile plain(folder.filePath(QStringLiteral("ttyUSB0")));
    const QString lockPath = SerialCommDriver::lockFilePath(device);
    const auto removeLock = qScopeGuard([&] {
        if (setting.startsWith(u"locked"))
            QFile::remove(lockPath);
    });
    if (setting == u"missing") {
        device = folder.filePath(QStringLiteral("ttyUSB9"));
    } else if (setting == u"file") {
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        device = plain.fileName();
    } else if (setting == u"mode 000") {
        if (::geteuid() == 0)
            QSKIP("root opens a device of mode 000 all the same; run as a user to see this");
        QVERIFY(closed.isValid());
        device = closed.slavePath();
        QCOMPARE(::chmod(QFile::encodeName(device).constData(), 0), 0);
    } else if (setting == u"locked") {
        // Held as another program holds it: its lock file names a process that runs (this one).
        QFile lock(lockPath);
        QVERIFY(lock.open(QIODevice::WriteOnly | QIODevice::Truncate));
        lock.write(QByteArray::number(QCoreApplication::applicationPid()).rightJustified(10, ' ') + '\n');
    } else if (setting == u"locked by another user") {
        if (::geteuid() != 0)
            QSKIP("only root starts a program as another user; run as root to see this");
        QProcess *other = m_runs->start({QStringLiteral("/bin/sleep"), {QStringLiteral("60")}, {}, {}, [] {
                                             if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                                                 ::_exit(126);
                                         }, false});
        QVERIFY(other->waitForStarted(60000));
        QFile lock(lockPath);
        QVERIFY(lock.open(QIODevice::WriteOnly | QIODevice::Truncate));
        lock.write(QByteArray::number(other->processId()).rightJustified(10, ' ') + '\n');
    } else if (setting == u"window") {
        QProcessEnvironment environment = m_runs->environment(1);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        QProcess *window = m_runs->start({QStringLiteral(JUSTONE_HOST), {QStringLiteral("kavelwin")}, environment, {}, {}, false});
        QVERIFY(window->waitForReadyRead(60000));
        QCOMPARE(window->readLine().trimmed(), QByteArray("first"));
    }

    QProcess *site = relay(device);
    QVERIFY(site->waitForFinished(60000));
    QCOMPARE(site->exitStatus(), QProcess::NormalExit);
    QCOMPARE(site->exitCode(), 1);
    QCOMPARE(site->readAllStandardOutput(), QByteArray());
    // One line, the panel's to read: its status, the device and why.
    const QByteArray said = site->readAllStandardError();
    const QByteArray lead = "kavelwin-relay " + status + ": " + QFile::encodeName(device) + ": ";
    QVERIFY2(said.startsWith(lead) && said.count('\n') == 1 && said.endsWith('\n'), said.constData());
    QVERIFY2(said.contains(words.toUtf8()), said.constData());
    m_pty->waitForQuiet(100);
    QCOMPARE(m_pty->receivedBytes(), QByteArray());
}

void TestRelay::saysLostWhenTheLineGoesWhileItRelays()
{
    QProcess *site = relay(m_pty->slavePath());
    QVERIFY(waitUntilReady(site));
    QCOMPARE(site->write(pattern(100)), qint64(100));
    QVERIFY(m_pty->waitForBytes(5));
    m_pty->closeMaster();
    QVERIFY(site->waitForFinished(60000));
    QCOMPARE(site->exitStatus(), QProcess::NormalExit);
    QCOMPARE(site->exitCode(), 1);
    const QByteArray said = m_said + site->readAllStandardError();
    const QByteArray lost = "kavelwin-relay lost: " + QFile::encodeName(m_pty->slavePath()) + ": ";
    QVERIFY2(said.startsWith(statusLine("ready", m_pty->slavePath()) + lost) && said.count('\n') == 2
                 && said.contains("bytes received were not written\n"),
             said.constData());
}

void TestRelay::aSignalEndsItAfterTheByteUnderWay()
{
    QProcess *site = relay(m_pty->slavePath());
    QVERIFY(waitUntilReady(site));
    const QByteArray bytes = pattern(200);
    QCOMPARE(site->write(bytes), qint64(bytes.size()));
    QVERIFY(site->waitForBytesWritten(10000));
    QVERIFY(m_pty->waitForBytes(5));
    QCOMPARE(::kill(pid_t(site->processId()), SIGTERM), 0);
    QVERIFY(site->waitForFinished(60000));
    QCOMPARE(site->exitStatus(), QProcess::NormalExit);
    QCOMPARE(site->exitCode(), 128 + SIGTERM);
    m_pty->waitForQuiet(100);
    // What reached the line is the start of what came, every byte whole and paced; the rest is
    // counted as given up.
    const QByteArray line = m_pty->receivedBytes();
    QVERIFY(line.size() < bytes.size());
    QCOMPARE(line, bytes.first(line.size()));
    QCOMPARE(m_runs->writes(0).read().size(), line.size());
    QVERIFY2(m_runs->writes(0).pacingProblem().isEmpty(), qPrintable(m_runs->writes(0).pacingProblem()));
    const QByteArray said = site->readAllStandardError();
    QCOMPARE(said, QStringLiteral("kavelwin: stopped by a signal; %1 bytes received were not written\n")
                       .arg(bytes.size() - line.size())
                       .toUtf8());
}

void TestRelay::aSendAtTheSiteGoesThroughTheRelaysLineWhole()
{
    QProcess *site = relay(m_pty->slavePath());
    QVERIFY(waitUntilReady(site));
    const QByteArray body = pattern(40, 1).replace('X', 'x');
    QCOMPARE(site->write(body), qint64(body.size()));
    QVERIFY(m_pty->waitForBytes(5));
    // A shell at the site, as cron runs one, while the panel has the line.
    QProcess *shell = siteShell();
    QVERIFY(shell->waitForFinished(60000));
    QCOMPARE(shell->exitCode(), 0);
    site->closeWriteChannel();
    QVERIFY(site->waitForFinished(60000));
    QCOMPARE(site->exitCode(), 0);

    m_pty->waitForQuiet(100);
    const QByteArray line = m_pty->receivedBytes();
    const qsizetype at = line.indexOf("X12\r");
    QVERIFY2(at > 0 && at < body.size(), line.toHex().constData());
    QCOMPARE(QByteArray(line).remove(at, 4), body);
    // The relay wrote every byte, paced; the shell wrote none itself.
    QCOMPARE(m_runs->writes(0).read().size(), body.size() + 4);
    QVERIFY2(m_runs->writes(0).pacingProblem().isEmpty(), qPrintable(m_runs->writes(0).pacingProblem()));
    QVERIFY(m_runs->writes(1).read().isEmpty());
}

void TestRelay::holdsNoDisplayLibraryWhileItRelays_data()
{
    QTest::addColumn<QByteArray>("library");

    QTest::newRow("Qt Widgets") << QByteArray("/libQt6Widgets.so");
    QTest::newRow("Qt Gui") << QByteArray("/libQt6Gui.so");
    QTest::newRow("an X client library") << QByteArray("/libxcb.so");
    QTest::newRow("an OpenGL library") << QByteArray("/libGL");
}

void TestRelay::holdsNoDisplayLibraryWhileItRelays()
{
    QFETCH(QByteArray, library);

    // A site is a computer by the unit, often without a desktop: nothing of one is loaded.
    QProcess *site = relay(m_pty->slavePath());
    QVERIFY(waitUntilReady(site));
    const QByteArray unit("OK\r\n");
    QVERIFY(m_pty->send(unit));
    QByteArray relayed;
    site->setReadChannel(QProcess::StandardOutput);
    QDeadlineTimer deadline(60000);
    while (relayed.size() < unit.size() && site->waitForReadyRead(int(deadline.remainingTime())))
        relayed += site->readAllStandardOutput();
    QCOMPARE(relayed, unit);

    QFile maps(QStringLiteral("/proc/%1/maps").arg(site->processId()));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    // Read while it runs on Qt, so an empty or foreign table cannot pass.
    QVERIFY(mapped.contains("/libQt6Core.so"));
    QVERIFY2(!mapped.contains(library), library.constData());

    site->closeWriteChannel();
    QVERIFY(site->waitForFinished(60000));
    QCOMPARE(site->exitCode(), 0);
}

void TestRelay::saysWhatItWroteAndAnswersEachKeepAlive()
{
    QProcess *site = relay(m_pty->slavePath(), {}, {QStringLiteral("--framed")});
    QVERIFY(waitUntilReady(site));
    // Every byte value, the escape among them, as commands of the panel's.
    QByteArray bytes;
    QByteArray stream;
    for (int value = 0; value < 256; value += 5) {
        const QByteArray command{1, char(value)};
        bytes += command;
        stream += framed(command);
    }
    stream += framed(QByteArray(3, char(0xFF)));
    bytes += QByteArray(3, char(0xFF));
    QCOMPARE(site->write(stream), qint64(stream.size()));
    QVERIFY(m_pty->waitForBytes(bytes.size()));
    QByteArray said = m_said;
    const QByteArray all = "written: " + QByteArray::number(bytes.size()) + '\n';
    QVERIFY2(waitUntilSaid(site, all, &said), said.constData());
    // Quiet now: a keep-alive is answered all the same, with the same count.
    const qsizetype before = writtenCounts(said).size();
    QCOMPARE(site->write(RelayFrame::keepAlive()), qint64(2));
    QVERIFY(QTest::qWaitFor([&] {
        site->waitForReadyRead(50);
        said += site->readAllStandardError();
        return writtenCounts(said).size() > before;
    }, 60000));
    site->closeWriteChannel();
    QVERIFY(site->waitForFinished(60000));
    QCOMPARE(site->exitCode(), 0);
    said += site->readAllStandardError();

    m_pty->waitForQuiet(100);
    QCOMPARE(m_pty->receivedBytes(), bytes);
    // Never more than it had written, never going back, and every byte told at the end; told
    // at most every quarter second while writing, not once a byte.
    const QList<qint64> counts = writtenCounts(said);
    QVERIFY2(std::is_sorted(counts.cbegin(), counts.cend()), said.constData());
    QCOMPARE(counts.constLast(), qint64(bytes.size()));
    QVERIFY2(counts.size() < bytes.size() / 2, said.constData());
    QCOMPARE(m_runs->writes(0).read().size(), bytes.size());
    QVERIFY2(m_runs->writes(0).pacingProblem().isEmpty(), qPrintable(m_runs->writes(0).pacingProblem()));
}

void TestRelay::aSendAtTheSiteNeverLandsInsideAPanelsCommand()
{
    QProcess *site = relay(m_pty->slavePath(), {}, {QStringLiteral("--framed")});
    QVERIFY(waitUntilReady(site));
    const QByteArray command("AAAAAAZZ\r");
    constexpr int kCommands = 8;
    // Shells at the site, as cron runs them, while the panel's commands go out.
    QList<QProcess *> shells;
    for (int i = 0; i < 3; ++i)
        shells.append(siteShell());
    // Each command comes in pieces, as a slow network hands them over: the relay has the first
    // bytes on the line long before the rest arrives.
    for (int i = 0; i < kCommands; ++i) {
        const QByteArray stream = framed(command);
        for (qsizetype at = 0; at < stream.size(); at += 3) {
            QCOMPARE(site->write(stream.mid(at, 3)), qint64(std::min<qsizetype>(3, stream.size() - at)));
            QVERIFY(site->waitForBytesWritten(10000));
            QThread::msleep(25);
        }
    }
    for (QProcess *shell : shells) {
        QVERIFY2(shell->waitForFinished(60000), qPrintable(ending(shell)));
        QCOMPARE(shell->exitCode(), 0);
    }
    site->closeWriteChannel();
    QVERIFY(site->waitForFinished(60000));
    QCOMPARE(site->exitCode(), 0);

    m_pty->waitForQuiet(100);
    const QByteArray line = m_pty->receivedBytes();
    // Taken apart into whole commands, the line holds the panel's eight and the shells' three,
    // in any order between them, and nothing else.
    qsizetype panels = 0;
    qsizetype sites = 0;
    for (qsizetype at = 0; at < line.size();) {
        if (line.mid(at, command.size()) == command) {
            ++panels;
            at += command.size();
        } else if (line.mid(at, 4) == "X12\r") {
            ++sites;
            at += 4;
        } else {
            QFAIL(qPrintable(QStringLiteral("a command cut at byte %1: %2").arg(at).arg(QString::fromLatin1(line))));
        }
    }
    QCOMPARE(panels, kCommands);
    QCOMPARE(sites, shells.size());
    QVERIFY2(m_runs->writes(0).pacingProblem().isEmpty(), qPrintable(m_runs->writes(0).pacingProblem()));
}

void TestRelay::aSendAtTheSiteGoesOnceThePanelLeavesACommandOpen()
{
    QProcess *site = relay(m_pty->slavePath(), {}, {QStringLiteral("--framed")});
    QVERIFY(waitUntilReady(site));
    // A command begun and never ended: the panel went in the middle of it.
    QCOMPARE(site->write("AB"), qint64(2));
    QVERIFY(m_pty->waitForBytes(2));
    QProcess *shell = siteShell();
    // Time for its request to reach the relay and be held there, on a machine that is not
    // crawling; on one that is, it finds the line free and sends it itself, as it may.
    QTest::qWait(1000);
    QCOMPARE(shell->state(), QProcess::Running);
    site->closeWriteChannel();
    QVERIFY(site->waitForFinished(60000));
    QCOMPARE(site->exitCode(), 0);
    QVERIFY2(shell->waitForFinished(60000), qPrintable(ending(shell)));
    QCOMPARE(shell->exitCode(), 0);
    m_pty->waitForQuiet(100);
    QCOMPARE(m_pty->receivedBytes(), QByteArray("ABX12\r"));
}

void TestRelay::letsTheLineGoWhenItsPanelSaysNothing()
{
    QProcess *site = relay(m_pty->slavePath(), {}, {QStringLiteral("--framed")});
    QVERIFY(waitUntilReady(site));
    // The panel says its last and goes silent, its end of the connection open: the relay waits
    // its deadline, no less, and lets the line go.
    QElapsedTimer quiet;
    quiet.start();
    QCOMPARE(site->write(framed("D1")), qint64(4));
    QVERIFY(m_pty->waitForBytes(2));
    QByteArray said = m_said;
    QVERIFY2(waitUntilSaid(site, "kavelwin-relay silent: ", &said, 120000), said.constData());
    QVERIFY(site->waitForFinished(60000));
    QVERIFY(quiet.elapsed() >= 10000);
    QCOMPARE(site->exitCode(), 1);
    said += site->readAllStandardError();
    QVERIFY2(said.contains(statusLine("silent", m_pty->slavePath()).chopped(1)), said.constData());

    // The device and the guard are free: another relay opens it at once.
    m_said.clear();
    QProcess *next = relay(m_pty->slavePath(), {}, {QStringLiteral("--framed")}, 1);
    QVERIFY(waitUntilReady(next));
    next->closeWriteChannel();
    QVERIFY(next->waitForFinished(60000));
    QCOMPARE(next->exitCode(), 0);
}

void TestRelay::aLaterRelayOfTheSameUserTakesTheLineOverOnceItsPanelIsQuiet()
{
    QProcess *first = relay(m_pty->slavePath(), {}, {QStringLiteral("--framed")});
    QVERIFY(waitUntilReady(first));
    // In the middle of an upload that the network stopped handing over.
    QCOMPARE(first->write(framed("A") + framed("B") + "C"), qint64(3 + 3 + 1));
    QVERIFY(m_pty->waitForBytes(3));

    m_said.clear();
    QProcess *second = relay(m_pty->slavePath(), {}, {QStringLiteral("--framed")}, 1);
    QVERIFY(waitUntilReady(second));
    // The first let go, and told its panel why, before the second said it was ready.
    QVERIFY(first->waitForFinished(60000));
    QCOMPARE(first->exitCode(), 1);
    const QByteArray firstSaid = first->readAllStandardError();
    QVERIFY2(firstSaid.contains(statusLine("taken-over", m_pty->slavePath()).chopped(1)), firstSaid.constData());
    QCOMPARE(second->write(framed("D")), qint64(3));
    QVERIFY(m_pty->waitForBytes(4));
    second->closeWriteChannel();
    QVERIFY(second->waitForFinished(60000));
    QCOMPARE(second->exitCode(), 0);
    m_pty->waitForQuiet(100);
    QCOMPARE(m_pty->receivedBytes(), QByteArray("ABCD"));
}

void TestRelay::aRelayWhosePanelIsThereKeepsTheLine()
{
    QProcess *first = relay(m_pty->slavePath(), {}, {QStringLiteral("--framed")});
    QVERIFY(waitUntilReady(first));
    QCOMPARE(first->write(framed("A")), qint64(3));
    QVERIFY(m_pty->waitForBytes(1));

    // A second panel of the same user: the first one's keeps asking, as a live panel does, so
    // the line stays its own rather than going back and forth between the two.
    QProcess *second = relay(m_pty->slavePath(), {}, {QStringLiteral("--framed")}, 1);
    while (!second->waitForFinished(500)) {
        QCOMPARE(first->write(RelayFrame::keepAlive()), qint64(2));
        QVERIFY(first->waitForBytesWritten(10000));
    }
    QCOMPARE(second->exitCode(), 1);
    const QByteArray said = second->readAllStandardError();
    QVERIFY2(said.startsWith("kavelwin-relay in-use: " + QFile::encodeName(m_pty->slavePath())
                             + ": another connection of this user holds the line (kavelwin --relay, process "
                             + QByteArray::number(first->processId()) + ") and its panel is there"),
             said.constData());
    QCOMPARE(first->state(), QProcess::Running);
    QCOMPARE(first->write(framed("B")), qint64(3));
    QVERIFY(m_pty->waitForBytes(2));
    first->closeWriteChannel();
    QVERIFY(first->waitForFinished(60000));
    QCOMPARE(first->exitCode(), 0);
    m_pty->waitForQuiet(100);
    QCOMPARE(m_pty->receivedBytes(), QByteArray("AB"));
}

void TestRelay::putsItsTerminalsFlagsBackAsItFoundThem()
{
    // At the site's console the relay's input and output are one open terminal, blocking.
    PtyPair console;
    QVERIFY(console.isValid());
    const int terminal = ::open(QFile::encodeName(console.slavePath()).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(terminal >= 0);
    const auto closeTerminal = qScopeGuard([terminal] { ::close(terminal); });
    const int before = ::fcntl(terminal, F_GETFL);
    QVERIFY(!(before & O_NONBLOCK));
    QProcess *site = relay(m_pty->slavePath(), [terminal] {
        ::dup2(terminal, STDIN_FILENO);
        ::dup2(terminal, STDOUT_FILENO);
    });
    QVERIFY(waitUntilReady(site));
    QVERIFY(::fcntl(terminal, F_GETFL) & O_NONBLOCK);
    QCOMPARE(::kill(pid_t(site->processId()), SIGTERM), 0);
    QVERIFY(site->waitForFinished(60000));
    QCOMPARE(site->exitCode(), 128 + SIGTERM);
    QCOMPARE(::fcntl(terminal, F_GETFL), before);
}

QTEST_GUILESS_MAIN(TestRelay)
#include "tst_relay.moc"
