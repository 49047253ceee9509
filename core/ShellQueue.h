// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ShellRequest.h"
#include "Transmission.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>

#include <functional>
#include <list>

class LineSession;
class QTimer;

// The shells' requests on one line: each taken, served whole and in its turn as one job, and
// answered with how it ended. A shell's commands go out between two bytes of whatever script
// is going out, as a click's do; a script waits until no other goes out.
class ShellQueue : public QObject
{
    Q_OBJECT

public:
    // How a request's shell is reached: a line to it, the hang-up after the last, and whether
    // it is gone already (a request nobody waits for any more never starts).
    struct Shell
    {
        std::function<void(QByteArrayView line)> say;
        std::function<void()> hangUp;
        std::function<bool()> gone;
    };

    // Requests taken but not answered; past that a shell is told the instance is busy.
    static constexpr qsizetype kMaxWaiting = 256;
    // Requests served nested in one another's waits, so one shell's command goes out between
    // two bytes of another's script; the rest wait their turn.
    static constexpr int kMaxNested = 8;

    explicit ShellQueue(LineSession &line, QObject *parent = nullptr);
    // Whoever still waits hears why nothing more comes, rather than a closed connection.
    ~ShellQueue() override;

    // Shells' requests taken and not yet answered.
    qsizetype waiting() const { return qsizetype(m_waiting.size()); }
    // How a request runs: at once by default; the window runs it as one of its handlers.
    void setRunner(std::function<void(std::function<void()>)> runner) { m_runner = std::move(runner); }

    // A shell's request line. Answered at once when it is malformed, names another device or
    // too many wait; else it waits its turn. The returned function stops it: the command under
    // way goes out whole, a script stops at its next byte, the rest is left out.
    std::function<void()> take(const QByteArray &line, Shell shell);
    // Stops every request taken, as each shell's own stop does.
    void stopAll();
    // Whether someone outside the queue holds the line between two commands of its own (the
    // panel of a relay, within one of its commands): no request starts while it does.
    void setLineHeld(std::function<bool()> held) { m_lineHeld = std::move(held); }
    // The line is free again: whoever waits gets a turn, from the loop.
    void lineFreed() { serveLater(); }
    // Some request waits for its turn.
    bool hasWaiting() const;

private:
    struct Waiting
    {
        quint64 id = 0;
        SendRequest request;
        Shell shell;
        StopToken stop;
        bool started = false;
    };

    void stop(quint64 id);
    void answer(quint64 id, const ShellReply &reply);
    enum class Turn { FromLoop, BetweenScriptBytes };
    void serveWaiting(Turn turn);
    void serveLater();
    void serve(Waiting &waiting);
    // The reply that tells a shell how its job ended.
    ShellReply replyFor(const Transmission::Outcome &outcome) const;
    void sayToAll();

    LineSession &m_line;
    QTimer *m_keepAlive = nullptr;
    std::function<void(std::function<void()>)> m_runner;
    std::function<bool()> m_lineHeld;
    std::list<Waiting> m_waiting;
    quint64 m_nextId = 0;
    int m_nested = 0;
    // Requests with a script, from their start to their answer.
    int m_scriptsStarted = 0;
};
