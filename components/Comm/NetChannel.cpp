// SPDX-License-Identifier: GPL-3.0-or-later
#include "NetChannel.h"

#include "Report.h"
#include "SerialReasons.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
using namespace std::chrono_literals;

// How long a port control server may take to answer the settings before the line opens
// without its word.
constexpr auto kAnswerWait = 5000ms;
// A server that takes one client at a time may take the connection and close it at once: a
// raw line is up only once it has stayed a moment.
constexpr auto kRawSettle = 300ms;

// The result is ignored on purpose to the caller: an option the system refuses leaves a connection
// that still carries bytes, only with the system's own timing.
void setOption(int fd, int level, int name, int value)
{
    ::setsockopt(fd, level, name, &value, sizeof value);
}
} // namespace

// The name's lookup runs on a thread of its own, as getaddrinfo blocks; it outlives the
// channel if it must, and tells it through a pipe.
struct NetChannel::Lookup
{
    // The channel watches the read end, pipe[0]; the thread writes one byte to pipe[1] when it is
    // done.
    int pipe[2] = {-1, -1};
    // Guards result and error, which the thread writes and the channel reads.
    std::mutex mutex;
    // Belongs to this struct until resolved() takes it out.
    addrinfo *result = nullptr;
    int error = 0;

    // Runs when the last of the two holders, thread or channel, lets go. The write end thus stays
    // open as long as the thread may use it, and a result that nobody fetched is still freed.
    ~Lookup()
    {
        if (result)
            ::freeaddrinfo(result);
        for (const int fd : pipe) {
            if (fd >= 0)
                ::close(fd);
        }
    }
};

// The entries point into the list that getaddrinfo made, so both live and die together. The list
// is freed as a whole, from its head.
struct NetChannel::AddrList
{
    addrinfo *list = nullptr;
    std::vector<const addrinfo *> entries;
    ~AddrList()
    {
        if (list)
            ::freeaddrinfo(list);
    }
};

NetChannel::NetChannel(QObject *driver, const QString &deviceName, const QString &path, const LineAddress &address)
    : LinkChannel(driver, -1, deviceName)
    , m_path(path)
    , m_address(address)
    , m_where(QStringLiteral("%1 port %2").arg(address.host()).arg(address.serverPort()))
    , m_deadline(new QTimer(this))
{
    m_deadline->setSingleShot(true);
    // A coarse timer may end a wait up to 5 % early, and "did not answer in 10 s" would not be
    // true.
    m_deadline->setTimerType(Qt::PreciseTimer);
    connect(m_deadline, &QTimer::timeout, this, &NetChannel::deadlinePassed);
}

// One timer serves several waits, and the state tells which one ran out. Before the connection
// stands that is a failure. In Negotiating it is not: a port control server that stays silent gets
// its line opened with a warning, and a raw line has just proved that it stays up.
void NetChannel::deadlinePassed()
{
    switch (m_state) {
    case State::Resolving:
    case State::Connecting:
        goDown(failureFor(ETIMEDOUT, false));
        break;
    case State::Negotiating:
        negotiated();
        break;
    default:
        break;
    }
}

NetChannel::~NetChannel()
{
    // Closes without wentDown or a report. A lookup still under way goes on by itself, as the
    // thread holds its own share of the Lookup.
    dropSocket();
}

