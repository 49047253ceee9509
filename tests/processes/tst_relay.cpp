// SPDX-License-Identifier: GPL-3.0-or-later
// The program at a remote site, as OpenSSH's server starts it: the real program with --relay
// on a pseudo-terminal, its standard input and output pipes of the test's, no display.
#include "ProgramRuns.h"

#include "SerialCommDriver.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <functional>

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

private:
    // The relay as the site's ssh server starts it: no display of any kind.
    QProcess *relay(const QString &device, std::function<void()> inChild = {});
    // Waits until the relay said it is ready; false, with what it said, when it ended instead.
    bool waitUntilReady(QProcess *process);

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

QProcess *TestRelay::relay(const QString &device, std::function<void()> inChild)
{
    QProcessEnvironment environment = m_runs->environment(0);
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "KAVEL_COM2"})
        environment.remove(QString::fromLatin1(name));
    return m_runs->start({ProgramRuns::executable(), {QStringLiteral("--relay"), device}, environment, {},
                          std::move(inChild), false});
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
        if (setting == u"locked")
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
    QProcessEnvironment environment = m_runs->environment(1);
    environment.remove(QStringLiteral("KAVEL_COM2"));
    QProcess *shell = m_runs->start({ProgramRuns::executable(),
                                     {QStringLiteral("--port"), m_pty->slavePath(), QStringLiteral("--send"),
                                      QStringLiteral("X12\\r")},
                                     environment,
                                     {},
                                     {},
                                     false});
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

QTEST_GUILESS_MAIN(TestRelay)
#include "tst_relay.moc"
