// SPDX-License-Identifier: GPL-3.0-or-later
#include "Comm.h"
#include "PtyPair.h"
#include "StderrCapture.h"
#include "SerialCommDriver.h"
#include "SerialReasons.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <optional>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <pty.h>
#include <termios.h>
#include <sys/file.h>
#include <unistd.h>

namespace {
using TPort = TComm::TPort;
using TCommEvent = TComm::TCommEvent;

// A component on the pseudo-terminal, collecting what it receives the way the monitor does.
struct Line
{
    // Sets everything up but leaves the open to the test's own Loaded(), so that a test can change
    // settings or queue bytes first. Without a pseudo-terminal it returns early and comm and
    // driver stay null, which is why the tests check pty.isValid() before they touch either.
    explicit Line(quint16 readBufferSize = 2048, int bytesPerRead = 1)
    {
        if (!pty.isValid())
            return;
        // The variable stays set for the whole process, so another TComm set to COM2 in the same
        // test finds this same device.
        qputenv("KAVEL_COM2", pty.slavePath().toLocal8Bit());
        auto owned = std::make_unique<SerialCommDriver>();
        // Taken before the move below: afterwards the component owns the driver, and this pointer
        // is good only as long as comm lives.
        driver = owned.get();
        comm = std::make_unique<TComm>(nullptr, std::move(owned));
        // Takes the announced bytes in portions of at most bytesPerRead: a Count of 5 with
        // portions of 2 is read as 2, 2 and 1. Count and total are noted before the reading, so
        // they tell what was announced and not what was read.
        comm->setOnReceive([this, bytesPerRead](QObject *, quint16 Count) {
            ++notifications;
            counts << Count;
            QByteArray chunk(bytesPerRead, '\0');
            for (int left = Count; left > 0;) {
                const int got = comm->Read(chunk.data(), quint16(qMin(left, bytesPerRead)));
                // A read that gives nothing leaves the loop; left would not shrink any more and
                // the handler would never return.
                if (got <= 0)
                    break;
                received.append(chunk.constData(), got);
                left -= got;
            }
            // Called last, so that the hook sees received with the whole notification in it. It
            // may run an event loop of its own, and that is how the tests hold a handler up.
            if (afterReceive)
                afterReceive();
        });
        comm->setPort(TPort::tptTwo);
        comm->setReadBufferSize(readBufferSize);
    }

    // Reaches the port through the driver's child objects, since the tests have to look at its
    // buffer and its errors directly. Null while the driver has no such child.
    QSerialPort *serialPort() const
    {
        const auto ports = driver->findChildren<QSerialPort *>();
        return ports.isEmpty() ? nullptr : ports.first();
    }

    // Declared before comm and so destroyed after it: the component is gone before its far end
    // goes, and no hang-up is heard at the end of a test.
    PtyPair pty;
    SerialCommDriver *driver = nullptr;
    std::unique_ptr<TComm> comm;
    QByteArray received;
    std::function<void()> afterReceive;
    // One entry per notification, in order: the sum tells whether bytes were announced twice or
    // not at all, the entries how they were grouped.
    QList<quint16> counts;
    int notifications = 0;
};

// A linear congruential sequence from a fixed seed, so each call gives the same bytes and a lost,
// doubled or swapped byte shows in a comparison. The first step leaves x at 3554416254, and its
// bits 16 to 23 give the byte 0xDC.
QByteArray pattern(int size)
{
    QByteArray bytes(size, '\0');
    quint32 x = 12345;
    for (char &b : bytes) {
        x = x * 1103515245u + 12345u;
        // The low bits of such a sequence repeat after a few steps, the lowest after two, so the
        // byte is taken from higher up.
        b = char(x >> 16);
    }
    return bytes;
}

// Opens path as COM2 in a child of the user nobody, in no group at all. Gives what the driver
// said on standard error, then a line with what OpenComm returned and LastOpenError; nothing
// when the child did not get that far.
std::optional<QByteArray> openAsNobody(const QString &path, const QString &remedy = {})
{
    // The array hides the function of the same name, hence the :: in the call below.
    int pipe[2];
    if (::pipe(pipe) != 0)
        return std::nullopt;
    // The rights are given up in a child because a process that has dropped root cannot take it
    // back, and the remaining tests may still need it.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        // The order matters: once setuid has succeeded the child is no longer root and could
        // change neither its groups nor its group id. A refusal of any of the three ends the child
        // with status 2, which the caller gets as nullopt; a caller that is not root ends here.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        // Its standard-error line comes first down the pipe, then what the driver returned.
        ::dup2(pipe[1], STDERR_FILENO);
        // Built after the change of user and the redirection, so the open is tried with nobody's
        // rights and its message goes into the pipe.
        SerialCommDriver driver;
        driver.SetDevicePath(QStringLiteral("COM2:"), path);
        if (!remedy.isEmpty())
            driver.SetOpenRemedy(QStringLiteral("COM2:"), remedy);
        // A result of zero or more is the id that CloseComm takes, a negative one the reason for
        // the refusal.
        const int result = driver.OpenComm(QStringLiteral("COM2:"), 2048, 2048);
        const QByteArray returned = QByteArray::number(result) + ' ' + driver.LastOpenError().toUtf8();
        // No newline at the end: a caller that splits the output at newlines gets one part for
        // each line the driver said, and this as the last.
        [[maybe_unused]] auto written = ::write(pipe[1], returned.constData(), size_t(returned.size()));
        // What it opened leaves no lock behind.
        if (result >= 0)
            driver.CloseComm(result);
        ::_exit(0);
    }
    ::close(pipe[1]);
    QByteArray output;
    char buffer[512];
    // The end of the pipe is seen once no write end is open, which is why the parent has closed
    // its own above. Reading comes before waitpid, so a child with much to say cannot block on a
    // full pipe while the parent waits for it.
    for (ssize_t got; (got = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, got);
    ::close(pipe[0]);
    int status = 0;
    // A failed fork is caught here and not earlier, so that both pipe ends are closed on that way
    // too. It has to be tested first: waitpid with -1 would wait for any child of the process.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return output;
}
} // namespace

// The tests put the real driver on kernel pseudo-terminals and look from both ends: at what TComm
// reports and at what the far end gets. Most of them work through Line; those that need a far end
// that stalls, vanishes or is replaced build their own. A few need root, or programs such as flock
// and sleep, and the root ones skip themselves without it.
class TestSerialDriver : public QObject
{
    Q_OBJECT

private slots:
    void findsTheDeviceOfEachPortName_data();
    void findsTheDeviceOfEachPortName();

