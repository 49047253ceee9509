/*
 * Drives the form's send routine, Poslji1, and checks what reaches the line and how far apart the
 * writes are. Most tests use a real pseudo-terminal: its slave path goes to the form through
 * KAVEL_COM2, and the bytes are compared at the master end and often in the recorded writes too.
 * The last test swaps in a fake driver that keeps exact write times. A command is put in
 * CommandBuffer before Poslji1 is called; the call blocks but lets events through, so timers and
 * clicks can start further sends inside it.
 */
#include "Kavelwin.h"
#include "FakeCommDriver.h"
#include "PtyPair.h"
#include "WriteStamps.h"

#include "Comm.h"

#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {
// Shortest allowed gap between two bytes, in milliseconds; multiplied by 1e6 wherever it is
// compared with nanoseconds.
constexpr double kPauseMs = 10.0;
} // namespace

class TestSender : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void sendsEachByteWithAPauseAfterIt_data();
    void sendsEachByteWithAPauseAfterIt();
    void sendsNothingForAnEmptyBuffer();
    void keepsTheCommandAfterSending();
    void commandStartedDuringASendFollowsItWhole();
    void waitsHalfASecondWhileReceiving();
    void quitDuringASendLetsEveryByteGoOut();
    void survivesTheLineVanishingDuringASend();
    void writesAtLeastTenMillisecondsApartAcrossNesting();

private:
    // Declared before m_form, so that even without cleanup() the form is destroyed before the pty
    // it has open.
    std::unique_ptr<PtyPair> m_pty;
    std::unique_ptr<TForm1> m_form;
};

void TestSender::init()
{
    m_pty = std::make_unique<PtyPair>();
    QVERIFY(m_pty->isValid());
    // Has to be set before the form is built, since the form opens its port without being told the
    // path in any other way.
    qputenv("KAVEL_COM2", m_pty->slavePath().toLocal8Bit());
    TForm1::Platform platform;
    // The process id keeps the key apart from that of another run of this test going on at the
    // same time.
    platform.instanceKey = QStringLiteral("tst_sender-%1").arg(QCoreApplication::applicationPid());
    m_form = std::make_unique<TForm1>(std::move(platform));
    m_form->show();
    QVERIFY(!m_form->Comm1->errorFlag());
    QVERIFY(WriteStamps::watch(m_pty->slavePath()));
}

void TestSender::cleanup()
{
    // Recording ends first, then the form goes while the pty it has open still exists.
    WriteStamps::stop();
    m_form.reset();
    m_pty.reset();
}

void TestSender::sendsEachByteWithAPauseAfterIt_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::newRow("one byte") << QByteArray("D");
    QTest::newRow("30 bytes") << QByteArray("L9abcdefghijklmnopqrstuvwxyz01");
    // The length 3 is needed to keep both NULs; without it the array would end at the first one
    // and hold just P.
    QTest::newRow("NUL bytes go out") << QByteArray("P\0\0", 3);
    // Five bytes: 0x80 and 0xff are negative where char is signed, and a terminal that is not in
    // raw mode would act on or translate 0x1a, CR and LF.
    QTest::newRow("every high byte value") << QByteArray("\x80\xff\x1a\r\n");
}

void TestSender::sendsEachByteWithAPauseAfterIt()
{
    QFETCH(QByteArray, command);
    m_form->CommandBuffer = command;

    // The limit grows with the command: for 30 bytes, 30 * 10.0 * 1e6 is 300,000,000 ns, so the
    // call must last at least 300 ms.
    QElapsedTimer clock;
    clock.start();
    m_form->Poslji1(nullptr);
    // It returns only after the pause that follows the last byte.
    QVERIFY(clock.nsecsElapsed() >= qint64(command.size() * kPauseMs * 1e6));

    QVERIFY(m_pty->waitForBytes(command.size()));
    // Gives surplus bytes time to show up; compared at once, a command followed by stray bytes
    // could still pass.
    m_pty->waitForQuiet(50);
    QCOMPARE(m_pty->receivedBytes(), command);
    QCOMPARE(WriteStamps::bytes(), command);
    const QString pacing = WriteStamps::pacingProblem(WriteStamps::writes());
    QVERIFY2(pacing.isEmpty(), qPrintable(pacing));
    const QString arrival = PtyPair::arrivalProblem(m_pty->received());
    QVERIFY2(arrival.isEmpty(), qPrintable(arrival));
}

void TestSender::sendsNothingForAnEmptyBuffer()
{
    // A default view is null as well as empty, so the send has to cope with a buffer that points
    // nowhere.
    m_form->CommandBuffer = QByteArrayView();
    m_form->Poslji1(nullptr);
    m_pty->waitForQuiet(100);
    QCOMPARE(m_pty->receivedBytes(), QByteArray());
}

void TestSender::keepsTheCommandAfterSending()
{
    m_form->CommandBuffer = "D1";
    m_form->Poslji1(nullptr);
    QCOMPARE(m_form->CommandBuffer.bytes(), QByteArray("D1"));
}

