// SPDX-License-Identifier: GPL-3.0-or-later
#include "ProcessSignals.h"

#include "HeldLocks.h"

#include <QMetaObject>
#include <QSocketNotifier>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr std::array kEndingSignals{SIGTERM, SIGHUP, SIGINT};

// Written by the signal handler, read by the event loop: the handler itself may do almost nothing.
int wakePipe[2] = {-1, -1};
int reopenPipe[2] = {-1, -1};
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

extern "C" void onReopenSignal(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    // A full pipe holds a reopen already.
    [[maybe_unused]] const ssize_t written = ::write(reopenPipe[1], &byte, 1);
    errno = savedErrno;
}
} // namespace

ProcessSignals::ProcessSignals(Scope scope, QObject *parent)
    : QObject(parent)
    , m_count(scope == Scope::Shell ? int(kEndingSignals.size()) : 2)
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
    // A window keeps Ctrl-C of the terminal it was started from as the plain end it always was.
    for (int i = 0; i < m_count; ++i)
        ::sigaction(kEndingSignals[size_t(i)], &action, nullptr);

    if (::pipe2(reopenPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_reopenNotifier = new QSocketNotifier(reopenPipe[0], QSocketNotifier::Read, this);
    connect(m_reopenNotifier, &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        bool asked = false;
        while (::read(reopenPipe[0], bytes, sizeof bytes) > 0)
            asked = true;
        if (asked)
            emit reopenRequested();
    });
    struct sigaction reopen{};
    reopen.sa_handler = onReopenSignal;
    sigemptyset(&reopen.sa_mask);
    reopen.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR1, &reopen, nullptr);
}

ProcessSignals::~ProcessSignals()
{
    if (m_reopenNotifier) {
        ::signal(SIGUSR1, SIG_DFL);
        delete m_reopenNotifier;
        ::close(reopenPipe[0]);
        ::close(reopenPipe[1]);
        reopenPipe[0] = reopenPipe[1] = -1;
    }
    if (!m_notifier)
        return;
    for (int i = 0; i < m_count; ++i)
        ::signal(kEndingSignals[size_t(i)], SIG_DFL);
    delete m_notifier;
    ::close(wakePipe[0]);
    ::close(wakePipe[1]);
    wakePipe[0] = wakePipe[1] = -1;
}

void ProcessSignals::closeOnSignal(QObject *window, std::function<void()> close)
{
    m_window = window;
    m_close = std::move(close);
    // A signal taken while the window was being built is acted on once its loop runs.
    if (m_pending && window)
        QMetaObject::invokeMethod(window, m_close, Qt::QueuedConnection);
}

int ProcessSignals::wakeDescriptor() const
{
    return wakePipe[0];
}

void ProcessSignals::takeSignals()
{
    char bytes[16];
    ssize_t count;
    while ((count = ::read(wakePipe[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < count; ++i) {
            if (!m_first)
                m_first = bytes[i];
            emit arrived(bytes[i]);
        }
    }
}

void ProcessSignals::signalArrived()
{
    takeSignals();
    // The window's close is the same request as QUIT: a command under way goes out whole first.
    if (m_window)
        m_close();
    else
        m_pending = true;
}
