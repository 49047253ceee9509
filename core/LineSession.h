// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "Com2Choice.h"
#include "LineOptions.h"
#include "ShellRequest.h"
#include "ShellSend.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>

#include <functional>
#include <list>
#include <memory>

class CommDriver;
class QTimer;
class ScriptRecorder;
class Sender;
class TComm;
class TSleeper;
class TrafficLog;

// What a line needs, made once for the window and for the program without one: COM2 on the
// chosen device, the sender, the traffic log, the delivery of received bytes to a sink, and
// the shells' requests, each served whole and in its turn.
class LineSession : public QObject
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

    // portOption: the command line's --port, empty when it named none; COM2 is on the device
    // this start chooses from it. driver: what stands behind the serial component (null: the
    // real one, made with options). The port opens at comm()->Loaded(), once the owner has
    // bound its handlers.
    LineSession(const QString &portOption, std::unique_ptr<CommDriver> driver, LineOptions options = {},
                QObject *parent = nullptr);
    ~LineSession() override;

    TComm *comm() const { return m_comm; }
    TSleeper *sleeper() const { return m_sleeper; }
    Sender *sender() const { return m_sender; }
    TrafficLog *log() const { return m_log; }
    // Every command that reached the line, kept as a script while a recording runs.
    ScriptRecorder *recorder() const { return m_recorder; }
    // Where COM2's device came from.
    Com2Source com2Source() const { return m_com2Source; }
    // Moves COM2 to the device the user chose once every command handed over has gone out
    // whole; a script or a shell's request under way stops there first. Remembers the choice
    // for the next start; returns why it could not be kept (said on standard error as well),
    // empty once it is. The session uses the device either way.
    QString useChosenDevice(const QString &path);
    // Counts the moves of COM2: a script of the owner's own stops once it changes, rather than
    // go on with its rest on another device.
    quint64 deviceMoves() const { return m_deviceMoves; }

    // Received bytes go here, each run as it is read.
    void setSink(std::function<void(QByteArrayView bytes)> sink) { m_sink = std::move(sink); }
    // Reads count received bytes, logs them and hands them to the sink; receiveBusy() is true
    // meanwhile.
    void receive(quint16 count);
    const bool &receiveBusy() const { return m_receiveBusy; }

    // Sends items through the sender in order, as a shell's request is sent; the session's
    // own log has each command. Never throws.
    ShellSend::Outcome send(const QList<SendItem> &items, const ShellSend::Hooks &hooks = {});

    // A script of the owner's own goes out meanwhile (the window's Send, S1 to S6): a shell's
    // script waits for its end rather than cut into it.
    void beginScript();
    void endScript();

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

private:
    struct Waiting
    {
        quint64 id = 0;
        SendRequest request;
        Shell shell;
        bool started = false;
        bool stop = false;
        QString movedAway; // why it was stopped when COM2 moved under it
    };

    bool isOwnDevice(const QString &path) const;
    void stop(quint64 id);
    void answer(quint64 id, const ShellReply &reply);
    enum class Turn { FromLoop, BetweenScriptBytes };
    void serveWaiting(Turn turn);
    void serve(Waiting &waiting);
    void sayToAll();

    TComm *m_comm = nullptr;
    TSleeper *m_sleeper = nullptr;
    Sender *m_sender = nullptr;
    TrafficLog *m_log = nullptr;
    ScriptRecorder *m_recorder = nullptr;
    QTimer *m_keepAlive = nullptr;
    std::function<void(QByteArrayView)> m_sink;
    std::function<void(std::function<void()>)> m_runner;
    std::list<Waiting> m_waiting;
    quint64 m_nextId = 0;
    int m_nested = 0;
    int m_scriptsGoing = 0;
    quint64 m_deviceMoves = 0;
    Com2Source m_com2Source = Com2Source::BuiltIn;
    bool m_receiveBusy = false;
};