    void writtenBytesReachTheFarEndInOrder();
    void tellsWhenEachWriteLeft();
    void appliesTheLineSettingsToTheDevice();
    void farEndBytesReachOnReceiveWithTheirCount();
    void aBurstArrivesWholeAndInOrder_data();
    void aBurstArrivesWholeAndInOrder();
    void receivesWhileTheCallerWaitsInANestedLoop();
    void whatArrivesWhileTheHandlerWaitsIsToldOnceAfterIt();
    void discardsWhatWaitedBeforeTheOpen();
    void reportsLineEventsThatWereAskedFor();

    void farEndHangingUpIsRecordedOnceAndDoesNotSpin();
    void aStalledLineKeepsItsPortAndLosesNothingItTook();
    void rejectsWhatIsNoSerialPort_data();
    void rejectsWhatIsNoSerialPort();
    void aFailedOpenSaysTheRemedyItsOwnerGave_data();
    void aFailedOpenSaysTheRemedyItsOwnerGave();
    void aSecondOpenOfTheSameDeviceFails();
    void opensTheDeviceTheComponentNames();
    void namesTheDialoutGroupOnlyWhereItIsTheCause_data();
    void namesTheDialoutGroupOnlyWhereItIsTheCause();
    void aRefusedDeviceNamesTheRemedyOnlyWhereItHelps_data();
    void aRefusedDeviceNamesTheRemedyOnlyWhereItHelps();
    void aStaleLockFileDoesNotBlockThePort_data();
    void aStaleLockFileDoesNotBlockThePort();
    void aLockOfARunningProgramSaysWhoHasThePort();
    void aStaleLockOfAnotherUserDoesNotBlock();
    void aHolderOfTheDevicesLockKeepsThePort();
    void hangingUpIsUnpluggedAndANewDeviceAtThePathIsOpened_data();
    void hangingUpIsUnpluggedAndANewDeviceAtThePathIsOpened();
};

void TestSerialDriver::findsTheDeviceOfEachPortName_data()
{
    QTest::addColumn<QByteArray>("variable");
    // A null value means the variable is unset for the row, an empty one that it is set to
    // nothing.
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("path");

    // The system port's number is one below that of the name: COM2: gives ttyS1 and COM3: gives
    // ttyS2. COM0: has no such port and gives no path.
    QTest::newRow("COM2: with no variable is the second system port")
        << QByteArray("KAVEL_COM2") << QByteArray() << QStringLiteral("COM2:") << QStringLiteral("/dev/ttyS1");
    QTest::newRow("COM1: is the first") << QByteArray("KAVEL_COM1") << QByteArray() << QStringLiteral("COM1:")
                                        << QStringLiteral("/dev/ttyS0");
    // The device need not exist: only the choice of the path is tested, nothing is opened.
    QTest::newRow("KAVEL_COM2 names any path") << QByteArray("KAVEL_COM2") << QByteArray("/dev/ttyUSB0")
                                               << QStringLiteral("COM2:") << QStringLiteral("/dev/ttyUSB0");
    QTest::newRow("KAVEL_COM8 for COM8:") << QByteArray("KAVEL_COM8") << QByteArray("/dev/pts/7")
                                          << QStringLiteral("COM8:") << QStringLiteral("/dev/pts/7");
    QTest::newRow("an empty variable counts as unset")
        << QByteArray("KAVEL_COM3") << QByteArray("") << QStringLiteral("COM3:") << QStringLiteral("/dev/ttyS2");
    QTest::newRow("not a port name") << QByteArray("KAVEL_COM1") << QByteArray() << QStringLiteral("LPT1:")
                                     << QString();
    QTest::newRow("no port 0") << QByteArray("KAVEL_COM0") << QByteArray() << QStringLiteral("COM0:") << QString();
}

void TestSerialDriver::findsTheDeviceOfEachPortName()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    QFETCH(QString, name);
    QFETCH(QString, path);

    // The value alone would not do for putting things back: whether the variable was set at all is
    // kept beside it, as the two cases are restored differently.
    const QByteArray saved = qgetenv(variable.constData());
    const bool wasSet = qEnvironmentVariableIsSet(variable.constData());
    // isNull and not isEmpty: QByteArray("") is empty but not null, and its row has to set the
    // variable to nothing instead of removing it.
    if (value.isNull())
        qunsetenv(variable.constData());
    else
        qputenv(variable.constData(), value);
    const QString found = SerialCommDriver().DefaultDevice(name);
    if (wasSet)
        qputenv(variable.constData(), saved);
    else
        qunsetenv(variable.constData());
    // Compared only after the environment is restored, because a failed QCOMPARE returns from the
    // function at once.
    QCOMPARE(found, path);
}

void TestSerialDriver::writtenBytesReachTheFarEndInOrder()
{
    Line line;
    QVERIFY(line.pty.isValid());
    line.comm->Loaded();
    QVERIFY(line.comm->isOpen());

    // Each byte value once, among them those a terminal that is not raw would change or act on,
    // such as carriage return, Ctrl-C and Ctrl-S.
    QByteArray every(256, '\0');
    for (int i = 0; i < 256; ++i)
        every[i] = char(i);
    for (char byte : every)
        line.comm->Write(&byte, 1);
    // Four bytes in a single write after 256 single ones: both ways have to keep the order.
    line.comm->Write("K71\r", 4);
    const QByteArray expected = every + "K71\r";
    QVERIFY(line.pty.waitForBytes(expected.size()));
    QCOMPARE(line.pty.receivedBytes(), expected);
    QVERIFY(!line.comm->errorFlag());
}

// The sender counts each pause from this moment, so it must be the write's own.
void TestSerialDriver::tellsWhenEachWriteLeft()
{
    using Clock = std::chrono::steady_clock;
    Line line;
    QVERIFY(line.pty.isValid());
    // No time before the open, none after an open without a write, and none again once the port is
    // given up: a time from an earlier line must not be taken for one of this line.
    QVERIFY(!line.comm->lastWriteTime());
    line.comm->Loaded();
    QVERIFY(line.comm->isOpen());
    QVERIFY(!line.comm->lastWriteTime());
    for (const char byte : {'K', '7'}) {
        // The clock is read on both sides of the write, so the time reported has to be the write's
        // own: one taken when it was queued earlier or noticed later would fall outside.
        const Clock::time_point before = Clock::now();
        QCOMPARE(line.comm->Write(&byte, 1), 1);
        const Clock::time_point after = Clock::now();
        const auto left = line.comm->lastWriteTime();
        QVERIFY(left);
        QVERIFY(*left >= before);
        QVERIFY(*left <= after);
    }
    line.comm->setPort(TPort::tptNone);
    QVERIFY(!line.comm->lastWriteTime());
}