// The notifiers go before the descriptor is closed, since a notifier must not watch a closed one,
// whose number the system may hand out again. Everything is reset, so connectNext() can use this
// between two tries and a second call finds nothing to do.
void NetChannel::dropSocket()
{
    delete m_readNotifier;
    m_readNotifier = nullptr;
    delete m_writeNotifier;
    m_writeNotifier = nullptr;
    delete m_lookupNotifier;
    m_lookupNotifier = nullptr;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

// After a failure this gives its text; otherwise, what negotiated() had to warn of, or nothing.
QString NetChannel::problem() const
{
    if (m_failure.notice.isEmpty())
        return m_settingsWarning.isEmpty() ? QString() : QStringLiteral("settings not confirmed: ") + m_settingsWarning;
    return m_failure.problem();
}

// Only sets things going: resolved(), connectNext(), connected() and negotiated() each carry the
// connection one state further, called by notifiers and the timer or by pump().
bool NetChannel::start()
{
    auto lookup = std::make_shared<Lookup>();
    if (::pipe2(lookup->pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_state = State::Down;
        m_failure = {CommResult::Hardware, QStringLiteral("no pipe"), QString::fromLocal8Bit(std::strerror(errno))};
        return false;
    }
    m_lookup = lookup;
    m_state = State::Resolving;
    // Started once for the lookup and all connection tries together. connectNext() does not
    // restart it, so a name with many addresses gets no more time than one.
    m_deadline->start(RemotePort::kConnectTimeout);
    m_lookupNotifier = new QSocketNotifier(lookup->pipe[0], QSocketNotifier::Read, this);
    connect(m_lookupNotifier, &QSocketNotifier::activated, this, &NetChannel::resolved);
    // The thread gets copies and its share of the Lookup but not this, as the channel may be
    // destroyed while getaddrinfo still blocks.
    const QByteArray host = m_address.host().toLatin1();
    const QByteArray port = QByteArray::number(m_address.serverPort());
    std::thread([lookup, host, port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        // The port is a number already, so no service name needs looking up.
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo *result = nullptr;
        const int error = ::getaddrinfo(host.constData(), port.constData(), &hints, &result);
        {
            // The result is in place before the byte is written, so the channel never wakes to a
            // half-made answer.
            const std::lock_guard<std::mutex> hold(lookup->mutex);
            lookup->result = result;
            lookup->error = error;
        }
        const char done = 1;
        // There is nobody to tell if the write fails; the channel's deadline then ends the wait.
        [[maybe_unused]] const ssize_t told = ::write(lookup->pipe[1], &done, 1);
    }).detach();
    return true;
}

// Reached from the notifier or from pump(). It moves the result out of the Lookup and starts on
// the first address.
void NetChannel::resolved()
{
    if (m_state != State::Resolving || !m_lookup)
        return;
    int error;
    auto list = std::make_shared<AddrList>();
    {
        const std::lock_guard<std::mutex> hold(m_lookup->mutex);
        error = m_lookup->error;
        // Ownership moves to the AddrList. The null left behind keeps Lookup's destructor from
        // freeing the list a second time.
        list->list = std::exchange(m_lookup->result, nullptr);
    }
    delete m_lookupNotifier;
    m_lookupNotifier = nullptr;
    m_lookup.reset();
    if (error != 0 || !list->list) {
        // These codes say that the name has no address. Others, such as a name server that gives
        // no answer for now, are told apart in the short text only.
        const bool unknown = error == EAI_NONAME || error == EAI_NODATA || error == EAI_FAIL;
        goDown({CommResult::NotFound, unknown ? QStringLiteral("unknown host") : QStringLiteral("name not resolved"),
                QStringLiteral("the name %1 is not known here (%2): check the address, or write the device server's "
                               "IP address")
                    .arg(m_address.host(), QString::fromLocal8Bit(::gai_strerror(error)))});
        return;
    }
    for (const addrinfo *entry = list->list; entry; entry = entry->ai_next)
        list->entries.push_back(entry);
    m_addresses = list;
    m_nextAddress = 0;
    m_state = State::Connecting;
    connectNext();
}

// Tries the addresses in the order getaddrinfo gave them. m_nextAddress moves on before each try,
// so when connected() finds that one failed, calling this again goes on with the next. Once none
// is left, the last error is the one reported.
void NetChannel::connectNext()
{
    dropSocket();
    while (m_nextAddress < m_addresses->entries.size()) {
        const addrinfo *entry = m_addresses->entries[m_nextAddress++];
        const int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, entry->ai_protocol);
        if (fd < 0) {
            m_lastConnectError = errno;
            continue;
        }
        // Every paced byte its own segment, at the sender's time.
        setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
        // The socket does not block, so EINPROGRESS is the usual answer. An immediate success also
        // makes the socket writable, so both go on through connected().
        if (::connect(fd, entry->ai_addr, entry->ai_addrlen) == 0 || errno == EINPROGRESS) {
            m_fd = fd;
            m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
            connect(m_writeNotifier, &QSocketNotifier::activated, this, &NetChannel::connected);
            return;
        }
        m_lastConnectError = errno;
        ::close(fd);
    }
    // ECONNREFUSED stands in when no try has left an error behind.
    goDown(failureFor(m_lastConnectError ? m_lastConnectError : ECONNREFUSED, false));
}

// The write notifier has two uses: while connecting it marks the end of a try, later it marks room
// for bytes in m_pending. The state tells them apart.
void NetChannel::connected()
{
    if (m_state == State::Open || m_state == State::Up || m_state == State::Negotiating) {
        flushPending();
        return;
    }
    if (m_state != State::Connecting)
        return;
    // Being writable only means that the try has ended; SO_ERROR tells whether it succeeded.
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) {
        m_lastConnectError = error;
        connectNext();
        return;
    }
    // A connected socket is writable nearly all the time, so the notifier would fire without end.
    // flushPending() turns it on again when bytes have to wait.
    m_writeNotifier->setEnabled(false);
    // A server that is gone is found in seconds: probes when the line is quiet, and a limit on
    // how long sent bytes may stay unacknowledged.
    setOption(m_fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    // After 2 s of quiet come 3 probes 1 s apart, so a server that has vanished is noticed after
    // about 5 s.
    setOption(m_fd, IPPROTO_TCP, TCP_KEEPIDLE, 2);
    setOption(m_fd, IPPROTO_TCP, TCP_KEEPINTVL, 1);
    setOption(m_fd, IPPROTO_TCP, TCP_KEEPCNT, 3);
    setOption(m_fd, IPPROTO_TCP, TCP_USER_TIMEOUT, kUserTimeoutMs);
    m_addresses.reset();
    m_readNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &NetChannel::readSocket);
    // A raw line passes through this state too, although it has nothing to negotiate: it only sits
    // out kRawSettle here, and a close in that time counts as a busy server.
    m_state = State::Negotiating;
    m_deadline->stop();
    if (m_address.kind() == LineAddress::Kind::PortControl) {
        m_pending = PortControl::greeting();
        flushPending();
        m_deadline->start(kAnswerWait);
    } else {
        m_deadline->start(kRawSettle);
    }
}

