// SPDX-License-Identifier: GPL-3.0-or-later
#include "RemoteChannel.h"

#include "RelayFrame.h"
#include "RelayStatus.h"
#include "Report.h"
#include "SerialReasons.h"
#include "SshProcess.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <unistd.h>

namespace {
// A write into a pipe nobody reads any more raises SIGPIPE, which ends a program that has not
// said otherwise; the error is all we want of it, whatever the program did with the signal.
ssize_t writeWithoutSigpipe(int fd, const char *buffer, size_t count)
{
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE);
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &saved);
    ssize_t written;
    do
        written = ::write(fd, buffer, count);
    while (written < 0 && errno == EINTR);
    if (written < 0 && errno == EPIPE && !alreadyPending) {
        const int error = errno;
        const timespec now{};
        while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
        }
        errno = error;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return written;
}

bool knownBaud(quint16 baudRate)
{
    if (baudRate < kFirstBaudCode)
        return baudRate > 0;
    return std::any_of(kBaudCodes.begin(), kBaudCodes.end(), [&](const BaudCode &c) { return c.code == baudRate; });
}
} // namespace

RemoteChannel::RemoteChannel(QObject *driver, const QString &deviceName, const QString &path,
                             const LineAddress &address, const QString &program)
    : LinkChannel(driver, -1, deviceName)
    , m_path(path)
    , m_address(address)
    , m_program(program.isEmpty() ? RemotePort::kDefaultProgram : program)
    , m_process(new SshProcess(this))
    , m_deadline(new QTimer(this))
    , m_keepAlive(new QTimer(this))
    , m_silence(new QTimer(this))
{
    m_keepAlive->setInterval(RemotePort::kKeepAliveInterval);
    connect(m_keepAlive, &QTimer::timeout, this, &RemoteChannel::sendKeepAlive);
    // A coarse timer may fire early; the site is given its whole deadline.
    m_silence->setTimerType(Qt::PreciseTimer);
    m_silence->setSingleShot(true);
    m_silence->setInterval(RemotePort::kSilenceDeadline);
    connect(m_silence, &QTimer::timeout, this, [this] {
        if (m_state != State::Open)
            return;
        goDown({CommResult::Hardware, QStringLiteral("connection lost"),
                QStringLiteral("%1 said nothing for %2 s; the line is tried again, at longer waits")
                    .arg(m_address.host())
                    .arg(RemotePort::kSilenceDeadline.count())});
    });
    m_deadline->setSingleShot(true);
    connect(m_deadline, &QTimer::timeout, this, [this] {
        if (m_state == State::Starting)
            goDown(failureNow());
    });
    connect(m_process, &SshProcess::saidLine, this, &RemoteChannel::said);
    connect(m_process, &SshProcess::finished, this, [this] { goDown(failureNow()); });
}

RemoteChannel::~RemoteChannel()
{
    delete m_outputNotifier;
    m_outputNotifier = nullptr;
    // Only a relay that relays has bytes to write out; any other is ended at once.
    if (m_state == State::Open && !m_ending)
        m_process->end();
    else
        m_process->endNow();
}

QString RemoteChannel::problem() const
{
    if (m_failure.notice.isEmpty())
        return {};
    return m_failure.problem();
}

bool RemoteChannel::start()
{
    const QStringList command =
        RemotePort::command(m_address, m_program, RemotePort::sshCommand());
    QString error;
    if (!m_process->start(command, &error)) {
        m_state = State::Down;
        m_failure = {CommResult::NotFound, QStringLiteral("no ssh here"),
                     QStringLiteral("%1 cannot be run here (%2); install the openssh-client package")
                         .arg(command.front(), error)};
        return false;
    }
    m_state = State::Starting;
    m_deadline->start(RemotePort::kOpenDeadline);
    return true;
}

bool RemoteChannel::waitUntilReady(int interruptDescriptor)
{
    if (m_state == State::Starting) {
        const auto deadline = std::chrono::steady_clock::now() + RemotePort::kOpenDeadline;
        const bool ready = m_process->waitFor([this] { return m_state != State::Starting; }, deadline, interruptDescriptor);
        if (!ready && m_state == State::Starting && RemotePort::interrupted(interruptDescriptor))
            goDown(RemotePort::stopped());
        else if (m_state == State::Starting)
            goDown(failureNow());
    }
    return isUp();
}

