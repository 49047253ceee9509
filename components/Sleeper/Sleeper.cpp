// SPDX-License-Identifier: GPL-3.0-or-later
#include "Sleeper.h"

#include "SleeperTimer.h"

#include <QCoreApplication>

#include <chrono>

namespace {
// Early enough that the kernel's timer slack (50 us for a normal thread) and a wake-up's
// latency on a quiet machine fall inside it; short enough that spinning it costs about 1 %
// of a core at one byte every 10 ms.
constexpr std::chrono::microseconds kSpinLead{120};
} // namespace

TSleeper::TSleeper(QObject *owner)
    : QObject(owner)
    , Timer(new SleeperTimer(this))
{
    Timer->setEnabled(false);
}

TSleeper::~TSleeper()
{
    delete Timer;
    Timer = nullptr;
}

qint32 TSleeper::Interval() const
{
    return Timer ? qint32(Timer->Interval()) : 0;
}

void TSleeper::setInterval(qint32 milliseconds)
{
    if (Timer)
        Timer->setInterval(quint16(milliseconds & 0xFFFF));
}

void TSleeper::Sleep(qint32 Milliseconds)
{
    if (!Timer)
        return;
    if (Milliseconds != qint32(Timer->Interval()))
        Timer->setInterval(quint16(Milliseconds & 0xFFFF));
    waitForTimer([this] { Timer->setEnabled(true); });
}

void TSleeper::waitForTimer(const std::function<void()> &start)
{
    Done = false;
    Timer->setOnTimer([this] { TimerFired(this); });
    try {
        start();
    } catch (...) {
        // A wait this one is nested in must still end.
        Done = true;
        throw;
    }
    // Sleeps between events; a wait nested in this one may end it early by leaving Done set.
    while (!Done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    Timer->setEnabled(false);
}

void TSleeper::SleepUntil(std::chrono::steady_clock::time_point deadline)
{
    using Clock = std::chrono::steady_clock;
    if (!Timer)
        return;
    const Clock::time_point wake = deadline - kSpinLead;
    // A wait nested in this one ends it when its own timer fires; until the wake-up time has
    // come, this one simply waits again.
    while (Clock::now() < wake)
        waitForTimer([this, wake] { Timer->fireAt(wake); });
    while (Clock::now() < deadline) {
    }
    Done = true;
}

void TSleeper::TimerFired(QObject *)
{
    Done = true;
}