// Sends the bytes that are not the caller's to retry: telnet replies and the second half of a
// split IAC. What the socket does not take stays in m_pending, in order.
void NetChannel::flushPending()
{
    while (!m_pending.isEmpty() && m_fd >= 0) {
        // MSG_NOSIGNAL makes a connection that is gone an EPIPE error here instead of a SIGPIPE
        // that would end the process.
        const ssize_t sent = ::send(m_fd, m_pending.constData(), size_t(m_pending.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                // Once there is room, the notifier calls connected(), which comes back here.
                // During the blocking wait, pump() polls for the same.
                if (m_writeNotifier)
                    m_writeNotifier->setEnabled(true);
                return;
            }
            // Taken and dropped before the line was up: a server busy with another client.
            goDown(m_state == State::Negotiating ? busyServer() : failureFor(errno, m_state == State::Open));
            return;
        }
        m_pending.remove(0, sent);
        // Protocol bytes count as well, because the kernel's queue, which outQueue() compares with
        // this total, holds them too.
        m_wireTotal += quint64(sent);
    }
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
}

// Called by readSocket() as soon as the answers are in, or by the deadline without them. The line
// comes up either way; a refusal or a missing confirmation only leaves a warning, which problem()
// goes on showing.
void NetChannel::negotiated()
{
    if (m_state != State::Negotiating)
        return;
    m_deadline->stop();
    if (m_address.kind() == LineAddress::Kind::PortControl) {
        const PortControl::Answers &answers = m_reader.answers();
        if (m_reader.portControl() == false) {
            m_settingsWarning = QStringLiteral("the device server takes no port control; its line is as it was set up "
                                               "there, which must be 9600 8N1");
        } else if (!answers.complete() || !answers.confirmed()) {
            m_settingsWarning = QStringLiteral("the device server did not confirm 9600 8N1 (it answered %1); its line "
                                               "is as it was set up there, which must be 9600 8N1")
                                    .arg(answers.describe());
        }
        if (!m_settingsWarning.isEmpty())
            Report::say(QStringLiteral("%1 (%2): %3").arg(deviceName(), m_path, m_settingsWarning));
    }
    // Up is not yet Open: bytes that arrive now gather in m_input unannounced until adopt().
    m_state = State::Up;
    emit cameUp();
}

