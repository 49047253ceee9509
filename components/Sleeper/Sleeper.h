// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>

#include <chrono>
#include <functional>

class SleeperTimer;

// Waits a number of milliseconds while the program stays live: every event that arrives
// meanwhile is processed, including clicks that start other commands and serial input.
class TSleeper : public QObject
{
    Q_OBJECT
    Q_PROPERTY(qint32 Interval READ Interval WRITE setInterval)

public:
    explicit TSleeper(QObject *owner = nullptr);
    ~TSleeper() override;

    qint32 Interval() const;
    void setInterval(qint32 milliseconds);

    // Throws std::runtime_error("Not enough timers available") when no system timer can be had.
    void Sleep(qint32 Milliseconds);

    // Waits, processing events, until this time, and returns as close after it as the
    // machine allows: the timer wakes the loop a little before and the last microseconds are
    // spun, so a wake-up's own latency does not lengthen the wait. Nests with Sleep like
    // Sleep with itself. Throws as Sleep does.
    void SleepUntil(std::chrono::steady_clock::time_point deadline);

    // The timer, for tests that look at how often its interval is set.
    SleeperTimer *timer() const { return Timer; }

private:
    void TimerFired(QObject *Sender);
    // Arms the timer through start, then processes events until it has fired.
    void waitForTimer(const std::function<void()> &start);

    SleeperTimer *Timer = nullptr;
    bool Done = false;
};