void TestSerialDriver::appliesTheLineSettingsToTheDevice()
{
    Line line;
    QVERIFY(line.pty.isValid());
    // Set before Loaded(), so this half tests what the open itself applies; the second half
    // changes the open port.
    line.comm->setBaudRate(TComm::TBaudRate::tbr19200);
    line.comm->setParity(TComm::TParity::tpEven);
    line.comm->setDataBits(TComm::TDataBits::tdbSeven);
    line.comm->setStopBits(TComm::TStopBits::tsbTwo);
    line.comm->Loaded();
    QVERIFY(line.comm->isOpen());

    // The program holds the slave exclusively, so only root could open it again; the master
    // reads the slave's settings for anyone.
    const auto termiosOf = [&] {
        termios t{};
        // The lambda returns a termios, so QVERIFY, which leaves with a bare return, cannot be
        // used in it.
        if (::tcgetattr(line.pty.masterFd(), &t) != 0)
            qFatal("tcgetattr on the master: %s", std::strerror(errno));
        return t;
    };
    // A pseudo-terminal keeps speed and stop bits but always runs 8 bits without parity, so
    // only those two show here.
    termios t = termiosOf();
    QCOMPARE(::cfgetospeed(&t), speed_t(B19200));
    // The flag is set for two stop bits and clear for one.
    QVERIFY(t.c_cflag & CSTOPB);

    // Changed in place on the open port.
    line.comm->setBaudRate(TComm::TBaudRate::tbr2400);
    line.comm->setStopBits(TComm::TStopBits::tsbOne);
    t = termiosOf();
    QCOMPARE(::cfgetospeed(&t), speed_t(B2400));
    QVERIFY(!(t.c_cflag & CSTOPB));
    QVERIFY(line.comm->isOpen());
    QVERIFY(!line.comm->errorFlag());
}

void TestSerialDriver::farEndBytesReachOnReceiveWithTheirCount()
{
    Line line;
    QVERIFY(line.pty.isValid());
    line.comm->Loaded();
    QVERIFY(line.comm->isOpen());

    // Far fewer bytes than the receive threshold: they are announced all the same.
    QVERIFY(line.pty.send("OK\r"));
    // qWaitFor keeps the event loop running, and without that the bytes would never be noticed and
    // the handler never called.
    QVERIFY(QTest::qWaitFor([&] { return line.received.size() >= 3; }));
    QCOMPARE(line.received, QByteArray("OK\r"));
    // How the three bytes are grouped is left to timing: one call of 3 or three calls of 1 are
    // both right. Only the sum is fixed, and no call may announce nothing.
    int total = 0;
    for (quint16 count : line.counts) {
        QVERIFY(count > 0);
        total += count;
    }
    QCOMPARE(total, 3);

    // A second reply gets its own notification.
    QVERIFY(line.pty.send("V2.0"));
    QVERIFY(QTest::qWaitFor([&] { return line.received.size() >= 7; }));
    QCOMPARE(line.received, QByteArray("OK\rV2.0"));
    QVERIFY(!line.comm->errorFlag());
}

void TestSerialDriver::aBurstArrivesWholeAndInOrder_data()
{
    QTest::addColumn<int>("queueSize");
    QTest::addColumn<int>("bytesPerRead");

    QTest::newRow("default queue, one byte per Read as the monitor reads") << 2048 << 1;
    QTest::newRow("default queue, the whole count per Read") << 2048 << 2048;
    // With at most 16 bytes announced at a time, the burst of 10000 takes at least 625
    // notifications, so the rest has to be announced again and again without a new arrival to
    // prompt it.
    QTest::newRow("a queue far smaller than the burst") << 16 << 1;
}

void TestSerialDriver::aBurstArrivesWholeAndInOrder()
{
    QFETCH(int, queueSize);
    QFETCH(int, bytesPerRead);

    Line line(quint16(queueSize), bytesPerRead);
    QVERIFY(line.pty.isValid());
    line.comm->Loaded();
    QVERIFY(line.comm->isOpen());

    // Waits in an event loop as the program does; a polling wait would hold up every turn.
    const QByteArray burst = pattern(10000);
    QEventLoop wait;
    // Quits from inside the handler that takes the last byte. The hook is in place before the
    // burst is sent, so that moment cannot be missed.
    line.afterReceive = [&] {
        if (line.received.size() >= burst.size())
            wait.quit();
    };
    // Ends a wait for bytes that never come; the size check below then fails instead of the test
    // hanging. With the loop as its receiver, the timer does nothing once the loop is gone.
    QTimer::singleShot(20000, &wait, &QEventLoop::quit);
    QVERIFY(line.pty.send(burst));
    wait.exec();
    // The size goes first, so that a failure tells lost bytes from bytes in the wrong order.
    QCOMPARE(line.received.size(), burst.size());
    QVERIFY(line.received == burst);
    for (quint16 count : line.counts)
        QVERIFY(count <= queueSize);
    QVERIFY(!line.comm->errorFlag());
}

void TestSerialDriver::receivesWhileTheCallerWaitsInANestedLoop()
{
    Line line;
    QVERIFY(line.pty.isValid());
    line.comm->Loaded();

    bool waiting = false;
    int receivedWhileWaiting = 0;
    // Started from the event loop of the qWaitFor below, so that the loop inside runs nested in
    // another one.
    QTimer::singleShot(0, [&] {
        // A send pausing between two bytes, in a loop of its own.
        waiting = true;
        QVERIFY(line.pty.send("R"));
        QEventLoop pause;
        QTimer wake;
        // Looks every millisecond whether the handler has run. Only the nested loop is turning
        // then, so a byte in received proves that it was delivered there.
        QObject::connect(&wake, &QTimer::timeout, &pause, [&] {
            if (!line.received.isEmpty())
                pause.quit();
        });
        wake.start(1);
        QTimer::singleShot(10000, &pause, &QEventLoop::quit);
        pause.exec();
        receivedWhileWaiting = int(line.received.size());
        waiting = false;
    });
    // waiting is false at the start as well; the second half keeps the condition from holding
    // before the timer has run.
    QVERIFY(QTest::qWaitFor([&] { return !waiting && receivedWhileWaiting > 0; }));
    QCOMPARE(line.received, QByteArray("R"));
}

