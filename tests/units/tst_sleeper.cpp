// SPDX-License-Identifier: GPL-3.0-or-later
#include "Sleeper.h"
#include "SleeperTimer.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <stdexcept>

#include <sys/resource.h>

// Runs a TSleeper against the real clock and the real event loop, with no fake in between. Each
// test builds its own sleeper, so no interval or timer state carries over. Two kinds of wait are
// told apart: Sleep stores its argument as the interval and is cut short by a wait nested in it,
// while SleepUntil leaves the interval alone and holds to its deadline. Waits are checked against
// a lower bound only, so a slow machine does not fail them.
class TestSleeper : public QObject
{
    Q_OBJECT

private slots:
    void waitsAtLeastItsInterval_data();
    void waitsAtLeastItsInterval();
    void processesEventsWhileWaiting();
    void setsTheIntervalOnlyWhenItDiffers();
    void nestedWaitEndsTheOuterOne();
    void intervalKeepsLowSixteenBits();
    void reportsWhenNoTimerCanBeHadAndTriesAgain();
    void sleepsUntilItsDeadlineWhateverNestsInIt();
};

void TestSleeper::waitsAtLeastItsInterval_data()
{
    QTest::addColumn<int>("milliseconds");
    QTest::newRow("10 ms") << 10;
    QTest::newRow("500 ms") << 500;
}

void TestSleeper::waitsAtLeastItsInterval()
{
    QFETCH(int, milliseconds);
    TSleeper sleeper;
    // Rounds two and three find the interval already set to this value, so the timer must start
    // again without a change of interval.
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer clock;
        clock.start();
        sleeper.Sleep(milliseconds);
        QVERIFY2(clock.nsecsElapsed() >= qint64(milliseconds) * 1'000'000, qPrintable(QString::number(clock.nsecsElapsed())));
    }
}

void TestSleeper::processesEventsWhileWaiting()
{
    TSleeper sleeper;
    int ran = 0;
    // Both calls only queue their work. Nothing runs until Sleep processes events, so ran is still
    // 0 when the wait begins.
    QTimer::singleShot(0, [&] { ++ran; });
    QMetaObject::invokeMethod(&sleeper, [&] { ++ran; }, Qt::QueuedConnection);
    sleeper.Sleep(50);
    QCOMPARE(ran, 2);
}

void TestSleeper::setsTheIntervalOnlyWhenItDiffers()
{
    TSleeper sleeper;
    QCOMPARE(sleeper.Interval(), 1000);
    sleeper.setInterval(1000);
    sleeper.Sleep(10);
    QCOMPARE(sleeper.Interval(), 10);
    sleeper.Sleep(10);
    QCOMPARE(sleeper.Interval(), 10);
    sleeper.Sleep(20);
    QCOMPARE(sleeper.Interval(), 20);
    QVERIFY(!sleeper.timer()->Enabled());
}

void TestSleeper::nestedWaitEndsTheOuterOne()
{
    // The inner wait re-arms the shared timer; once it returns, the outer wait ends at once.
    TSleeper sleeper;
    bool innerRan = false;
    // Fires inside the outer wait's event processing, at about 5 ms; innerRan is set only if the
    // nested Sleep returns before the outer one does.
    QTimer::singleShot(5, [&] {
        sleeper.Sleep(20);
        innerRan = true;
    });
    QElapsedTimer clock;
    clock.start();
    sleeper.Sleep(500);
    QVERIFY(innerRan);
    QVERIFY(!sleeper.timer()->Enabled());
}

void TestSleeper::intervalKeepsLowSixteenBits()
{
    TSleeper sleeper;
    // 0x10000 + 25 is 65561; dropping everything above the low sixteen bits leaves 25.
    sleeper.setInterval(0x10000 + 25);
    QCOMPARE(sleeper.Interval(), 25);
}

void TestSleeper::reportsWhenNoTimerCanBeHadAndTriesAgain()
{
    TSleeper sleeper;
    rlimit saved{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // With no descriptor left the system has no timer to give.
    rlimit none = saved;
    // Only the soft limit drops. The hard limit stays, so an unprivileged process may raise the
    // soft one again.
    none.rlim_cur = 0;
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &none), 0);
    QString message;
    try {
        sleeper.Sleep(10);
    } catch (const std::runtime_error &error) {
        message = QString::fromLatin1(error.what());
    }
    // Restored before the message is compared: a failing QCOMPARE returns from the function and
    // would leave later tests without descriptors.
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    QCOMPARE(message, QStringLiteral("Not enough timers available"));

    QElapsedTimer clock;
    clock.start();
    sleeper.Sleep(10);
    QVERIFY(clock.nsecsElapsed() >= 10'000'000);
}

void TestSleeper::sleepsUntilItsDeadlineWhateverNestsInIt()
{
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;
    TSleeper sleeper;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + 40ms;
    // A shorter wait nested in it ends first; the outer one still holds to its own deadline,
    // and events go on being processed throughout, the interval left alone.
    Clock::time_point innerEnded;
    int ran = 0;
    QTimer::singleShot(0, [&] {
        ++ran;
        sleeper.SleepUntil(start + 10ms);
        innerEnded = Clock::now();
    });
    // Due at 20 ms, after the inner deadline of 10 ms and before the outer one of 40 ms, so it is
    // counted only if the outer wait still processes events after the nested one.
    QTimer::singleShot(20, [&] { ++ran; });
    sleeper.SleepUntil(deadline);
    const Clock::time_point ended = Clock::now();
    QCOMPARE(ran, 2);
    QVERIFY(innerEnded >= start + 10ms);
    QVERIFY(ended >= deadline);
    QCOMPARE(sleeper.Interval(), 1000);
    // A deadline already past returns at once, without waiting for any timer.
    sleeper.SleepUntil(Clock::now() - 1ns);
}

QTEST_GUILESS_MAIN(TestSleeper)
#include "tst_sleeper.moc"
