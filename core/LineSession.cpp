// SPDX-License-Identifier: GPL-3.0-or-later
#include "LineSession.h"

#include "Comm.h"
#include "CommDriver.h"
#include "LineAddress.h"
#include "Report.h"
#include "ScriptRecorder.h"
#include "Sender.h"
#include "Sleeper.h"
#include "TrafficLog.h"

#include <QScopeGuard>

#include <algorithm>

// Joins the serial component to its sender, log, recorder and jobs. Received bytes come through
// the component's callback and m_handlerRunner to receive, which logs them and feeds the sink.
// Outgoing jobs enter through transmit and stay in m_jobs while they run, which lets
// useChosenDevice stop them before the device changes. The helpers have this session as their
// parent, and m_comm and m_sleeper are declared before m_sender because its initializer uses them.
LineSession::LineSession(const QString &portOption, std::unique_ptr<CommDriver> driver, LineOptions options,
                         QObject *parent)
    : QObject(parent)
    , m_comm(new TComm(this, driver ? std::move(driver) : createCommDriver(options)))
    , m_sleeper(new TSleeper(this))
    , m_sender(new Sender(m_comm, m_sleeper, this))
    , m_log(new TrafficLog(this))
    , m_recorder(new ScriptRecorder(this))
    , m_handlerRunner([](const std::function<void()> &handler) { handler(); })
{
    const Com2Choice choice = startingCom2Choice(portOption);
    m_com2Source = choice.source;
    m_comm->setPort(TComm::TPort::tptTwo);
    m_comm->setRemedy(com2Remedy(choice.source));
    m_comm->setDevice(choice.device);
    m_comm->setOnReceive([this](QObject *, quint16 count) { m_handlerRunner([this, count] { receive(count); }); });
    // A job's commands are in the log from the job itself; what no job sent (a relayed byte)
    // is logged here. A lost command is not recorded: the unit never got it.
    connect(m_sender, &Sender::commandSent, m_log, [this](const QByteArray &bytes, quint64 job) {
        if (job == 0)
            m_log->sent(bytes);
    });
    connect(m_sender, &Sender::commandLost, m_log, [this](const QByteArray &bytes, quint64 job) {
        if (job == 0)
            m_log->sent(bytes, false);
    });
    connect(m_sender, &Sender::commandSent, m_recorder, &ScriptRecorder::record);
    const auto lineDevice = [this] { return m_comm->lineDevice(); };
    m_log->setLineDevice(lineDevice);
    m_recorder->setLineDevice(lineDevice);
}

LineSession::~LineSession() = default;

QString LineSession::useChosenDevice(const QString &path)
{
    const QString from = m_comm->lineDevice();
    // Numbers this call. If a slot of deviceMoving or the wait below leads to another call, that
    // one raises the counter: this call holds 1, the counter says 2, and this call returns without
    // storing or setting its device.
    const quint64 move = ++m_deviceMoves;
    // What goes out now stops at its next command or byte, so no job has its rest sent to
    // another device; whoever sent it hears why.
    for (Transmission *job : m_jobs)
        job->stopToken().portMoved(from, path);
    emit deviceMoving(from, path);
    // The line moves between two commands, never inside one.
    m_sender->finishHandedOver();
    // A newer choice made meanwhile has the last word.
    if (move != m_deviceMoves)
        return {};

    // Read before the new choice is written, so the message can name the earlier one.
    const QString before = rememberedCom2Device();
    const QString problem = rememberCom2Device(path);
    QString notKept;
    if (!problem.isEmpty()) {
        notKept = QStringLiteral("COM2 uses %1 for this session only: the choice cannot be kept, %2; %3")
                      .arg(path, problem,
                           before.isEmpty() ? QStringLiteral("the next start does not know it")
                                            : QStringLiteral("the settings still name %1").arg(before));
        Report::say(notKept);
    }
    // Set even when the choice was not kept: the user did choose this device, so com2Remedy gives
    // no advice.
    m_com2Source = Com2Source::Remembered;
    m_comm->setRemedy(com2Remedy(m_com2Source));
    m_comm->setDevice(path);
    return notKept;
}

void LineSession::receive(quint16 count)
{
    m_receiveBusy = true;
    char buffer[256];
    // A count of 600 takes three reads when each is filled: 256, 256 and 88 bytes.
    for (int left = count; left > 0;) {
        const int got = m_comm->Read(buffer, quint16(std::min<int>(left, sizeof buffer)));
        // Without this, a read that brings nothing would leave left unchanged and the loop would
        // not end.
        if (got <= 0)
            break;
        for (int i = 0; i < got; ++i)
            m_log->received(buffer[i]);
        // The view points into the local buffer, so a sink that needs the bytes later must copy
        // them.
        if (m_sink)
            m_sink(QByteArrayView(buffer, got));
        left -= got;
    }
    m_receiveBusy = false;
}

qsizetype LineSession::scriptsGoing() const
{
    return std::count_if(m_jobs.cbegin(), m_jobs.cend(), [](const Transmission *job) { return job->holdsScript(); });
}

Transmission::Outcome LineSession::transmit(Transmission &job)
{
    job.addLog(m_log);
    job.setReceiveBusy(&m_receiveBusy);
    job.setScriptOpened([this](const QString &path, qint64 size) {
        if (m_recorder->isRecordingTo(path))
            m_recorder->replayBegins(path, size);
    });
    // m_betweenScriptBytes is looked up at each call, so one set while the job runs takes effect.
    job.setBetweenScriptBytes([this] {
        if (m_betweenScriptBytes)
            m_betweenScriptBytes();
    });
    m_jobs.push_back(&job);
    // m_jobs holds plain pointers to the callers' jobs, so the entry must go whichever way run
    // ends. It goes before jobEnded is emitted, so a slot that asks jobsGoing no longer counts
    // this job.
    const auto over = qScopeGuard([this, &job] {
        m_jobs.erase(std::find(m_jobs.begin(), m_jobs.end(), &job));
        emit jobEnded();
    });
    return job.run();
}

bool LineSession::isOwnDevice(const QString &path) const
{
    return sameLine(path, m_comm->lineDevice());
}