void TestSerialDriver::whatArrivesWhileTheHandlerWaitsIsToldOnceAfterIt()
{
    Line line;
    QVERIFY(line.pty.isValid());
    line.comm->Loaded();
    QVERIFY(line.comm->isOpen());

    // The first handler waits in a loop of its own, as a handler's pause does, while two more
    // bytes come one by one; it goes on once the port has taken both.
    QByteArray toCome = "BC";
    bool waited = false;
    line.afterReceive = [&] {
        // Only the first call waits. The second one, which brings the other two bytes, finds the
        // flag set and returns.
        if (std::exchange(waited, true))
            return;
        QEventLoop pause;
        QTimer look;
        QObject::connect(&look, &QTimer::timeout, &pause, [&] {
            // A has been read by now, so this counts only what came since. At 0 with "BC" to come,
            // B is sent; at 1 with "C" left, C is sent; at 2 the wait is over. Each byte goes out
            // only after the port has taken the one before, so they are separate arrivals.
            const qint64 taken = line.serialPort()->bytesAvailable();
            if (taken == 2)
                pause.quit();
            else if (taken == 2 - toCome.size() && line.pty.send(toCome.left(1)))
                toCome.remove(0, 1);
        });
        look.start(1);
        QTimer::singleShot(10000, &pause, &QEventLoop::quit);
        pause.exec();
    };
    QVERIFY(line.pty.send("A"));
    QVERIFY(QTest::qWaitFor([&] { return line.received.size() >= 3; }));
    QCOMPARE(line.received, QByteArray("ABC"));
    // A was announced alone, then B and C together in one call: nothing was announced inside the
    // waiting handler, and the two arrivals did not make two calls.
    QCOMPARE(line.counts, QList<quint16>({1, 2}));

    // Nothing new, nothing more.
    QTest::qWait(200);
    QCOMPARE(line.notifications, 2);
}

void TestSerialDriver::discardsWhatWaitedBeforeTheOpen()
{
    Line line;
    QVERIFY(line.pty.isValid());
    QVERIFY(line.pty.send("stale"));
    // The bytes have to be in the slave's queue before the open. Any that came later would be new
    // input, and the open would be right to keep them.
    QTRY_COMPARE(line.pty.waitingAtSlave(), qsizetype(5));
    line.comm->Loaded();
    QVERIFY(line.pty.send("new"));
    QVERIFY(QTest::qWaitFor([&] { return line.received.size() >= 3; }));
    // Gives stale bytes that slipped through the time to show up in the comparison.
    QTest::qWait(50);
    QCOMPARE(line.received, QByteArray("new"));
}

void TestSerialDriver::reportsLineEventsThatWereAskedFor()
{
    Line line;
    QVERIFY(line.pty.isValid());
    line.comm->setEvents({TCommEvent::tceRxChar, TCommEvent::tceTxEmpty});
    QList<TComm::TCommEvents> seen;
    line.comm->setOnEvent([&](QObject *, TComm::TCommEvents CommEvent) { seen << CommEvent; });
    line.comm->Loaded();

    QVERIFY(line.pty.send("x"));
    QVERIFY(QTest::qWaitFor([&] {
        // Events may come grouped with others or in several calls, so it is enough that one of the
        // sets holds the one asked for.
        return std::any_of(seen.begin(), seen.end(), [](auto e) { return e.contains(TCommEvent::tceRxChar); });
    }));
    QVERIFY(line.comm->Read(nullptr, 0) == 0);
}

void TestSerialDriver::farEndHangingUpIsRecordedOnceAndDoesNotSpin()
{
    Line line;
    QVERIFY(line.pty.isValid());
    line.comm->setEvents({TCommEvent::tceRxChar, TCommEvent::tceTxEmpty, TCommEvent::tceErr});
    int events = 0;
    line.comm->setOnEvent([&](QObject *, TComm::TCommEvents) { ++events; });
    line.comm->Loaded();
    QVERIFY(line.comm->isOpen());
    QSerialPort *port = line.serialPort();
    QVERIFY(port);
    int errors = 0;
    // Counts at the port itself: an error that repeats without end would not show in the
    // component's flag, which is merely set again.
    connect(port, &QSerialPort::errorOccurred, this, [&](QSerialPort::SerialPortError e) {
        if (e != QSerialPort::NoError)
            ++errors;
    });

    // Caught from before the hang-up, so that its one line is among those counted below.
    StderrCapture stderrLines;
    line.pty.closeMaster();
    QVERIFY(QTest::qWaitFor([&] { return line.comm->errorFlag(); }));

    // A device that keeps failing would keep the loop busy; a closed one stays quiet.
    const int errorsBefore = errors;
    // Taken once the error is known; in the half second after it neither errors nor notifications
    // may grow.
    const int notificationsBefore = line.notifications + events;
    QTest::qWait(500);
    QCOMPARE(errors, errorsBefore);
    QCOMPARE(line.notifications + events, notificationsBefore);
    QVERIFY(errors <= 3);
    QVERIFY(!port->isOpen());

    // Later use is harmless.
    for (int i = 0; i < 10; ++i)
        line.comm->Write("D1", 2);
    char byte = '.';
    // A line that was open and failed gives a negative result and leaves the buffer alone.
    QVERIFY(line.comm->Read(&byte, 1) < 0);
    QCOMPARE(byte, '.');
    QVERIFY(line.comm->errorFlag());

    const QStringList lines = stderrLines.lines();
    // Ten writes and a read on the dead line came after the hang-up, and none of them may add a
    // line.
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().contains(QStringLiteral("COM2 is %1: the line hung up").arg(line.pty.slavePath())),
             qPrintable(lines.first()));
    // The component goes while the counters and the capture still exist: the handlers hold them by
    // reference, and line, declared first, would otherwise be the last to be destroyed.
    line.comm.reset();
}

void TestSerialDriver::aStalledLineKeepsItsPortAndLosesNothingItTook()
{
    // A far end that reads nothing for now, unlike PtyPair's.
    int master = -1;
    int slave = -1;
    char name[256] = {};
    termios raw{};
    ::cfmakeraw(&raw);
    QCOMPARE(::openpty(&master, &slave, name, &raw, nullptr), 0);
    // Set up before comm and so run after its destructor: the component is gone before the far end
    // is closed.
    const auto closeBoth = qScopeGuard([&] {
        ::close(master);
        ::close(slave);
    });
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    qputenv("KAVEL_COM2", name);
    TComm comm;
    comm.setPort(TPort::tptTwo);
    comm.Loaded();
    QVERIFY(comm.isOpen());

    // Fill the kernel's buffer and the output queue until the queue refuses.
    const QByteArray chunk = pattern(512);
    int chunks = 0;
    // Events are processed in between so that the driver can hand queued bytes on to the kernel.
    // The cap of 10000 chunks, about 5 MB, ends the loop if the queue never refuses.
    while (!comm.errorFlag() && chunks < 10000) {
        comm.Write(chunk.constData(), quint16(chunk.size()));
        QCoreApplication::processEvents();
        ++chunks;
    }
    QVERIFY(comm.errorFlag());
    // At least one chunk was taken before the refusal, or there would be nothing to check below.
    QVERIFY(chunks > 1);

    // The far end catches up: what the queue took arrives whole, and the port goes on.
    QByteArray arrived;
    const auto drain = [&] {
        char buffer[4096];
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got > 0)
            arrived.append(buffer, got);
        return got;
    };
    // The inner loop empties the kernel's buffer until the non-blocking read finds nothing; the
    // waiting around it lets the driver write more into the room made.
    QVERIFY(QTest::qWaitFor([&] {
        while (drain() > 0) {
        }
        // The last chunk is the one that was refused, so one less has to arrive: after 9 chunks, 8
        // times 512 or 4096 bytes.
        return arrived.size() >= qsizetype(chunks - 1) * chunk.size();
    }));
    // Each write was the same chunk, so each whole stretch of 512 has to equal it; a byte lost
    // anywhere would shift those that follow.
    for (qsizetype at = 0; at + chunk.size() <= arrived.size(); at += chunk.size())
        QVERIFY(arrived.mid(at, chunk.size()) == chunk);
    QVERIFY(comm.isOpen());
    arrived.clear();
    comm.Write("Z", 1);
    // Only the end is looked at, as bytes still on their way may come in ahead of the new one.
    QVERIFY(QTest::qWaitFor([&] {
        drain();
        return arrived.endsWith('Z');
    }));
}

