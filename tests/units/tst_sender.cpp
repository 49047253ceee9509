// SPDX-License-Identifier: GPL-3.0-or-later
#include "Sender.h"
#include "FakeCommDriver.h"
#include "PtyPair.h"
#include "WriteStamps.h"

#include "Comm.h"
#include "CommandBuffer.h"
#include "Sleeper.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

namespace {
using Clock = std::chrono::steady_clock;
constexpr std::chrono::nanoseconds kPause = Sender::kBytePause;

// The serial component with its driver, the sleeper and the sender, as the window has them.
struct Line
{
    explicit Line(std::unique_ptr<CommDriver> driver = nullptr)
        : comm(driver ? new TComm(nullptr, std::move(driver)) : new TComm(nullptr))
        , sender(comm.get(), &sleeper)
    {
        comm->setPort(TComm::TPort::tptTwo);
        comm->Loaded();
    }
    std::unique_ptr<TComm> comm;
    TSleeper sleeper;
    Sender sender;
};

QString gapProblem(const QList<Clock::time_point> &times)
{
    for (qsizetype i = 1; i < times.size(); ++i) {
        if (times[i] - times[i - 1] < kPause)
            return QStringLiteral("writes %1 and %2 came %3 ms apart")
                .arg(i - 1)
                .arg(i)
                .arg(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
    }
    return {};
}
} // namespace

class TestSender : public QObject
{
    Q_OBJECT

private slots:
    void keepsItsPromises_data();
    void keepsItsPromises();
    void waitsWhileTheQueueIsFull();

    void sendsEachByteWithAPauseAfterIt_data();
    void sendsEachByteWithAPauseAfterIt();
    void sendsNothingForAnEmptyBuffer();
    void longCommandsInARowSayNothing();
    void commandHandedOverDuringASendFollowsItWhole();
    void waitsForAFarEndThatStopsReading();
    void reportsALineThatVanishes();
    void reportsNoPort();
};

// Behind the driver layer the write times are exact; every row is judged on them.
void TestSender::keepsItsPromises_data()
{
    using Setup = std::function<void(Line &, FakeCommDriver::State &)>;
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<bool>("receiveBusy");
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<bool>("throws");
    QTest::addColumn<std::chrono::milliseconds>("firstWriteNotBefore"); // after the call

    QTest::newRow("one command") << QByteArray("D1") << false << Setup() << QByteArray("D1") << false
                                 << std::chrono::milliseconds(0);
    QTest::newRow("receive busy waits 500 ms first")
        << QByteArray("V") << true << Setup() << QByteArray("V") << false << Sender::kReceivePause;
    // Each nested send is handed over during the pauses of the sends before it: four deep.
    QTest::newRow("four deep") << QByteArray(30, 'o') << false << Setup([](Line &line, FakeCommDriver::State &state) {
        auto *state_ = &state;
        for (int depth = 1; depth <= 4; ++depth) {
            auto *poll = new QTimer(line.comm.get());
            poll->setInterval(1);
            QObject::connect(poll, &QTimer::timeout, [poll, state_, depth, &line] {
                if (state_->written.size() < 2 * depth)
                    return;
                poll->stop();
                const CommandBuffer inner(QByteArray(3, char('0' + depth)));
                line.sender.send(inner, false);
            });
            poll->start();
        }
    }) << QByteArray(30, 'o') + "111222333444" << false << std::chrono::milliseconds(0);
    QTest::newRow("a throw in the middle drops only the rest of its command")
        << QByteArray("ABCDEF") << false << Setup([](Line &, FakeCommDriver::State &state) { state.throwAtWrite = 3; })
        << QByteArray("ABC") << true << std::chrono::milliseconds(0);
}

void TestSender::keepsItsPromises()
{
    using Setup = std::function<void(Line &, FakeCommDriver::State &)>;
    QFETCH(QByteArray, command);
    QFETCH(bool, receiveBusy);
    QFETCH(Setup, setup);
    QFETCH(QByteArray, written);
    QFETCH(bool, throws);
    QFETCH(std::chrono::milliseconds, firstWriteNotBefore);

    auto state = std::make_shared<FakeCommDriver::State>();
    Line line(std::make_unique<FakeCommDriver>(state));
    if (setup)
        setup(line, *state);

    const Clock::time_point called = Clock::now();
    bool threw = false;
    try {
        QVERIFY(line.sender.send(CommandBuffer(command), receiveBusy));
    } catch (const std::runtime_error &) {
        threw = true;
    }
    const Clock::time_point returned = Clock::now();
    QCOMPARE(threw, throws);
    QCOMPARE(state->written, written);
    const QString gaps = gapProblem(state->writeTimes);
    QVERIFY2(gaps.isEmpty(), qPrintable(gaps));
    QVERIFY(state->writeTimes.first() - called >= firstWriteNotBefore);
    if (!throws) {
        // It returns after its own last byte and the pause after it.
        QVERIFY(returned - state->writeTimes.last() >= kPause);
        QCOMPARE(line.sender.pending(), 0);
    } else {
        // The sender is still good for the next command.
        QVERIFY(line.sender.send(CommandBuffer("D1"), false));
        QCOMPARE(state->written, written + "D1");
        QVERIFY2(gapProblem(state->writeTimes).isEmpty(), qPrintable(gapProblem(state->writeTimes)));
    }
}

void TestSender::waitsWhileTheQueueIsFull()
{
    auto state = std::make_shared<FakeCommDriver::State>();
    Line line(std::make_unique<FakeCommDriver>(state));
    state->refuseWrites = 5;
    QVERIFY(line.sender.send(CommandBuffer("K71"), false));
    // Nothing is lost while the line takes nothing, and nothing leaves in a burst after.
    QCOMPARE(state->written, QByteArray("K71"));
    QVERIFY2(gapProblem(state->writeTimes).isEmpty(), qPrintable(gapProblem(state->writeTimes)));
    QCOMPARE(state->refuseWrites, 0);
}

// On a real pseudo-terminal: the writes are stamped as they are made, the far end only has
// to see the bytes in order and never earlier than the pauses allow.
void TestSender::sendsEachByteWithAPauseAfterIt_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::newRow("one byte") << QByteArray("D");
    QTest::newRow("30 bytes") << QByteArray("L9abcdefghijklmnopqrstuvwxyz01");
    QTest::newRow("NUL bytes go out") << QByteArray("P\0\0", 3);
    QTest::newRow("every high byte value") << QByteArray("\x80\xff\x1a\r\n");
}