void RemoteChannel::adopt(qint16 handle, quint16 inQueueSize)
{
    setHandle(handle);
    m_settings.id = handle;
    m_inputLimit = std::max<qsizetype>(1, inQueueSize);
    if (m_state != State::Up)
        return;
    m_state = State::Open;
    m_wasOpen = true;
    m_outputNotifier = new QSocketNotifier(m_process->outputFd(), QSocketNotifier::Read, this);
    connect(m_outputNotifier, &QSocketNotifier::activated, this, &RemoteChannel::readOutput);
    m_keepAlive->start();
}

void RemoteChannel::dispose()
{
    if (!m_process->running()) {
        deleteLater();
        return;
    }
    connect(m_process, &SshProcess::finished, this, &QObject::deleteLater);
    m_process->endSoon();
}

qint64 RemoteChannel::processId() const
{
    return m_process->pid();
}

void RemoteChannel::said(const QByteArray &line)
{
    const std::optional<RelayStatus::Line> status = RelayStatus::parseLine(line);
    if (!status)
        return;
    if (const std::optional<qint64> count = RelayStatus::writtenCount(*status)) {
        if (m_state == State::Open) {
            m_confirmed = std::clamp(*count, m_confirmed, m_written);
            siteSpoke();
        }
        return;
    }
    if (status->status == RelayStatus::Status::Written)
        return;
    if (status->status == RelayStatus::Status::Ready) {
        if (m_state != State::Starting)
            return;
        m_deadline->stop();
        m_state = State::Up;
        emit cameUp();
        return;
    }
    // Any other word of the relay's is its last.
    goDown(failureNow());
}

void RemoteChannel::siteSpoke()
{
    if (outQueue() > 0)
        m_silence->start();
    else
        m_silence->stop();
}

void RemoteChannel::awaitSite()
{
    if (!m_silence->isActive())
        m_silence->start();
}

bool RemoteChannel::flushMarks()
{
    while (!m_marks.isEmpty()) {
        const ssize_t written = writeWithoutSigpipe(m_process->inputFd(), m_marks.constData(), size_t(m_marks.size()));
        if (written > 0) {
            m_marks.remove(0, qsizetype(written));
            continue;
        }
        if (written < 0 && errno != EAGAIN) {
            m_ending = true;
            m_process->endSoon();
        }
        return false;
    }
    return true;
}

void RemoteChannel::sendKeepAlive()
{
    if (m_state != State::Open || m_ending)
        return;
    // One unanswered is enough: the deadline counts from the first.
    if (!m_marks.endsWith(RelayFrame::keepAlive()))
        m_marks += RelayFrame::keepAlive();
    flushMarks();
    awaitSite();
}

RemotePort::Failure RemoteChannel::failureNow() const
{
    return RemotePort::failure(m_address, m_program, m_process->exitCode(), m_process->said(),
                               m_state == State::Up || m_state == State::Open);
}

void RemoteChannel::readOutput()
{
    if (m_state != State::Open)
        return;
    const qsizetype room = m_inputLimit - m_input.size();
    if (room <= 0) {
        // Full: the rest waits in the pipe, and the far end waits with it.
        m_outputNotifier->setEnabled(false);
        return;
    }
    const qsizetype had = m_input.size();
    m_input.resize(had + room);
    ssize_t got;
    do
        got = ::read(m_process->outputFd(), m_input.data() + had, size_t(room));
    while (got < 0 && errno == EINTR);
    m_input.resize(had + std::max<ssize_t>(got, 0));
    if (got > 0) {
        if (m_input.size() >= m_inputLimit)
            m_outputNotifier->setEnabled(false);
        siteSpoke();
        bytesArrivedInPass();
        return;
    }
    if (got < 0 && errno == EAGAIN)
        return;
    // The relay's output has ended: so has the line. Why, ssh says as it ends.
    m_outputNotifier->setEnabled(false);
    m_ending = true;
    m_process->endSoon();
}

