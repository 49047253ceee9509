// SPDX-License-Identifier: GPL-3.0-or-later
#include "SleeperTimer.h"

#include <QSocketNotifier>

#include <algorithm>
#include <stdexcept>

#include <sys/timerfd.h>
#include <unistd.h>

SleeperTimer::SleeperTimer(QObject *owner)
    : QObject(owner)
{
}

SleeperTimer::~SleeperTimer()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void SleeperTimer::setInterval(quint16 milliseconds)
{
    if (milliseconds == m_interval)
        return;
    m_interval = milliseconds;
    restart();
}

void SleeperTimer::setEnabled(bool enabled)
{
    if (!enabled)
        m_fireAt.reset();
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    restart();
}

void SleeperTimer::setOnTimer(std::function<void()> handler)
{
    m_onTimer = std::move(handler);
    restart();
}

void SleeperTimer::fireAt(std::chrono::steady_clock::time_point at)
{
    m_fireAt = at;
    m_enabled = true;
    restart();
}

void SleeperTimer::disarm()
{
    if (!m_armed)
        return;
    m_armed = false;
    itimerspec off{};
    ::timerfd_settime(m_fd, 0, &off, nullptr);
    // A stale expiry must not end the next wait early.
    quint64 expirations = 0;
    [[maybe_unused]] auto got = ::read(m_fd, &expirations, sizeof expirations);
}

void SleeperTimer::restart()
{
    // Each pause costs a few system calls only: a timer that is not running needs no disarming.
    disarm();
    if (!m_enabled || m_interval == 0 || !m_onTimer)
        return;
    if (m_fd < 0) {
        m_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (m_fd < 0) {
            m_enabled = false; // so that the next wait tries again
            throw std::runtime_error("Not enough timers available");
        }
        m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &SleeperTimer::fired);
    }
    // A timerfd never fires early, so a pause is never shorter than its interval.
    itimerspec arming{};
    int flags = 0;
    if (m_fireAt) {
        // steady_clock is CLOCK_MONOTONIC here; a time already past fires at once, and a
        // zero would disarm instead.
        const auto since = std::max(m_fireAt->time_since_epoch(), std::chrono::steady_clock::duration(1));
        const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
        arming.it_value.tv_sec = time_t(seconds.count());
        arming.it_value.tv_nsec = long(std::chrono::nanoseconds(since - seconds).count());
        flags = TFD_TIMER_ABSTIME;
    } else {
        arming.it_value.tv_sec = m_interval / 1000;
        arming.it_value.tv_nsec = (m_interval % 1000) * 1'000'000L;
        arming.it_interval = arming.it_value;
    }
    if (::timerfd_settime(m_fd, flags, &arming, nullptr) != 0) {
        m_enabled = false;
        throw std::runtime_error("Not enough timers available");
    }
    m_armed = true;
}

void SleeperTimer::fired()
{
    quint64 expirations = 0;
    if (::read(m_fd, &expirations, sizeof expirations) != sizeof expirations)
        return;
    // A one-shot that has fired is disarmed already: the wake-up before a byte's deadline
    // spends no system call on it.
    if (m_fireAt)
        m_armed = false;
    if (m_enabled && m_onTimer)
        m_onTimer();
}
