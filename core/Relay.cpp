// SPDX-License-Identifier: GPL-3.0-or-later
#include "Relay.h"

#include "Comm.h"
#include "CommandBuffer.h"
#include "LineSession.h"
#include "Sender.h"

#include <QDeadlineTimer>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {
// Returns the flags it found, to be put back at the end: a terminal's description is shared.
int makeNonBlocking(int descriptor)
{
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK))
        ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
    return flags;
}

void restoreFlags(int descriptor, int flags)
{
    if (flags >= 0)
        ::fcntl(descriptor, F_SETFL, flags);
}

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}
} // namespace

Relay::Relay(LineSession *session, int input, int output, QObject *parent)
    : QObject(parent)
    , m_session(session)
    , m_input(input)
    , m_output(output)
    , m_inputReady(new QSocketNotifier(input, QSocketNotifier::Read, this))
    , m_outputReady(new QSocketNotifier(output, QSocketNotifier::Write, this))
{
    m_inputFlags = makeNonBlocking(input);
    m_outputFlags = makeNonBlocking(output);
    m_inputReady->setEnabled(false);
    m_outputReady->setEnabled(false);
    connect(m_inputReady, &QSocketNotifier::activated, this, &Relay::readInput);
    connect(m_outputReady, &QSocketNotifier::activated, this, &Relay::flushOutput);
    m_session->setSink([this](QByteArrayView bytes) { writeOutput(bytes); });
    connect(m_session->comm(), &TComm::lineStateChanged, this, &Relay::lineChanged);
}

Relay::~Relay()
{
    m_session->setSink({});
    restoreFlags(m_input, m_inputFlags);
    restoreFlags(m_output, m_outputFlags);
}

void Relay::start()
{
    if (!m_inputClosed && !m_finished)
        m_inputReady->setEnabled(true);
    lineChanged();
}

void Relay::stop()
{
    m_stopRequested = true;
    m_inputReady->setEnabled(false);
    finishIfDone();
}

void Relay::readInput()
{
    const qsizetype room = kMaxWaiting - m_waiting.size();
    if (room <= 0 || m_inputClosed) {
        m_inputReady->setEnabled(false);
        return;
    }
    char buffer[1024];
    const ssize_t got = ::read(m_input, buffer, size_t(std::min<qsizetype>(room, qsizetype(sizeof buffer))));
    if (got > 0) {
        m_waiting.append(buffer, qsizetype(got));
        if (m_waiting.size() >= kMaxWaiting)
            m_inputReady->setEnabled(false);
        queuePump();
        return;
    }
    if (got < 0 && (errno == EINTR || wouldBlock(errno)))
        return;
    // The end of the input, or one that cannot be read on: what came still goes out.
    m_inputClosed = true;
    m_inputReady->setEnabled(false);
    finishIfDone();
}

void Relay::queuePump()
{
    if (m_pumping || m_pumpQueued)
        return;
    m_pumpQueued = true;
    // From the event loop, never inside the notifier's own signal.
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_pumpQueued = false;
            pump();
        },
        Qt::QueuedConnection);
}

void Relay::pump()
{
    if (m_pumping || m_finished)
        return;
    m_pumping = true;
    Sender &sender = *m_session->sender();
    while (!m_waiting.isEmpty() && !m_stopRequested && !m_lineLost) {
        const char byte = m_waiting.front();
        m_waiting.remove(0, 1);
        if (!m_inputClosed && !m_outputGone && !m_stopRequested && m_waiting.size() < kMaxWaiting / 2)
            m_inputReady->setEnabled(true);
        // The relay knows nothing of the commands the bytes make up: each byte is a command of
        // its own, so a stop comes right after the byte under way, and the sender's pause
        // stands between any two bytes, whoever else at the site sends meanwhile.
        const bool reached = sender.send(CommandBuffer(QByteArrayView(&byte, 1)), false);
        if (!reached || m_session->comm()->lineState() != TComm::LineState::Open) {
            if (!reached)
                m_waiting.prepend(byte);
            m_lineLost = true;
        }
    }
    m_pumping = false;
    finishIfDone();
}

void Relay::writeOutput(QByteArrayView bytes)
{
    if (m_outputGone || bytes.isEmpty())
        return;
    m_unwritten.append(bytes);
    // A write is waited for already: the order stays as the line gave it.
    if (m_outputReady->isEnabled())
        return;
    flushOutput();
}

void Relay::flushOutput()
{
    while (!m_unwritten.isEmpty()) {
        const ssize_t written = ::write(m_output, m_unwritten.constData(), size_t(m_unwritten.size()));
        if (written > 0) {
            m_unwritten.remove(0, qsizetype(written));
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && wouldBlock(errno)) {
            m_outputReady->setEnabled(true);
            return;
        }
        // Nobody reads any more (EPIPE): what came from the input still goes to the line, and
        // no more is taken.
        m_outputGone = true;
        m_unwritten.clear();
        m_inputReady->setEnabled(false);
        m_outputReady->setEnabled(false);
        finishIfDone();
        return;
    }
    m_outputReady->setEnabled(false);
}

void Relay::drainOutput()
{
    // The process ends after this: a reader that does not take the rest in time loses it.
    const QDeadlineTimer deadline(kOutputDeadline);
    while (!m_outputGone && !m_unwritten.isEmpty()) {
        pollfd ready{m_output, POLLOUT, 0};
        const int left = int(deadline.remainingTime());
        if (left <= 0 || ::poll(&ready, 1, left) <= 0)
            return;
        flushOutput();
    }
}

void Relay::lineChanged()
{
    if (m_session->comm()->lineState() == TComm::LineState::Open || m_lineLost)
        return;
    m_lineLost = true;
    m_inputReady->setEnabled(false);
    finishIfDone();
}

void Relay::finishIfDone()
{
    // The send under way ends first; its loop comes back here.
    if (m_finished || m_pumping)
        return;
    if (m_lineLost)
        return finish(End::LineLost);
    if (m_stopRequested)
        return finish(End::Stopped);
    if (!m_waiting.isEmpty()) {
        queuePump();
        return;
    }
    if (m_outputGone)
        return finish(End::OutputGone);
    if (m_inputClosed)
        return finish(End::InputClosed);
}

void Relay::finish(End end)
{
    m_finished = true;
    m_inputReady->setEnabled(false);
    drainOutput();
    m_outputReady->setEnabled(false);
    const qsizetype givenUp = m_waiting.size();
    m_waiting.clear();
    QMetaObject::invokeMethod(this, [this, end, givenUp] { emit ended(end, givenUp); }, Qt::QueuedConnection);
}
