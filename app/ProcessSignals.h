// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QPointer>

class QSocketNotifier;
class QWidget;

// Makes the process's signals behave like the user's own way out. A hang-up or a termination
// request (logout, a service stop, kill) closes the main window, which finishes the running
// command or upload and then ends with 0, as QUIT does; a second one ends the program at once.
// A standard error nobody reads any more no longer ends the program on its next report.
// One per process, made before anything can write a report.
class ProcessSignals : public QObject
{
    Q_OBJECT

public:
    explicit ProcessSignals(QObject *parent = nullptr);
    ~ProcessSignals() override;
    ProcessSignals(const ProcessSignals &) = delete;
    ProcessSignals &operator=(const ProcessSignals &) = delete;

    // The window a signal closes; a signal that came before it closes it as soon as its loop runs.
    void closeOnSignal(QWidget *window);

private:
    void signalArrived();

    QSocketNotifier *m_notifier = nullptr;
    QPointer<QWidget> m_window;
    bool m_pending = false;
};
