// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>

class QSocketNotifier;

// Makes the process's signals behave like the user's own way out. A hang-up or a termination
// request (logout, a service stop, kill) closes the main window, which finishes the running
// command or upload and then ends with 0, as QUIT does; a second one ends the program at once.
// A standard error nobody reads any more no longer ends the program on its next report.
// A shell takes an interrupt (Ctrl-C) the same way, and hears of each signal through
// arrived() or, while it blocks, through wakeDescriptor().
// A user signal 1 ends nothing: it asks for the log to be opened anew at its path, as a
// rotation tool asks once it has moved the file away.
// One per process, made before anything can write a report.
class ProcessSignals : public QObject
{
    Q_OBJECT

public:
    enum class Scope { Window, Shell };

    explicit ProcessSignals(Scope scope = Scope::Window, QObject *parent = nullptr);
    ~ProcessSignals() override;
    ProcessSignals(const ProcessSignals &) = delete;
    ProcessSignals &operator=(const ProcessSignals &) = delete;

    // The window a signal closes, and how; a signal that came before it closes it as soon as its
    // loop runs. Widgets are the window's business, so it hands its own close.
    void closeOnSignal(QObject *window, std::function<void()> close);

    // Readable once a signal came; for a wait that blocks outside the event loop.
    int wakeDescriptor() const;
    // The signal that came first, once it came; 0 before.
    int firstSignal() const { return m_first; }
    // Takes what the wake-up descriptor holds, as the event loop would.
    void takeSignals();

signals:
    void arrived(int signal);
    // SIGUSR1 came: the log is to be opened anew.
    void reopenRequested();

private:
    void signalArrived();

    QSocketNotifier *m_notifier = nullptr;
    QSocketNotifier *m_reopenNotifier = nullptr;
    QPointer<QObject> m_window;
    std::function<void()> m_close;
    bool m_pending = false;
    int m_first = 0;
    int m_count = 0;
};
