// SPDX-License-Identifier: GPL-3.0-or-later
#include "ProcessSignals.h"

#include "HeldLocks.h"

#include <QMetaObject>
#include <QSocketNotifier>
#include <QWidget>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr std::array kEndingSignals{SIGTERM, SIGHUP};

// Written by the signal handler, read by the event loop: the handler itself may do almost nothing.
int wakePipe[2] = {-1, -1};
std::atomic<bool> endRequested{false};

extern "C" void onEndingSignal(int signal)
{
    if (endRequested.exchange(true)) {
        // Asked twice: whoever sent it wants the process gone now, the way the signal ends it,
        // but without a stale lock that would keep the port from other users.
        HeldLocks::removeAtOnce();
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    const int savedErrno = errno;
    const char byte = char(signal);
    [[maybe_unused]] const ssize_t written = ::write(wakePipe[1], &byte, 1);
    errno = savedErrno;
}
} // namespace

ProcessSignals::ProcessSignals(QObject *parent)
    : QObject(parent)
{
    // Reports go to standard error; a reader that went away makes the write fail, and that is all.
    ::signal(SIGPIPE, SIG_IGN);

    if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_notifier = new QSocketNotifier(wakePipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ProcessSignals::signalArrived);

    struct sigaction action{};
    action.sa_handler = onEndingSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : kEndingSignals)
        ::sigaction(signal, &action, nullptr);
}

ProcessSignals::~ProcessSignals()
{
    if (!m_notifier)
        return;
    for (const int signal : kEndingSignals)
        ::signal(signal, SIG_DFL);
    delete m_notifier;
    ::close(wakePipe[0]);
    ::close(wakePipe[1]);
    wakePipe[0] = wakePipe[1] = -1;
}

void ProcessSignals::closeOnSignal(QWidget *window)
{
    m_window = window;
    // A signal taken while the window was being built is acted on once its loop runs.
    if (m_pending && window)
        QMetaObject::invokeMethod(window, &QWidget::close, Qt::QueuedConnection);
}

void ProcessSignals::signalArrived()
{
    char bytes[16];
    while (::read(wakePipe[0], bytes, sizeof bytes) > 0) {
    }
    // The window's close is the same request as QUIT: a command under way goes out whole first.
    if (m_window)
        m_window->close();
    else
        m_pending = true;
}
