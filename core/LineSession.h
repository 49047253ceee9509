// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "Com2Choice.h"
#include "LineOptions.h"
#include "Transmission.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class CommDriver;
class ScriptRecorder;
class Sender;
class TComm;
class TSleeper;
class TrafficLog;

// What a line needs, made once for the window and for the program without one: COM2 on the
// chosen device, the sender, the traffic log, the recorder, the delivery of received bytes to
// a sink, and every outgoing job on the line. The shells' queue (ShellQueue) stands above it.
class LineSession : public QObject
{
    Q_OBJECT

public:
    // portOption: the command line's --port, empty when it named none; COM2 is on the device
    // this start chooses from it. driver: what stands behind the serial component (null: the
    // real one, made with options). The port opens at comm()->Loaded(), once the owner has
    // set its sink.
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
    // whole; every job under way stops there first, its rest not sent to another device.
    // Remembers the choice for the next start; returns why it could not be kept (said on
    // standard error as well), empty once it is. The session uses the device either way.
    QString useChosenDevice(const QString &path);
    // Whether path names COM2's device.
    bool isOwnDevice(const QString &path) const;

    // Received bytes go here, each run as it is read.
    void setSink(std::function<void(QByteArrayView bytes)> sink) { m_sink = std::move(sink); }
    // How a receive runs: at once by default; the window runs it as one of its handlers.
    void setHandlerRunner(std::function<void(std::function<void()>)> runner) { m_handlerRunner = std::move(runner); }
    // True while received bytes are read, logged and handed to the sink: a job that starts
    // meanwhile waits first.
    const bool &receiveBusy() const { return m_receiveBusy; }

    // Sends job on this line: the session's log has its records, a move of COM2 stops it, and
    // between two bytes of its script what waits between bytes goes first. Never throws.
    Transmission::Outcome transmit(Transmission &job);
    // Jobs under way, nested in one another's waits, and those of them that hold a script.
    qsizetype jobsGoing() const { return qsizetype(m_jobs.size()); }
    qsizetype scriptsGoing() const;
    // Run between two bytes of every job's script.
    void setBetweenScriptBytes(std::function<void()> between) { m_betweenScriptBytes = std::move(between); }

signals:
    // A job has ended: what waited for it may go.
    void jobEnded();
    // COM2 leaves from for to; jobs under way are stopped already, a job about to start is
    // stopped by whoever holds it.
    void deviceMoving(const QString &from, const QString &to);

private:
    void receive(quint16 count);

    TComm *m_comm = nullptr;
    TSleeper *m_sleeper = nullptr;
    Sender *m_sender = nullptr;
    TrafficLog *m_log = nullptr;
    ScriptRecorder *m_recorder = nullptr;
    std::function<void(QByteArrayView)> m_sink;
    std::function<void(std::function<void()>)> m_handlerRunner;
    std::function<void()> m_betweenScriptBytes;
    // Innermost last.
    std::vector<Transmission *> m_jobs;
    quint64 m_deviceMoves = 0;
    Com2Source m_com2Source = Com2Source::BuiltIn;
    bool m_receiveBusy = false;
};
