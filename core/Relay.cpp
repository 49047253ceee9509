// SPDX-License-Identifier: GPL-3.0-or-later
#include "Relay.h"

#include "Comm.h"
#include "CommandBuffer.h"
#include "LineSession.h"
#include "Sender.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {
using Clock = std::chrono::steady_clock;
using RelayFrame::Item;

void makeNonBlocking(int descriptor, int flags)
{
    if (flags >= 0 && !(flags & O_NONBLOCK))
        ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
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

Relay::Relay(LineSession *session, int input, int output, Input framing, QObject *parent)
    : QObject(parent)
    , m_session(session)
    , m_input(input)
    , m_output(output)
    , m_framing(framing)
    , m_inputReady(new QSocketNotifier(input, QSocketNotifier::Read, this))
    , m_outputReady(new QSocketNotifier(output, QSocketNotifier::Write, this))
    , m_deskSilence(new QTimer(this))
    , m_burstEnd(new QTimer(this))
{
    // Both first, then either changed: at a console the input and the output are one
    // description, and the second look would see the first change.
    m_inputFlags = ::fcntl(input, F_GETFL);
    m_outputFlags = ::fcntl(output, F_GETFL);
    makeNonBlocking(input, m_inputFlags);
    makeNonBlocking(output, m_outputFlags);
    m_inputReady->setEnabled(false);
    m_outputReady->setEnabled(false);
    connect(m_inputReady, &QSocketNotifier::activated, this, &Relay::readInput);
    connect(m_outputReady, &QSocketNotifier::activated, this, &Relay::flushOutput);
    // A coarse timer may fire early; the panel is given its whole deadline.
    m_deskSilence->setTimerType(Qt::PreciseTimer);
    m_deskSilence->setSingleShot(true);
    m_deskSilence->setInterval(kDeskSilence);
    connect(m_deskSilence, &QTimer::timeout, this, [this] { requestEnd(End::DeskSilent); });
    m_burstEnd->setSingleShot(true);
    m_burstEnd->setInterval(kBurstEnd);
    connect(m_burstEnd, &QTimer::timeout, this, [this] {
        if (m_written != m_reported)
            report();
    });
    m_session->setSink([this](QByteArrayView bytes) { writeOutput(bytes); });
    connect(m_session->comm(), &TComm::lineStateChanged, this, &Relay::lineChanged);
}

Relay::~Relay()
{
    m_session->setSink({});
    restoreFlags(m_output, m_outputFlags);
    restoreFlags(m_input, m_inputFlags);
}

void Relay::start()
{
    m_deskSpoke = Clock::now();
    if (m_framing == Input::Framed)
        m_deskSilence->start();
    if (!m_inputClosed && !m_finished)
        m_inputReady->setEnabled(true);
    lineChanged();
}

bool Relay::deskLive() const
{
    return m_framing == Input::Framed && !m_inputClosed && Clock::now() - m_deskSpoke < kDeskLive;
}

void Relay::stop()
{
    requestEnd(End::Stopped);
}

void Relay::takeOver()
{
    requestEnd(End::TakenOver);
}

void Relay::requestEnd(End end)
{
    if (!m_endRequested)
        m_endRequested = end;
    m_inputReady->setEnabled(false);
    m_deskSilence->stop();
    finishIfDone();
}

qsizetype Relay::bytesWaiting() const
{
    return qsizetype(std::count_if(m_waiting.begin(), m_waiting.end(),
                                   [](const Item &item) { return item.kind == Item::Kind::Byte; }));
}

void Relay::readInput()
{
    const qsizetype room = kMaxWaiting - qsizetype(m_waiting.size());
    if (room <= 0 || m_inputClosed || m_endRequested) {
        m_inputReady->setEnabled(false);
        return;
    }
    char buffer[1024];
    const ssize_t got = ::read(m_input, buffer, size_t(std::min<qsizetype>(room, qsizetype(sizeof buffer))));
    if (got > 0) {
        const QByteArrayView bytes(buffer, qsizetype(got));
        m_deskSpoke = Clock::now();
        if (m_framing == Input::Raw) {
            for (const char byte : bytes)
                m_waiting.push_back({Item::Kind::Byte, byte});
        } else {
            m_deskSilence->start();
            std::vector<Item> items;
            m_decoder.feed(bytes, &items);
            bool asked = false;
            for (const Item &item : items) {
                if (item.kind == Item::Kind::KeepAlive)
                    asked = true;
                else
                    m_waiting.push_back(item);
            }
            // The panel asks what was written: the answer goes at once, ahead of the bytes.
            if (asked)
                report();
        }
        if (qsizetype(m_waiting.size()) >= kMaxWaiting)
            m_inputReady->setEnabled(false);
        queuePump();
        return;
    }
    if (got < 0 && (errno == EINTR || wouldBlock(errno)))
        return;
    // The end of the input, or one that cannot be read on: what came still goes out.
    m_inputClosed = true;
    m_inputReady->setEnabled(false);
    m_deskSilence->stop();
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
    bool freed = false;
    while (!m_endRequested && !m_lineLost) {
        if (m_waiting.empty()) {
            // The rest of a command under way is on its way: the line stays the panel's until
            // its end, so nothing of another's lands inside it.
            if (!m_commandOpen || m_inputClosed)
                break;
            m_inputReady->setEnabled(true);
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            continue;
        }
        const Item item = m_waiting.front();
        m_waiting.pop_front();
        if (!m_inputClosed && !m_outputGone && qsizetype(m_waiting.size()) < kMaxWaiting / 2)
            m_inputReady->setEnabled(true);
        if (item.kind == Item::Kind::CommandEnd) {
            if (!m_commandOpen)
                continue;
            m_commandOpen = false;
            // Straight on to the next command, unless another waits: a turn of the loop would
            // make the next byte late.
            if (!m_othersWaiting || !m_othersWaiting())
                continue;
            freed = true;
            break;
        }
        // Each byte is a command of the sender's own, so a stop comes right after the byte
        // under way, and the sender's pause stands between any two bytes, whoever else at the
        // site sends meanwhile; a framed command keeps the others out until its end.
        m_commandOpen = m_framing == Input::Framed;
        const bool reached = sender.send(CommandBuffer(QByteArrayView(&item.byte, 1)), false);
        if (reached)
            noteWritten();
        if (!reached || m_session->comm()->lineState() != TComm::LineState::Open) {
            if (!reached)
                m_waiting.push_front(item);
            m_lineLost = true;
        }
    }
    m_pumping = false;
    if (freed) {
        // Whoever waited for the line goes first, from the loop; the next command after it.
        emit lineFree();
        if (!m_waiting.empty())
            queuePump();
    }
    finishIfDone();
}

void Relay::noteWritten()
{
    ++m_written;
    if (m_framing != Input::Framed)
        return;
    if (Clock::now() - m_lastReport >= kReportEvery)
        report();
    m_burstEnd->start();
}

void Relay::report()
{
    if (m_framing != Input::Framed)
        return;
    m_reported = m_written;
    m_lastReport = Clock::now();
    emit wroteToLine(m_written);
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
    if (m_endRequested)
        return finish(*m_endRequested);
    if (!m_waiting.empty()) {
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
    m_deskSilence->stop();
    m_burstEnd->stop();
    m_commandOpen = false;
    if (m_written != m_reported)
        report();
    // A panel that went silent reads nothing more; what the unit said is not held for it.
    if (end != End::DeskSilent)
        drainOutput();
    m_outputReady->setEnabled(false);
    const qsizetype givenUp = bytesWaiting();
    m_waiting.clear();
    // A site shell held back by a command that never ended goes now.
    emit lineFree();
    QMetaObject::invokeMethod(this, [this, end, givenUp] { emit ended(end, givenUp); }, Qt::QueuedConnection);
}
