// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>

#include <chrono>
#include <functional>
#include <optional>

class QSocketNotifier;

// The timer a TSleeper owns: a 16-bit millisecond interval, an Enabled switch and an
// OnTimer handler. It runs only while enabled, with a non-zero interval and a handler bound;
// any change of those restarts it. It sits on a timerfd so that a pause ends within
// microseconds of its interval rather than on the millisecond grid of QTimer.
class SleeperTimer : public QObject
{
    Q_OBJECT

public:
    explicit SleeperTimer(QObject *owner = nullptr);
    ~SleeperTimer() override;

    quint16 Interval() const { return m_interval; }
    void setInterval(quint16 milliseconds);
    bool Enabled() const { return m_enabled; }
    void setEnabled(bool enabled);
    void setOnTimer(std::function<void()> handler);
    // Fires once at this time instead of every interval, until disabled; the interval is
    // left as it is.
    void fireAt(std::chrono::steady_clock::time_point at);

private:
    void restart();
    void disarm();
    void fired();

    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
    quint16 m_interval = 1000;
    bool m_enabled = true;
    bool m_armed = false;
    std::optional<std::chrono::steady_clock::time_point> m_fireAt;
    std::function<void()> m_onTimer;
};