void TestSerialDriver::rejectsWhatIsNoSerialPort_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("said"); // on standard error, after "COM2 is <path>: "

    QTest::newRow("a missing path") << QStringLiteral("missing") << QStringLiteral("No such file or directory")
                                    << QStringLiteral("not found");
    QTest::newRow("a directory") << QStringLiteral("directory") << QStringLiteral("Is a directory")
                                 << QStringLiteral("is a directory");
    QTest::newRow("a regular file") << QStringLiteral("file") << QStringLiteral("Not a serial device")
                                    << QStringLiteral("not a serial device");
    QTest::newRow("a device that is no terminal")
        << QStringLiteral("/dev/null") << QStringLiteral("Not a serial device") << QStringLiteral("not a serial device");
    // Terminals, but no line to a unit: the user's own screen, or a master nothing is attached to.
    const auto terminal = [](const char *name, const QString &path, const char *what) {
        // The reason and the line on standard error differ only in their first letter, so both are
        // made from the same words.
        QTest::newRow(name) << path << QStringLiteral("Not a serial device: ") + QLatin1String(what)
                            << QStringLiteral("not a serial device: ") + QLatin1String(what);
    };
    terminal("the controlling terminal", QStringLiteral("/dev/tty"), "the controlling terminal");
    terminal("the multiplexer", QStringLiteral("/dev/ptmx"), "a pseudo-terminal master");
    terminal("a pseudo-terminal master", QStringLiteral("master"), "a pseudo-terminal master");
    terminal("the console", QStringLiteral("/dev/console"), "the system console");
    terminal("a virtual console", QStringLiteral("/dev/tty1"), "a virtual console");
}

void TestSerialDriver::rejectsWhatIsNoSerialPort()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QFETCH(QString, said);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString path = kind;
    if (kind == u"missing")
        path = dir.filePath(QStringLiteral("no-such-port"));
    else if (kind == u"directory")
        path = dir.path();
    else if (kind == u"file")
        path = dir.filePath(QStringLiteral("ttyS9"));
    PtyPair pty;
    // A master has no path of its own in /dev/pts; the process's own descriptor folder gives it a
    // name the component can be pointed at.
    if (kind == u"master")
        path = QStringLiteral("/proc/self/fd/%1").arg(pty.masterFd());
    else if (kind.startsWith(u"/dev/") && !QFileInfo::exists(kind))
        QSKIP("no such device on this machine");
    // Read back at the end: a refused open must neither write to the file nor cut it short.
    const QByteArray content("untouched");
    if (kind == u"file") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    qputenv("KAVEL_COM2", QFile::encodeName(path));

    StderrCapture stderrLines;
    {
        // In a scope of its own, so that the lines are counted after the component is destroyed
        // and its closing is covered too.
        TComm comm;
        comm.setPort(TPort::tptTwo);
        comm.Loaded();
        QVERIFY(comm.errorFlag());
        QVERIFY(!comm.isOpen());
        // Only a missing path counts as a device that may still turn up; the others are there but
        // will not do.
        QCOMPARE(comm.lineState(), kind == u"missing" ? TComm::LineState::NotFound : TComm::LineState::Unusable);
        QCOMPARE(comm.lineProblem(), reason);
        comm.Write("D1", 2);
        char byte = '.';
        // The port was never open, and the read gives 0; after a line that failed while open it is
        // negative.
        QCOMPARE(comm.Read(&byte, 1), 0);
    }
    const QStringList lines = stderrLines.lines();
    QCOMPARE(lines.size(), 1);
    // One line for the whole life of the component: the write and the read without a port say
    // nothing of their own.
    QCOMPARE(lines.first(), QStringLiteral("%1: COM2 is %2: %3").arg(QCoreApplication::applicationName(), path, said));
    if (kind == u"file") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), content);
    }
}

void TestSerialDriver::aFailedOpenSaysTheRemedyItsOwnerGave_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("remedy");
    QTest::addColumn<QString>("said"); // on standard error, after "COM2 is <path>: "

    const QString wayOut = QStringLiteral("choose the unit's port with --port DEVICE or the port chooser");
    QTest::newRow("a guessed device missing: the way out") << "missing" << wayOut << "not found; " + wayOut;
    QTest::newRow("a guessed device that is no serial port: the way out")
        << "file" << wayOut << "not a serial device; " + wayOut;
    QTest::newRow("a chosen device missing: the reason alone") << "missing" << QString() << "not found";
}

void TestSerialDriver::aFailedOpenSaysTheRemedyItsOwnerGave()
{
    QFETCH(QString, kind);
    QFETCH(QString, remedy);
    QFETCH(QString, said);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("ttyUSB7"));
    if (kind == u"file") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const QString program = QCoreApplication::applicationName();
    StderrCapture stderrLines;
    TComm comm;
    comm.setPort(TPort::tptTwo);
    comm.setDevice(path);
    comm.setRemedy(remedy);
    comm.Loaded();
    QVERIFY(!comm.isOpen());
    QCOMPARE(comm.Remedy(), remedy);
    // Taken back, the remedy is gone from the next report.
    comm.setRemedy({});
    // Naming the same device again makes a second attempt, and so a second report.
    comm.setDevice(path);
    // The second line is the first one cut at its semicolon: "not found; choose ..." becomes "not
    // found". Words without a semicolon stay as they are, so without a remedy the two lines are
    // equal.
    const QStringList expected{QStringLiteral("%1: COM2 is %2: %3").arg(program, path, said),
                               QStringLiteral("%1: COM2 is %2: %3").arg(program, path, said.section(u';', 0, 0))};
    QCOMPARE(stderrLines.lines(), remedy.isEmpty() ? expected.mid(0, 1) + expected.mid(0, 1) : expected);
}

