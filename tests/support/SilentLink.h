// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QtGlobal>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A link of the test's own between a client and a server on 127.0.0.1, as a radio link or a
// cable is between a panel and its site: it passes every byte both ways until told to go
// silent, and then passes nothing either way and closes nothing, so neither end hears a thing,
// as when a link drops without a reset. Connections made after that pass again: the link
// healed. It runs on a thread of its own, so a test that blocks on a process leaves it going.
class SilentLink
{
public:
    explicit SilentLink(int serverPort);
    ~SilentLink();
    SilentLink(const SilentLink &) = delete;
    SilentLink &operator=(const SilentLink &) = delete;

    bool isValid() const { return m_listener >= 0; }
    // Where clients connect.
    int port() const { return m_port; }

    // Every connection open now goes silent; one made later passes.
    void goSilent();
    // Bytes passed from clients to the server so far, on every connection.
    qint64 passedToServer() const { return m_toServer.load(); }
    int connections() const { return m_connections.load(); }

private:
    struct Connection
    {
        int client = -1;
        int server = -1;
        bool silent = false;
    };

    void run();
    void accept();
    // Passes what one end has to the other; false once either end closed.
    bool pass(int from, int to, bool toServer);

    int m_serverPort;
    int m_listener = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_silence{false};
    std::atomic<qint64> m_toServer{0};
    std::atomic<int> m_connections{0};
    std::vector<Connection> m_open; // the thread's own
    std::thread m_thread;
};