// Starts a second send from inside the first, which also overwrites CommandBuffer. The first send
// must still finish its own 20 bytes, and the inner one must hold back its 4 until then, so the
// line carries 24 bytes in order.
void TestSender::commandStartedDuringASendFollowsItWhole()
{
    const QByteArray outer("ABCDEFGHIJKLMNOPQRST");
    const QByteArray inner("xyz\r");
    bool innerReturned = false;
    // No byte count is -1, so a callback that never ran cannot satisfy the comparison at the end.
    qsizetype bytesWhenInnerReturned = -1;

    // A click that lands in the middle of the running command overwrites the buffer.
    WriteStamps::afterWrites(m_form.get(), 4, [&] {
        m_form->CommandBuffer = inner;
        m_form->Poslji1(nullptr);
        innerReturned = true;
        // Delivery through the pty lags behind the writes, so the count is taken after allowing up
        // to a second for all 24 bytes.
        m_pty->waitForBytes(outer.size() + inner.size(), 1000);
        bytesWhenInnerReturned = m_pty->received().size();
    });
    m_form->CommandBuffer = outer;
    m_form->Poslji1(nullptr);

    QVERIFY(innerReturned);
    QVERIFY(m_pty->waitForBytes(outer.size() + inner.size()));
    m_pty->waitForQuiet(50);
    QCOMPARE(m_pty->receivedBytes(), outer + inner);
    QCOMPARE(WriteStamps::bytes(), outer + inner);
    QCOMPARE(bytesWhenInnerReturned, outer.size() + inner.size());
    const QString pacing = WriteStamps::pacingProblem(WriteStamps::writes());
    QVERIFY2(pacing.isEmpty(), qPrintable(pacing));
    const QString arrival = PtyPair::arrivalProblem(m_pty->received());
    QVERIFY2(arrival.isEmpty(), qPrintable(arrival));
}

void TestSender::waitsHalfASecondWhileReceiving()
{
    // The flag stays set for the whole call, so the send has to stop waiting for it by itself
    // after half a second and still put V on the line.
    m_form->ReceiveBusy = true;
    m_form->CommandBuffer = "V";
    QElapsedTimer clock;
    clock.start();
    m_form->Poslji1(nullptr);
    QVERIFY(clock.elapsed() >= 500);
    m_form->ReceiveBusy = false;
    QVERIFY(m_pty->waitForBytes(1));
    QCOMPARE(m_pty->receivedBytes(), QByteArray("V"));
}

// At 60 ms, with at most about six of the 30 bytes out at 10 ms each, Button20 is clicked. The
// application must then end with code 0, but not before the running send has returned.
void TestSender::quitDuringASendLetsEveryByteGoOut()
{
    const QByteArray command(30, 'q');
    bool sendReturned = false;
    // A zero timer fires once exec() is running, so the send is nested in the application's loop
    // as it is after a real click.
    QTimer::singleShot(0, m_form.get(), [&] {
        m_form->CommandBuffer = command;
        m_form->Poslji1(nullptr);
        sendReturned = true;
    });
    QTimer::singleShot(60, m_form.get(), [&] { m_form->findChild<QPushButton *>("Button20")->click(); });
    QTimer::singleShot(20000, [] { QCoreApplication::exit(99); }); // a hang fails, not blocks

    const int exitCode = QCoreApplication::exec();
    QCOMPARE(exitCode, 0);
    QVERIFY(sendReturned);
    QVERIFY(m_form->isVisible());
    QVERIFY(m_pty->waitForBytes(command.size()));
    QCOMPARE(m_pty->receivedBytes(), command);
}

void TestSender::survivesTheLineVanishingDuringASend()
{
    // Closing the master hangs up the slave, so later writes fail. Poslji1 must still return, with
    // the error flag set.
    WriteStamps::afterWrites(m_form.get(), 3, [&] { m_pty->closeMaster(); });
    m_form->CommandBuffer = QByteArray(20, 'z');
    m_form->Poslji1(nullptr);
    QVERIFY(m_form->Comm1->errorFlag());

    // Still usable: the next command paces out and returns as before.
    QElapsedTimer clock;
    clock.start();
    m_form->CommandBuffer = "D1";
    m_form->Poslji1(nullptr);
    // Two bytes at 10 ms each make 20 ms, so the pauses are kept even though the line is gone.
    QVERIFY(clock.elapsed() >= 20);
}

void TestSender::writesAtLeastTenMillisecondsApartAcrossNesting()
{
    // Behind the driver layer the write times are exact, free of the pty's delivery jitter.
    m_form.reset();
    auto state = std::make_shared<FakeCommDriver::State>();
    TForm1::Platform platform;
    platform.instanceKey = QStringLiteral("tst_sender-fake-%1").arg(QCoreApplication::applicationPid());
    // The lambda and the test share the state, so the recorded bytes and times stay readable
    // whatever happens to the driver.
    platform.commDriver = [state] { return std::make_unique<FakeCommDriver>(state); };
    m_form = std::make_unique<TForm1>(std::move(platform));

    // Each click lands in the pauses of the sends before it, so they nest four deep.
    for (int click = 1; click <= 4; ++click) {
        // Fires at 7, 47, 87 and 127 ms. The outer 30 bytes need at least 300 ms, so all four
        // clicks fall within the first send.
        QTimer::singleShot(7 + 40 * (click - 1), m_form.get(), [this, click] {
            m_form->CommandBuffer = QByteArray(3, char('0' + click));
            m_form->Poslji1(nullptr);
        });
    }
    m_form->CommandBuffer = QByteArray(30, 'o');
    m_form->Poslji1(nullptr);

    // Each command waits for the ones before it and then goes out whole.
    QCOMPARE(state->written, QByteArray(30, 'o') + "111222333444");
    // Starts at 1 because each write is compared with the one before it. The gaps where one
    // command follows another are held to the same limit.
    for (qsizetype i = 1; i < state->writeTimes.size(); ++i)
        QVERIFY2(state->writeTimes[i] - state->writeTimes[i - 1] >= qint64(kPauseMs * 1e6),
                 qPrintable(QString::number(double(state->writeTimes[i] - state->writeTimes[i - 1]) / 1e6)));
}

QTEST_MAIN(TestSender)
#include "tst_sender.moc"