// The component holds the device it was given; the driver opens what it is handed at each
// open, and its own choice once that is given back.
void TestSerialDriver::opensTheDeviceTheComponentNames()
{
    Line line; // KAVEL_COM2: its pseudo-terminal is the driver's own choice for COM2
    PtyPair chosen;
    QVERIFY(line.pty.isValid());
    QVERIFY(chosen.isValid());
    // Counts what the far end has before the write and waits for one byte more, so that a byte
    // from an earlier step cannot pass for this one.
    const auto sendsTo = [&](PtyPair &pty, char byte) {
        const qsizetype before = pty.receivedBytes().size();
        if (line.comm->Write(&byte, 1) != 1 || !pty.waitForBytes(before + 1))
            return false;
        return pty.receivedBytes().endsWith(byte);
    };

    line.comm->setDevice(chosen.slavePath());
    line.comm->Loaded();
    QCOMPARE(line.comm->lineState(), TComm::LineState::Open);
    QCOMPARE(line.comm->lineDevice(), chosen.slavePath());
    QVERIFY(sendsTo(chosen, 'a'));

    line.comm->setDevice({});
    QCOMPARE(line.comm->lineState(), TComm::LineState::Open);
    QCOMPARE(line.comm->lineDevice(), line.pty.slavePath());
    QVERIFY(sendsTo(line.pty, 'b'));
    // The first far end still has only its own byte: b went to the new line and to no other.
    QCOMPARE(chosen.receivedBytes(), QByteArray("a"));

    // Chosen again, after a port of another name: still the device it names.
    line.comm->setPort(TPort::tptThree);
    line.comm->setDevice(chosen.slavePath());
    line.comm->setPort(TPort::tptTwo);
    QCOMPARE(line.comm->lineDevice(), chosen.slavePath());
    QVERIFY(sendsTo(chosen, 'c'));
    QCOMPARE(line.pty.receivedBytes(), QByteArray("b"));
}

void TestSerialDriver::aSecondOpenOfTheSameDeviceFails()
{
    Line line;
    QVERIFY(line.pty.isValid());
    line.comm->Loaded();
    QVERIFY(line.comm->isOpen());

    StderrCapture stderrLines;
    // Given no device of its own, it takes the one in KAVEL_COM2, which line has just opened.
    TComm second;
    second.setPort(TPort::tptTwo);
    second.Loaded();
    QVERIFY(second.errorFlag());
    QCOMPARE(stderrLines.lines().size(), 1);

    // The first one still owns the line.
    line.comm->Write("A", 1);
    QVERIFY(line.pty.waitForBytes(1));
    QCOMPARE(line.pty.receivedBytes(), QByteArray("A"));
    QVERIFY(!line.comm->errorFlag());
}

void TestSerialDriver::namesTheDialoutGroupOnlyWhereItIsTheCause_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<bool>("member");
    QTest::addColumn<QString>("words");

    // The reason alone, wherever joining the group would not help: the user is in it already, or
    // something else refuses.
    const QString plain = QStringLiteral("Permission denied");
    QTest::newRow("a serial port of dialout, user not in it")
        << "dialout" << false << "Permission denied: add your user to the dialout group and log in again";
    QTest::newRow("a serial port of dialout, user in it") << "dialout" << true << plain;
    QTest::newRow("a pseudo-terminal of someone else") << "tty" << false << plain;
    QTest::newRow("a device of another group") << "uucp" << false << plain;
    QTest::newRow("a folder on the way that cannot be searched") << "" << false << plain;
}

void TestSerialDriver::namesTheDialoutGroupOnlyWhereItIsTheCause()
{
    QFETCH(QString, group);
    QFETCH(bool, member);
    QFETCH(QString, words);
    // The function is given the group and the membership, so these cases run without root and
    // without a device.
    QCOMPARE(SerialReasons::permissionProblem(group, member), words);
}

void TestSerialDriver::aRefusedDeviceNamesTheRemedyOnlyWhereItHelps_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("behindAClosedFolder");
    QTest::addColumn<QString>("words");
    QTest::addColumn<QString>("said"); // on standard error, after "COM2 is <path>: "

    const QString dialout = QStringLiteral("add your user to the dialout group and log in again");
    QTest::newRow("a serial port of dialout") << "dialout" << 0660 << false << "Permission denied: " + dialout
                                              << "permission denied: " + dialout;
    QTest::newRow("a terminal of the tty group")
        << "tty" << 0620 << false << "Permission denied" << "permission denied";
    QTest::newRow("a device for root alone") << "root" << 0600 << false << "Permission denied" << "permission denied";
    // The node itself would let anyone in; only the folder above it refuses, so the advice about
    // the group would be wrong although the node belongs to dialout.
    QTest::newRow("a serial port in a folder the user cannot search")
        << "dialout" << 0666 << true << "Permission denied" << "permission denied";
}

void TestSerialDriver::aRefusedDeviceNamesTheRemedyOnlyWhereItHelps()
{
    QFETCH(QString, group);
    QFETCH(int, mode);
    QFETCH(bool, behindAClosedFolder);
    QFETCH(QString, words);
    QFETCH(QString, said);
    // Only root can make device nodes and then become a user the nodes refuse.
    if (::geteuid() != 0)
        QSKIP("needs root to make device nodes");
    // The entry lies in storage that the next group lookup of this process may overwrite; only its
    // number is used, a few lines on.
    const struct group *owner = ::getgrnam(qPrintable(group));
    if (!owner)
        QSKIP("no such group here");

    QTemporaryDir dir;
    // A temporary folder is made for its owner alone. Left so, nobody could not search it, and
    // each row would be refused for the folder and not for the node.
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
    QString folder = dir.path();
    if (behindAClosedFolder) {
        folder = dir.filePath(QStringLiteral("closed"));
        QVERIFY(QDir().mkdir(folder));
        // The opposite of the folder around it: here the refusal has to come from the way to the
        // node.
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0700) == 0);
    }
    // The node of /dev/null: it is never opened, the refusal comes first.
    const QString node = folder + QStringLiteral("/ttyKAVEL");
    QCOMPARE(::mknod(QFile::encodeName(node).constData(), S_IFCHR | mode_t(mode), makedev(1, 3)), 0);
    QCOMPARE(::chown(QFile::encodeName(node).constData(), 0, owner->gr_gid), 0);
    // Set again because mknod takes the umask off the mode: with a umask of 022, 0660 would become
    // 0640.
    QCOMPARE(::chmod(QFile::encodeName(node).constData(), mode_t(mode)), 0);

    const std::optional<QByteArray> opened = openAsNobody(node, QStringLiteral("or choose another port"));
    QVERIFY(opened);
    const QByteArray output = *opened;
    const QStringList parts = QString::fromUtf8(output).split(u'\n');
    // The driver's one line, then the number and reason that the child wrote without a newline.
    QCOMPARE(parts.size(), 2);
    QCOMPARE(parts[1], QStringLiteral("%1 %2").arg(CommResult::PermissionDenied).arg(words));
    // The reason keeps its own remedy, and the owner's comes after it.
    QCOMPARE(parts[0], QStringLiteral("%1: COM2 is %2: %3; or choose another port")
                           .arg(QCoreApplication::applicationName(), node, said));
}

