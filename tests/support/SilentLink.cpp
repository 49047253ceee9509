// SPDX-License-Identifier: GPL-3.0-or-later
#include "SilentLink.h"

#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Port 0 asks the kernel to choose a free port at bind.
sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Sends everything or returns false. MSG_NOSIGNAL turns a write to a closed connection into an
// error here instead of a SIGPIPE that would end the test process.
bool writeAll(int descriptor, const char *bytes, ssize_t size)
{
    while (size > 0) {
        const ssize_t written = ::send(descriptor, bytes, size_t(size), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        size -= written;
    }
    return true;
}
} // namespace

SilentLink::SilentLink(int serverPort)
    : m_serverPort(serverPort)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return;
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    // getsockname fills in the port the kernel chose. The pipe comes last, so a failure anywhere
    // in this chain leaves just the listener to close. Its ends do not block, which lets run()
    // drain it until it is empty.
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0
        || ::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(listener);
        return;
    }
    // Set only now that all steps have succeeded, because isValid() goes by m_listener.
    m_port = ntohs(address.sin_port);
    m_listener = listener;
    m_thread = std::thread([this] { run(); });
}

SilentLink::~SilentLink()
{
    if (m_thread.joinable()) {
        // The flag is set before the wake byte; the other way round the thread could wake, miss it
        // and sleep another turn.
        m_stopping = true;
        const char wake = 1;
        if (::write(m_wake[1], &wake, 1) < 0) {
            // The thread looks at the flag at least every 100 ms all the same.
        }
        // m_open belongs to the thread, so it may be touched here only after the join.
        m_thread.join();
    }
    for (const Connection &connection : m_open) {
        ::close(connection.client);
        ::close(connection.server);
    }
    for (const int descriptor : {m_listener, m_wake[0], m_wake[1]})
        if (descriptor >= 0)
            ::close(descriptor);
}

void SilentLink::goSilent()
{
    // run() takes this flag up at the start of its next turn; the byte in the pipe just ends the
    // current poll early.
    m_silence = true;
    const char wake = 1;
    if (::write(m_wake[1], &wake, 1) < 0) {
        // Seen at the thread's next turn.
    }
}

// Pairs each client with a connection of its own to the server. If the server cannot be reached,
// the client is closed and neither stored nor counted.
void SilentLink::accept()
{
    const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
        return;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(m_serverPort);
    if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(client);
        if (server >= 0)
            ::close(server);
        return;
    }
    // Without this, TCP may hold small pieces back to join them, and the link would add delays of
    // its own.
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_open.push_back({client, server, false});
    ++m_connections;
}

// Does one read for each call, so a busy direction takes turns with the others. Bytes count
// towards the server only after all of them were written. An end of input gives false, on which
// run() closes both sides.
bool SilentLink::pass(int from, int to, bool toServer)
{
    char buffer[16384];
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
        return true;
    if (got <= 0 || !writeAll(to, buffer, got))
        return false;
    if (toServer)
        m_toServer += got;
    return true;
}

void SilentLink::run()
{
    while (!m_stopping) {
        // The exchange clears the request as it is taken, so connections accepted later in this or
        // another turn start out passing.
        if (m_silence.exchange(false))
            for (Connection &connection : m_open)
                connection.silent = true;
        std::vector<pollfd> watched{{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        std::vector<size_t> owners; // the connection of each pair of entries after the first two
        for (size_t i = 0; i < m_open.size(); ++i) {
            // A silent connection is not read: its bytes stay in the kernel, unanswered.
            if (m_open[i].silent)
                continue;
            watched.push_back({m_open[i].client, POLLIN, 0});
            watched.push_back({m_open[i].server, POLLIN, 0});
            owners.push_back(i);
        }
        // The timeout brings the loop back to both flags even if no wake byte came.
        if (::poll(watched.data(), nfds_t(watched.size()), 100) <= 0)
            continue;
        if (watched[1].revents) {
            char drained[64];
            while (::read(m_wake[0], drained, sizeof drained) > 0) {
            }
        }
        // A new connection goes to the end of m_open, so the indices already in owners still fit.
        if (watched[0].revents & POLLIN)
            accept();
        std::vector<size_t> closed;
        for (size_t k = 0; k < owners.size(); ++k) {
            const Connection &connection = m_open[owners[k]];
            // The first two entries are the listener and the pipe. With connections 0, 1 and 2 and
            // 1 silent, owners is {0, 2}; k = 1 then reads entries 4 and 5 for connection 2.
            const pollfd &client = watched[2 + 2 * k];
            const pollfd &server = watched[3 + 2 * k];
            bool open = true;
            // Hangups and errors count too, not just data: the read in pass() then finds the end.
            if (client.revents)
                open = pass(connection.client, connection.server, true);
            if (open && server.revents)
                open = pass(connection.server, connection.client, false);
            if (!open)
                closed.push_back(owners[k]);
        }
        // Erases from the highest index down, since erasing a lower one first would shift those
        // still to come.
        for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
            ::close(m_open[*it].client);
            ::close(m_open[*it].server);
            m_open.erase(m_open.begin() + std::ptrdiff_t(*it));
        }
    }
}