void RemoteChannel::takeLastOutput()
{
    // Past the queue's bound, as nothing more comes after it: the pipe holds little.
    const qsizetype had = m_input.size();
    char buffer[4096];
    for (;;) {
        ssize_t got;
        do
            got = ::read(m_process->outputFd(), buffer, sizeof buffer);
        while (got < 0 && errno == EINTR);
        if (got <= 0)
            break;
        m_input.append(buffer, got);
    }
    if (m_input.size() > had)
        bytesArrived();
}

void RemoteChannel::goDown(const RemotePort::Failure &failure)
{
    if (m_state == State::Down)
        return;
    const bool wasOpen = m_state == State::Open;
    m_state = State::Down;
    m_failure = failure;
    m_deadline->stop();
    m_keepAlive->stop();
    m_silence->stop();
    if (m_outputNotifier)
        m_outputNotifier->setEnabled(false);
    // What the unit said just before the end is still in the pipe: it is shown, not dropped.
    if (wasOpen)
        takeLastOutput();
    if (wasOpen) {
        Report::say(SerialReasons::closedLine(deviceName(), m_path, problem()));
        postFailure();
    }
    // Nothing more is sent on a connection that is over; what the relay still holds it drops.
    m_process->endSoon();
    emit wentDown();
}

void RemoteChannel::settings(CommLineSettings *settings) const
{
    *settings = m_settings;
}

// The relay opens the site's device with the unit's line settings; here they are only kept,
// so the component reads back what it set.
bool RemoteChannel::setSettings(const CommLineSettings &settings)
{
    bool ok = true;
    if (knownBaud(settings.baudRate))
        m_settings.baudRate = settings.baudRate;
    else
        ok = false;
    if (settings.byteSize >= 5 && settings.byteSize <= 8)
        m_settings.byteSize = settings.byteSize;
    else
        ok = false;
    if (settings.parity <= 4)
        m_settings.parity = settings.parity;
    else
        ok = false;
    if (settings.stopBits <= 2)
        m_settings.stopBits = settings.stopBits;
    else
        ok = false;
    if (settings.flowControl <= 2)
        m_settings.flowControl = settings.flowControl;
    else
        ok = false;
    return ok;
}

int RemoteChannel::write(const char *buffer, int count)
{
    if (m_state != State::Open || m_ending || m_process->inputFd() < 0)
        return CommResult::Hardware;
    if (outQueue() >= RemotePort::kMaxUnconfirmed)
        return CommResult::QueueFull;
    // A mark goes before the byte that comes after it.
    if (!flushMarks())
        return m_ending ? CommResult::Hardware : CommResult::QueueFull;
    // Straight into ssh's input as the sender gave it: the relay paces at the site, and a byte
    // held here would leave later in a burst.
    QByteArray framed;
    for (int i = 0; i < count; ++i)
        framed += RelayFrame::encodeByte(buffer[i]);
    // A pipe takes a write this small whole or not at all.
    const ssize_t written = writeWithoutSigpipe(m_process->inputFd(), framed.constData(), size_t(framed.size()));
    if (written < 0) {
        if (errno == EAGAIN)
            return CommResult::QueueFull;
        m_ending = true;
        m_process->endSoon();
        return CommResult::Hardware;
    }
    if (written < framed.size())
        m_marks.prepend(framed.sliced(written));
    m_written += count;
    awaitSite();
    wrote();
    return count;
}

void RemoteChannel::commandEnded()
{
    if (m_state != State::Open || m_ending)
        return;
    m_marks += RelayFrame::commandEnd();
    flushMarks();
}

int RemoteChannel::read(char *buffer, int count)
{
    const int delivered = int(std::min<qsizetype>(count, m_input.size()));
    std::memcpy(buffer, m_input.constData(), size_t(delivered));
    m_input.remove(0, delivered);
    bytesTaken();
    if (m_state == State::Open && m_outputNotifier && !m_ending && m_input.size() < m_inputLimit)
        m_outputNotifier->setEnabled(true);
    if (delivered == 0 && m_state == State::Down)
        return CommResult::Hardware;
    return delivered;
}