void TestSerialDriver::aStaleLockFileDoesNotBlockThePort_data()
{
    QTest::addColumn<QByteArray>("content");

    // A process number that is surely free: one that has just ended.
    QProcess gone;
    gone.start(QStringLiteral("true"));
    gone.waitForFinished();
    const QByteArray dead = QByteArray::number(gone.processId());
    QTest::newRow("text lock of a program that is gone") << dead + "\nkavelwin\nsomehost\n";
    QTest::newRow("ten-digit lock of a program that is gone") << dead.rightJustified(10, ' ') + '\n';
    QTest::newRow("binary process number") << QByteArray("\x39\x05\x00\x00", 4);
    QTest::newRow("words, not a lock") << QByteArray("locked by the night shift\n");
    QTest::newRow("empty") << QByteArray();
}

void TestSerialDriver::aStaleLockFileDoesNotBlockThePort()
{
    QFETCH(QByteArray, content);
    Line line;
    QVERIFY(line.pty.isValid());
    const QString lockPath = SerialCommDriver::lockFilePath(line.pty.slavePath());
    QVERIFY(!lockPath.isEmpty());
    // In place before the file is written, so that a check that fails further down leaves no lock
    // behind for later tests.
    const auto removeLock = qScopeGuard([&] { QFile::remove(lockPath); });
    {
        QFile lock(lockPath);
        QVERIFY2(lock.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(lockPath));
        lock.write(content);
    }
    line.comm->Loaded();
    QCOMPARE(line.comm->lineState(), TComm::LineState::Open);
    QVERIFY(!line.comm->errorFlag());
    // The lock is ours now.
    QFile lock(lockPath);
    QVERIFY(lock.open(QIODevice::ReadOnly));
    // The first line holds the process number; it is trimmed because such files may pad it with
    // blanks.
    QCOMPARE(lock.readLine().trimmed(), QByteArray::number(QCoreApplication::applicationPid()));
    line.comm->Write("A", 1);
    QVERIFY(line.pty.waitForBytes(1));
}

// A lock left by root's killed program in the sticky lock folder: a user may not remove it,
// but nothing holds the device, and the kernel's lock on the device says so: the port opens.
void TestSerialDriver::aStaleLockOfAnotherUserDoesNotBlock()
{
    if (::geteuid() != 0)
        QSKIP("needs root to leave a lock file another user cannot remove");
    PtyPair pty;
    QVERIFY(pty.isValid());
    // Opens the device to everyone, so that the lock file is the only thing that could stand in
    // nobody's way.
    QVERIFY(::chmod(QFile::encodeName(pty.slavePath()).constData(), 0666) == 0);
    const QString lockPath = SerialCommDriver::lockFilePath(pty.slavePath());
    QVERIFY(!lockPath.isEmpty());
    const auto removeLock = qScopeGuard([&] { QFile::remove(lockPath); });
    QProcess gone;
    gone.start(QStringLiteral("true"));
    QVERIFY(gone.waitForFinished());
    const QByteArray stale = QByteArray::number(gone.processId()).rightJustified(10, ' ') + '\n';
    {
        QFile lock(lockPath);
        QVERIFY(lock.open(QIODevice::WriteOnly | QIODevice::Truncate));
        lock.write(stale);
    }
    const QFileInfo folder(QFileInfo(lockPath).absolutePath());
    // The permissions are read from the resolved folder, as the path may lead through a link.
    // Where others may not write, or root is not the owner, the case does not arise.
    if (folder.ownerId() != 0 || !(QFileInfo(folder.canonicalFilePath()).permissions() & QFile::WriteOther))
        QSKIP("the lock folder here is no shared sticky folder");

    const std::optional<QByteArray> opened = openAsNobody(pty.slavePath());
    QVERIFY(opened);
    const QString output = QString::fromUtf8(*opened);
    // A minus sign at the start would be the number of a refusal, a newline would mean the driver
    // had something to say on standard error; a quiet open has neither.
    QVERIFY2(!output.startsWith(u'-') && !output.contains(u'\n'), qPrintable(output));
    // Not the user's to remove, so it is left as it was.
    QFile lock(lockPath);
    QVERIFY(lock.open(QIODevice::ReadOnly));
    QCOMPARE(lock.readAll(), stale);
}