void TestSender::sendsEachByteWithAPauseAfterIt()
{
    QFETCH(QByteArray, command);
    PtyPair pty;
    qputenv("KAVEL_COM2", pty.slavePath().toLocal8Bit());
    Line line;
    QVERIFY(line.comm->isOpen());
    QVERIFY(WriteStamps::watch(pty.slavePath()));

    QElapsedTimer clock;
    clock.start();
    QVERIFY(line.sender.send(CommandBuffer(command), false));
    // It returns only after the pause that follows the last byte.
    QVERIFY(std::chrono::nanoseconds(clock.nsecsElapsed()) >= command.size() * kPause);

    QVERIFY(pty.waitForBytes(command.size()));
    QCOMPARE(WriteStamps::bytes(), command);
    const QString pacing = WriteStamps::pacingProblem(WriteStamps::writes());
    QVERIFY2(pacing.isEmpty(), qPrintable(pacing));
    pty.waitForQuiet(50);
    QCOMPARE(pty.receivedBytes(), command);
    const QString arrival = PtyPair::arrivalProblem(pty.received());
    QVERIFY2(arrival.isEmpty(), qPrintable(arrival));
    WriteStamps::stop();
}

void TestSender::sendsNothingForAnEmptyBuffer()
{
    auto state = std::make_shared<FakeCommDriver::State>();
    Line line(std::make_unique<FakeCommDriver>(state));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(line.sender.send(CommandBuffer(), false));
    QCOMPARE(state->written, QByteArray());
    QVERIFY(clock.elapsed() < 500); // no receive pause was asked for, and no byte pause is due
}

// A command longer than the time the priority is kept used to restart that timer with a
// negative interval, and Qt said so on standard error: noise in every cron mail.
void TestSender::longCommandsInARowSayNothing()
{
    static QStringList said;
    said.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &message) { said.append(message); });
    const auto restore = qScopeGuard([previous] { qInstallMessageHandler(previous); });
    auto state = std::make_shared<FakeCommDriver::State>();
    Line line(std::make_unique<FakeCommDriver>(state));
    const QByteArray command(30, 'o');
    for (int i = 0; i < 3; ++i)
        QVERIFY(line.sender.send(CommandBuffer(command), false));
    QCOMPARE(state->written, command + command + command);
    QCOMPARE(said, QStringList());
}