void NetChannel::readSocket()
{
    if (m_fd < 0)
        return;
    // With the input queue full, the socket is left unread. The bytes wait in the kernel, and
    // TCP's flow control then holds the server back. read() turns the notifier on again.
    if (m_state == State::Open && m_input.size() >= m_inputLimit) {
        m_readNotifier->setEnabled(false);
        return;
    }
    char buffer[4096];
    // Reads no more than the queue can take: with a limit of 1024 and 1000 bytes waiting, at most
    // 24. Before adopt() the limit does not apply.
    const qsizetype room = m_state == State::Open ? std::min<qsizetype>(sizeof buffer, m_inputLimit - m_input.size())
                                                   : qsizetype(sizeof buffer);
    ssize_t got;
    do
        got = ::recv(m_fd, buffer, size_t(room), MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
    if (got < 0 && errno == EAGAIN)
        return;
    if (got <= 0) {
        // A recv of 0 is an orderly close and carries no errno; failureFor() words error 0 as
        // "closed by the server".
        const int error = got < 0 ? errno : 0;
        // Taken and dropped before the line was up: a server busy with another client.
        if (m_state == State::Negotiating)
            goDown(busyServer());
        else
            goDown(failureFor(error, m_state == State::Open));
        return;
    }
    const qsizetype had = m_input.size();
    if (m_address.kind() == LineAddress::Kind::PortControl) {
        QByteArray reply;
        m_reader.feed(buffer, got, &m_input, &reply);
        // The settings go out once, and only after the server has agreed to port control. Later
        // reads in this state find m_settingsSent set.
        if (m_state == State::Negotiating && m_reader.portControl() == true && !m_settingsSent) {
            m_settingsSent = true;
            reply += PortControl::settings();
        }
        if (!reply.isEmpty()) {
            // Appended behind whatever still waits, so replies leave in the order they were made.
            m_pending += reply;
            flushPending();
        }
        // A refusal or a full set of answers ends the wait at once, without sitting out the rest
        // of kAnswerWait.
        if (m_state == State::Negotiating
            && (m_reader.portControl() == false || (m_reader.answers().complete())))
            negotiated();
    } else {
        m_input.append(buffer, got);
    }
    // The state is read afresh, as flushPending() above may have taken the channel down.
    if (m_state == State::Open) {
        if (m_input.size() >= m_inputLimit)
            m_readNotifier->setEnabled(false);
        // Open, the socket is read from its notifier only.
        if (m_input.size() > had)
            bytesArrivedInPass();
    }
}

void NetChannel::adopt(qint16 handle, quint16 inQueueSize)
{
    setHandle(handle);
    m_settings.id = handle;
    // At least 1, as a limit of 0 would make readSocket() treat the empty queue as full and never
    // read.
    m_inputLimit = std::max<qsizetype>(1, inQueueSize);
    // A channel that went down before it was adopted stays down; only one that is Up can become
    // Open.
    if (m_state != State::Up)
        return;
    m_state = State::Open;
    m_wasOpen = true;
    // Bytes that came between Up and now have not been announced yet.
    if (!m_input.isEmpty())
        bytesArrived();
}

// Drives the same states as the event loop does, by calling pump() until the channel is up or
// down. Time running out and an interrupt both go through goDown(), so failure() has a reason
// whenever this returns false.
bool NetChannel::waitUntilReady(int interruptDescriptor)
{
    const auto deadline = std::chrono::steady_clock::now() + RemotePort::kOpenDeadline;
    while (!isUp() && !isDown()) {
        if (RemotePort::interrupted(interruptDescriptor)) {
            goDown(RemotePort::stopped());
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            goDown(failureFor(ETIMEDOUT, false));
            break;
        }
        // Waits in slices of at most 50 ms, so the overall deadline and the interrupt are looked
        // at again regularly.
        pump(int(std::min<qint64>(left.count(), 50)), interruptDescriptor);
    }
    return isUp();
}

// The blocking wait does by poll what the notifiers do in the event loop, timers included.
void NetChannel::pump(int timeoutMs, int interruptDescriptor)
{
    // poll skips an entry whose descriptor is negative, so an interruptDescriptor of -1 needs no
    // case of its own.
    pollfd entries[2] = {{-1, 0, 0}, {interruptDescriptor, POLLIN, 0}};
    pollfd &entry = entries[0];
    switch (m_state) {
    case State::Resolving:
        entry = {m_lookup ? m_lookup->pipe[0] : -1, POLLIN, 0};
        break;
    case State::Connecting:
        entry = {m_fd, POLLOUT, 0};
        break;
    case State::Negotiating:
        // POLLOUT is asked for only with bytes waiting. Otherwise poll would return at once each
        // time and the loop would spin.
        entry = {m_fd, short(POLLIN | (m_pending.isEmpty() ? 0 : POLLOUT)), 0};
        break;
    default:
        return;
    }
    // Never sleeps past m_deadline, whose timeout signal cannot come while no event loop runs.
    const int remaining = m_deadline->isActive() ? std::max(0, m_deadline->remainingTime()) : timeoutMs;
    const int ready = ::poll(entries, 2, std::min(timeoutMs, remaining));
    // Only breaks off the wait; waitUntilReady() sees the interrupt on its next turn and takes the
    // channel down.
    if (entries[1].revents != 0)
        return;
    if (ready > 0) {
        if (m_state == State::Resolving)
            resolved();
        else if (m_state == State::Connecting)
            connected();
        else if (m_state == State::Negotiating) {
            if (entry.revents & POLLOUT)
                flushPending();
            // Hang-ups and errors go to readSocket() too, whose recv finds the cause. If
            // flushPending() has just closed the socket, it returns at once.
            if (entry.revents & (POLLIN | POLLHUP | POLLERR))
                readSocket();
        }
    } else if (m_deadline->isActive() && m_deadline->remainingTime() == 0) {
        // Stopped by hand, or the timer would fire a second time once the event loop runs again.
        m_deadline->stop();
        deadlinePassed();
    }
}

RemotePort::Failure NetChannel::busyServer() const
{
    return {CommResult::InUse, QStringLiteral("server refused"),
            QStringLiteral("the device server refused the connection: another client may hold it (%1); close the other "
                           "program, or let the server's port take a new client")
                .arg(m_where)};
}

// Picks the words for a cause. A line that was open always gets "connection lost" with the cause
// in brackets; one that never came up gets advice by errno.
RemotePort::Failure NetChannel::failureFor(int error, bool wasOpen) const
{
    const QString why = error ? QString::fromLocal8Bit(std::strerror(error)) : QStringLiteral("closed by the server");
    if (wasOpen) {
        return {CommResult::Hardware, QStringLiteral("connection lost"),
                QStringLiteral("the device server %1 went (%2); tried again on its own, or Reconnect Now")
                    .arg(m_where, why)};
    }
    switch (error) {
    case ECONNREFUSED:
        return {CommResult::Hardware, QStringLiteral("connection refused"),
                QStringLiteral("nothing takes connections at %1: start the device server's port there, or check the "
                               "port number")
                    .arg(m_where)};
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
        return {CommResult::Hardware, QStringLiteral("unreachable"),
                QStringLiteral("%1 cannot be reached from here (%2): check the network and the address").arg(m_where, why)};
    case ETIMEDOUT:
        return {CommResult::Hardware, QStringLiteral("timed out"),
                QStringLiteral("%1 did not answer in %2 s: check that the device server is on and the address is right; "
                               "a firewall may drop the connection")
                    .arg(m_where)
                    .arg(RemotePort::kConnectTimeout.count())};
    default:
        return {CommResult::Hardware, QStringLiteral("connection failed"),
                QStringLiteral("%1: %2").arg(m_where, why)};
    }
}

// The one way down for failures, taken once: the first reason stays. The order matters: last bytes
// are drained and the acknowledged ones counted while the socket is still open, and only then is
// it closed and the end announced.
void NetChannel::goDown(const RemotePort::Failure &failure)
{
    if (m_state == State::Down)
        return;
    const bool wasOpen = m_state == State::Open;
    // Set before bytesArrived() and the signals, so whatever they call in turn finds the channel
    // down: write() refuses, and another goDown() returns.
    m_state = State::Down;
    m_failure = failure;
    m_deadline->stop();
    // What the unit said just before the end is shown, not dropped.
    if (wasOpen && m_fd >= 0) {
        char buffer[4096];
        const qsizetype had = m_input.size();
        ssize_t got;
        // Reads until the socket is empty or reports its end, without regard to m_inputLimit, as
        // there is no later chance. Replies to the server are dropped.
        while ((got = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            if (m_address.kind() == LineAddress::Kind::PortControl) {
                QByteArray reply;
                m_reader.feed(buffer, got, &m_input, &reply);
            } else {
                m_input.append(buffer, got);
            }
        }
        if (m_input.size() > had)
            bytesArrived();
    }
    // What the server's TCP had acknowledged when the connection failed: the socket still
    // tells it, and nothing after it was delivered.
    outQueue();
    dropSocket();
    // A line that never opened is not reported here; whoever started it learns of it through
    // wentDown and failure().
    if (wasOpen) {
        Report::say(SerialReasons::closedLine(deviceName(), m_path, problem()));
        postFailure();
    }
    emit wentDown();
}

// Notes at which point of the wire total these input bytes are fully sent. m_pending is added
// because a split IAC's second half still has to go: with 2 bytes sent and 1 pending, the span
// ends at 3.
void NetChannel::account(qsizetype wireBytes, int bytes)
{
    m_wireTotal += quint64(wireBytes);
    if (bytes > 0)
        m_spans.push_back({m_wireTotal + quint64(m_pending.size()), bytes});
}

// Counts the caller's bytes not yet acknowledged, not those on the wire, which may be more because
// of doubled IACs and telnet replies. A span counts in full until its last wire byte is
// acknowledged.
qint64 NetChannel::outQueue() const
{
    // A connection that is gone acknowledges nothing more: what it had not is what was lost.
    int queued = 0;
    if (m_fd >= 0 && ::ioctl(m_fd, SIOCOUTQ, &queued) == 0) {
        // SIOCOUTQ gives the bytes sent but not acknowledged. With a total of 15 and 3 queued, 12
        // are acknowledged: a span ending at 10 is dropped, one ending at 15 stays. The min keeps
        // the unsigned subtraction from wrapping.
        const quint64 acknowledged = m_wireTotal - std::min<quint64>(m_wireTotal, quint64(queued));
        while (!m_spans.empty() && m_spans.front().wireEnd <= acknowledged)
            m_spans.pop_front();
    }
    qint64 waiting = 0;
    for (const Span &span : m_spans)
        waiting += span.bytes;
    return waiting;
}

void NetChannel::settings(CommLineSettings *settings) const
{
    *settings = m_settings;
}

// The server's line was set as the connection came up; the component's settings are kept so
// that it reads back what it set.
bool NetChannel::setSettings(const CommLineSettings &settings)
{
    // The id is the handle that adopt() set, and the caller's copy must not replace it.
    const qint16 id = m_settings.id;
    m_settings = settings;
    m_settings.id = id;
    return true;
}

// Returns how many bytes of the input were taken, which may be fewer than count, QueueFull when
// the socket has no room, or Hardware when the line is not open. The caller has to offer the rest
// again.
int NetChannel::write(const char *buffer, int count)
{
    if (m_state != State::Open)
        return CommResult::Hardware;
    // Waiting bytes must leave first: new data sent ahead of a split IAC's second half would be
    // read by the server as a telnet command.
    if (!m_pending.isEmpty()) {
        flushPending();
        if (m_state != State::Open)
            return CommResult::Hardware;
        if (!m_pending.isEmpty())
            return CommResult::QueueFull;
    }
    const QByteArray wire = m_address.kind() == LineAddress::Kind::PortControl ? PortControl::escaped(buffer, count)
                                                                                : QByteArray(buffer, count);
    ssize_t sent;
    do
        sent = ::send(m_fd, wire.constData(), size_t(wire.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        if (errno == EAGAIN)
            return CommResult::QueueFull;
        goDown(failureFor(errno, true));
        return CommResult::Hardware;
    }
    wrote();
    if (sent == wire.size()) {
        account(sent, count);
        return count;
    }
    // The bytes of the input that went whole; half a doubled IAC waits to be finished first.
    int taken = 0;
    qsizetype onWire = 0;
    // Walks the input and adds up each byte's width on the wire until the next one no longer fits
    // into what was sent.
    for (; taken < count; ++taken) {
        const qsizetype width = (m_address.kind() == LineAddress::Kind::PortControl
                                 && static_cast<unsigned char>(buffer[taken]) == PortControl::IAC)
            ? 2
            : 1;
        if (onWire + width > sent)
            break;
        onWire += width;
    }
    if (onWire < sent) {
        // Taking 41 FF 42, the wire holds 41 FF FF 42. If 2 bytes went out, the loop stops with
        // taken and onWire at 1, the second FF goes to m_pending, and the FF counts as taken, so 2
        // is returned.
        m_pending = wire.mid(onWire, sent - onWire + 1).right(1);
        ++taken;
    }
    account(sent, taken);
    return taken > 0 ? taken : CommResult::QueueFull;
}

int NetChannel::read(char *buffer, int count)
{
    const int delivered = int(std::min<qsizetype>(count, m_input.size()));
    std::memcpy(buffer, m_input.constData(), size_t(delivered));
    m_input.remove(0, delivered);
    bytesTaken();
    // Undoes the pause that readSocket() makes when the queue is full.
    if (m_state == State::Open && m_readNotifier && m_input.size() < m_inputLimit)
        m_readNotifier->setEnabled(true);
    // What was received before the end is handed out first; the error comes only when nothing is
    // left.
    if (delivered == 0 && m_state == State::Down)
        return CommResult::Hardware;
    return delivered;
}