// A live holder of the device's own lock (flock), with no lock file at all: the port is in
// use, and the holder keeps it.
void TestSerialDriver::aHolderOfTheDevicesLockKeepsThePort()
{
    Line line;
    QVERIFY(line.pty.isValid());
    QProcess holder;
    // Without a fork, the lock is the sleeping process's own and goes with it.
    holder.start(QStringLiteral("flock"), {QStringLiteral("--nonblock"), QStringLiteral("--no-fork"),
                                           line.pty.slavePath(), QStringLiteral("sleep"), QStringLiteral("60")});
    QVERIFY(holder.waitForStarted());
    // Ends the holder when a check fails on the way; it is dismissed once the test has ended the
    // holder itself.
    auto endHolder = qScopeGuard([&] {
        holder.kill();
        holder.waitForFinished();
    });
    // The holder has its lock once a lock of our own would wait for it.
    const auto held = [&line] {
        // flock locks belong to the open description, so a descriptor opened here competes with
        // the holder's. If the lock is granted after all, the close gives it back at once, and the
        // probe does not block the port itself. O_NOCTTY keeps the terminal from becoming the
        // test's controlling one.
        const int fd = ::open(QFile::encodeName(line.pty.slavePath()).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        const bool busy = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (fd >= 0)
            ::close(fd);
        return busy;
    };
    // waitForStarted tells only that the program runs, not that it has the lock yet; an open tried
    // too early would succeed.
    QTRY_VERIFY_WITH_TIMEOUT(held(), 30000);
    StderrCapture stderrLines;
    line.comm->Loaded();
    QCOMPARE(line.comm->lineState(), TComm::LineState::InUse);
    QCOMPARE(line.comm->lineProblem(), QStringLiteral("In use by another program (it holds the device's lock)"));
    // Gone, however it went: the kernel dropped its lock, and the port opens.
    holder.kill();
    holder.waitForFinished();
    endHolder.dismiss();
    // Setting the port it already has tries the open again.
    line.comm->setPort(TPort::tptTwo);
    QCOMPARE(line.comm->lineState(), TComm::LineState::Open);
}

void TestSerialDriver::aLockOfARunningProgramSaysWhoHasThePort()
{
    Line line;
    QVERIFY(line.pty.isValid());
    // A process that really runs but never touches the device: the lock file alone has to make the
    // port count as taken.
    QProcess holder;
    holder.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    QVERIFY(holder.waitForStarted());
    auto endHolder = qScopeGuard([&] {
        holder.kill();
        holder.waitForFinished();
    });
    const QString lockPath = SerialCommDriver::lockFilePath(line.pty.slavePath());
    const auto removeLock = qScopeGuard([&] { QFile::remove(lockPath); });
    {
        QFile lock(lockPath);
        QVERIFY(lock.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The number is padded with blanks on the left to ten places: 4321 is written as six
        // blanks and 4321.
        lock.write(QByteArray::number(holder.processId()).rightJustified(10, ' ') + '\n');
    }
    StderrCapture stderrLines;
    line.comm->Loaded();
    // The file holds only a number, so the name in the words has to come from the running process.
    const QString words = QStringLiteral("In use by sleep (process %1)").arg(holder.processId());
    QCOMPARE(line.comm->lineState(), TComm::LineState::InUse);
    QCOMPARE(line.comm->lineProblem(), words);
    QCOMPARE(stderrLines.lines(),
             QStringList{QStringLiteral("%1: COM2 is %2: in use by sleep (process %3)")
                             .arg(QCoreApplication::applicationName(), line.pty.slavePath())
                             .arg(holder.processId())});
    // The holder's lock is left as it was.
    QFile lock(lockPath);
    QVERIFY(lock.open(QIODevice::ReadOnly));
    QCOMPARE(lock.readAll().trimmed(), QByteArray::number(holder.processId()));

    // Free again: a new choice of the same device opens it.
    holder.kill();
    holder.waitForFinished();
    endHolder.dismiss();
    line.comm->setPort(TPort::tptTwo);
    QCOMPARE(line.comm->lineState(), TComm::LineState::Open);
}

void TestSerialDriver::hangingUpIsUnpluggedAndANewDeviceAtThePathIsOpened_data()
{
    QTest::addColumn<bool>("replacedUnseen");
    QTest::newRow("unplugged, then a new device") << false;
    // As after a suspend: the new device is at the path before the old one's hang-up is heard.
    QTest::newRow("replaced while the program did not run") << true;
}

void TestSerialDriver::hangingUpIsUnpluggedAndANewDeviceAtThePathIsOpened()
{
    QFETCH(bool, replacedUnseen);
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("ttyKAVEL"));
    auto before = std::make_unique<PtyPair>();
    // The component is given the link, a path that stays the same while the pseudo-terminal behind
    // it changes.
    QVERIFY(PtyPair::pointLink(link, before->slavePath()));
    // A new pseudo-terminal may take the gone one's number within the same tick of the file
    // system's clock, and then nothing tells the two apart; a real adapter gets a node of its
    // own. Holding the old number gives the new one a number of its own as well; taken before
    // the port holds the device exclusively, which only root could open past.
    const int holdNumber = ::open(QFile::encodeName(before->slavePath()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(holdNumber >= 0);
    const auto releaseNumber = qScopeGuard([holdNumber] { ::close(holdNumber); });
    TComm comm;
    comm.setPort(TPort::tptTwo);
    comm.setDevice(link);
    // Set before the open, so that the check on the new device below shows the settings are
    // applied again when it comes back.
    comm.setBaudRate(TComm::TBaudRate::tbr4800);
    comm.Loaded();
    QCOMPARE(comm.lineState(), TComm::LineState::Open);
    QList<TComm::LineState> seen;
    // Connected after the first open, so the list starts with the hang-up.
    connect(&comm, &TComm::lineStateChanged, this, [&](TComm::LineState s) { seen << s; });

    std::unique_ptr<PtyPair> after;
    std::unique_ptr<StderrCapture> stderrLines;
    // The new far end exists before the link is moved, so the path never leads to a device that is
    // not there yet. The capture starts here too and catches what is said of the return.
    const auto replace = [&] {
        after = std::make_unique<PtyPair>();
        stderrLines = std::make_unique<StderrCapture>();
        return PtyPair::pointLink(link, after->slavePath());
    };
    before->closeMaster();
    if (replacedUnseen) {
        QVERIFY(replace());
        // The new device is already in place, so the unplugged state may be over before a look at
        // lineState() finds it; the recorded changes keep it.
        QTRY_VERIFY_WITH_TIMEOUT(seen.contains(TComm::LineState::Unplugged), 30000);
    } else {
        QTRY_COMPARE(comm.lineState(), TComm::LineState::Unplugged);
        // Written while there is no device: it must not be kept and sent to the new one, which the
        // last comparison checks.
        comm.Write("lost", 4);
        QVERIFY(replace());
    }
    QTRY_COMPARE_WITH_TIMEOUT(comm.lineState(), TComm::LineState::Open, 30000);
    // Filtered, because with the device replaced unseen the hang-up is reported after the capture
    // began and is among the lines too.
    QCOMPARE(stderrLines->lines().filter(QStringLiteral("back")),
             QStringList{QStringLiteral("%1: COM2 is %2: the device is back; port open")
                             .arg(QCoreApplication::applicationName(), link)});
    // Just these two changes: no failed attempt in between may show as a state of its own.
    QCOMPARE(seen, (QList<TComm::LineState>{TComm::LineState::Unplugged, TComm::LineState::Open}));
    termios settings{};
    QCOMPARE(::tcgetattr(after->masterFd(), &settings), 0);
    QCOMPARE(::cfgetospeed(&settings), speed_t(B4800));
    comm.Write("D1", 2);
    QVERIFY(after->waitForBytes(2));
    // Waits on after the two bytes, so that any that trail in are part of the comparison.
    after->waitForQuiet(100);
    QCOMPARE(after->receivedBytes(), QByteArray("D1"));
}

// Makes a core application without a display: the port, the timers and the waits need its event
// loop, and the expected messages begin with its name.
QTEST_GUILESS_MAIN(TestSerialDriver)
#include "tst_serialdriver.moc"