void TestSender::commandHandedOverDuringASendFollowsItWhole()
{
    PtyPair pty;
    qputenv("KAVEL_COM2", pty.slavePath().toLocal8Bit());
    Line line;
    QVERIFY(WriteStamps::watch(pty.slavePath()));
    const QByteArray outer("ABCDEFGHIJKLMNOPQRST");
    const QByteArray inner("xyz\r");
    CommandBuffer buffer(outer);
    bool innerReturned = false;
    qsizetype writtenWhenInnerReturned = -1;
    QList<std::pair<QByteArray, quint64>> reports;
    QObject::connect(&line.sender, &Sender::commandSent, &line.sender,
                     [&reports](const QByteArray &bytes, quint64 job) { reports.append({bytes, job}); });

    // A click that lands in the middle of the running command overwrites the buffer.
    WriteStamps::afterWrites(line.comm.get(), 4, [&] {
        buffer = inner;
        QVERIFY(line.sender.send(buffer, false, 2));
        innerReturned = true;
        writtenWhenInnerReturned = WriteStamps::writes().size();
    });
    QVERIFY(line.sender.send(buffer, false, 1));

    QVERIFY(innerReturned);
    // Each report names the job whose command it was, in the order they reached the line.
    QCOMPARE(reports, (QList<std::pair<QByteArray, quint64>>{{outer, 1}, {inner, 2}}));
    QCOMPARE(writtenWhenInnerReturned, outer.size() + inner.size());
    QCOMPARE(WriteStamps::bytes(), outer + inner);
    const QString pacing = WriteStamps::pacingProblem(WriteStamps::writes());
    QVERIFY2(pacing.isEmpty(), qPrintable(pacing));
    QVERIFY(pty.waitForBytes(outer.size() + inner.size()));
    pty.waitForQuiet(50);
    QCOMPARE(pty.receivedBytes(), outer + inner);
    const QString arrival = PtyPair::arrivalProblem(pty.received());
    QVERIFY2(arrival.isEmpty(), qPrintable(arrival));
    WriteStamps::stop();
}

void TestSender::waitsForAFarEndThatStopsReading()
{
    // A far end that stops reading: the pseudo-terminal fills up and takes nothing more.
    int master = -1;
    int slave = -1;
    char name[256] = {};
    QVERIFY(::openpty(&master, &slave, name, nullptr, nullptr) == 0);
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    ::fcntl(slave, F_SETFL, ::fcntl(slave, F_GETFL) | O_NONBLOCK);
    qputenv("KAVEL_COM2", name);
    Line line;
    QVERIFY(line.comm->isOpen());
    // Filled after the port's open, which discards what waited.
    const QByteArray filler(4096, 'f');
    qsizetype filled = 0;
    // Big writes stop while some room is left, single bytes take the rest, and the kernel
    // frees room a moment later as it moves what waits along: full once a pause frees none.
    for (int quietRounds = 0; quietRounds < 3;) {
        const qsizetype before = filled;
        for (size_t size : {size_t(4096), size_t(1)}) {
            for (ssize_t n; (n = ::write(slave, filler.constData(), size)) > 0;)
                filled += n;
        }
        quietRounds = filled == before ? quietRounds + 1 : 0;
        ::usleep(20'000);
    }
    QVERIFY(filled > 0);
    QVERIFY(WriteStamps::watch(QString::fromLocal8Bit(name)));
    const QByteArray command("L1 STALL\r");
    // The far end reads again once the sender has been kept waiting a while.
    QTimer::singleShot(300, [&] {
        char buffer[8192];
        while (filled > 0) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            filled -= n;
        }
    });
    QElapsedTimer clock;
    clock.start();
    QVERIFY(line.sender.send(CommandBuffer(command), false));
    QVERIFY(clock.elapsed() >= 300);
    // Every byte went out, one per write and paced, none before the far end read again.
    QCOMPARE(WriteStamps::bytes(), command);
    const QString pacing = WriteStamps::pacingProblem(WriteStamps::writes());
    QVERIFY2(pacing.isEmpty(), qPrintable(pacing));
    QByteArray got;
    QVERIFY(QTest::qWaitFor([&] {
        char buffer[256];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0)
            got.append(buffer, n);
        return got.endsWith(command);
    }));
    QCOMPARE(got, command);
    WriteStamps::stop();
    line.comm.reset();
    ::close(slave);
    ::close(master);
}

void TestSender::reportsALineThatVanishes()
{
    PtyPair pty;
    qputenv("KAVEL_COM2", pty.slavePath().toLocal8Bit());
    Line line;
    QVERIFY(WriteStamps::watch(pty.slavePath()));
    WriteStamps::afterWrites(line.comm.get(), 3, [&] { pty.closeMaster(); });
    QVERIFY(!line.sender.send(CommandBuffer(QByteArray(20, 'z')), false));
    QVERIFY(line.comm->errorFlag());

    // Still usable: the next command is paced out and returns as before.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!line.sender.send(CommandBuffer("D1"), false));
    QVERIFY(clock.elapsed() >= 20);
    WriteStamps::stop();
}

void TestSender::reportsNoPort()
{
    qputenv("KAVEL_COM2", "/nonexistent");
    Line line;
    QVERIFY(!line.comm->isOpen());
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!line.sender.send(CommandBuffer("D1"), false));
    QVERIFY(clock.elapsed() >= 20); // the pauses are made all the same
}

QTEST_MAIN(TestSender)
#include "tst_sender.moc"
