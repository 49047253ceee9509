// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ShellRequest.h"

#include <QObject>
#include <QList>
#include <QMetaObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class CommandBuffer;
class Sender;
class TrafficLog;

// A word from outside that a job is to stop: at its next command or script byte, the command
// under way going out whole. Copies share it, so whoever holds one can stop the job.
class StopToken
{
public:
    // Its own shell's stop, a signal, or the instance that sends it ending.
    void request();
    // COM2 moved from one device to another under it: its rest would go elsewhere. This has
    // the last word, as it is what the user is told.
    void portMoved(const QString &from, const QString &to);

    bool isStopped() const { return m_state->asked || m_state->moved; }
    bool isMoved() const { return m_state->moved; }
    QString movedFrom() const { return m_state->from; }
    QString movedTo() const { return m_state->to; }

private:
    struct State
    {
        bool asked = false;
        bool moved = false;
        QString from;
        QString to;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// One outgoing job: commands and scripts sent in order through the sender, every promise of
// the sender kept. A click, "Send", S1 to S6, --send-file and a forwarded request are each one.
// The job writes its own records: each log it is given has its commands and one upload record
// per script with exactly the bytes that went out, told as the sender reports them, so no
// other command can take a script byte's place there.
class Transmission
{
    Q_GADGET

public:
    enum class End {
        Complete,   // every item went out; a script up to its end or its first byte 26
        LineGone,   // a byte could not reach the line
        Stopped,    // asked to stop
        PortMoved,  // COM2 moved to another device under it
        Unreadable, // a script could not be opened or read on
        Failed,     // a pause the platform could not make
    };
    Q_ENUM(End)

    struct Outcome
    {
        using End = Transmission::End;
        End end = End::Complete;
        qsizetype item = 0;     // the item it ended in; the number of items when Complete
        qint64 sent = 0;        // bytes of the last script begun that went out
        qint64 size = 0;        // that script's size
        bool controlZ = false;  // that script ended at its byte 26
        QString script;         // that script's path
        QString why;            // Unreadable: the reader's words; Failed: the error's
        QString movedFrom;      // PortMoved: the device it was on
        QString movedTo;        // PortMoved: the device COM2 is on now
        QString notSent;        // what did not go out, unless Complete
        // Of what was counted as not sent, the bytes the line had taken without word of their
        // delivery when it went: the far end may have had some of them.
        qint64 inFlight = 0;

        // What a user is told when it is Unreadable or Failed.
        QString problem() const;
        // Why a PortMoved job stopped, in the words the box and the shell's reply share.
        QString moveReason() const;
    };

    Transmission(Sender &sender, QList<SendItem> items);
    ~Transmission();
    Transmission(const Transmission &) = delete;
    Transmission &operator=(const Transmission &) = delete;

    void setStopToken(StopToken token) { m_stop = std::move(token); }
    StopToken stopToken() const { return m_stop; }
    void addLog(TrafficLog *log) { m_logs.push_back(log); }
    // Read as each command starts: received bytes being shown make it wait first.
    void setReceiveBusy(const bool *busy) { m_receiveBusy = busy; }
    // Every command and script byte passes through buffer, as a handler's command does: it is
    // stored there and sent from there, taken only once any receive pause is over.
    void setCommandBuffer(CommandBuffer *buffer) { m_buffer = buffer; }
    // At a script's start (sent 0) and after each of its bytes that went out: the gauge.
    void setProgress(std::function<void(qint64 sent, qint64 size)> progress) { m_progress = std::move(progress); }
    // Between two bytes of a script: what may go out there, as a click's command goes between
    // two bytes of an upload.
    void setBetweenScriptBytes(std::function<void()> between) { m_between = std::move(between); }

    // As a script opens, before its first byte: its path as given and the size it is sent up to.
    void setScriptOpened(std::function<void(const QString &path, qint64 size)> opened) { m_opened = std::move(opened); }

    bool holdsScript() const;

    // Sends every item, stopping at the first that cannot go out or when the token says so.
    // Runs once; never throws.
    Outcome run();

private:
    struct Upload
    {
        TrafficLog *log;
        quint64 id;
    };

    Outcome sendAll();
    bool send(const QByteArray &bytes);
    Outcome ended(Outcome::End end, qsizetype item, qint64 sentOfItem) const;
    // Ended where the line took sentOfItem bytes of item, of which, with the items before,
    // the last undelivered never had word of their delivery: not sent from the first of those.
    Outcome lost(qsizetype item, qint64 sentOfItem, qint64 undelivered);
    void reported(const QByteArray &bytes, quint64 job, bool onLine);

    Sender &m_sender;
    QList<SendItem> m_items;
    StopToken m_stop;
    std::vector<TrafficLog *> m_logs;
    const bool *m_receiveBusy = nullptr;
    CommandBuffer *m_buffer = nullptr;
    std::function<void(qint64, qint64)> m_progress;
    std::function<void()> m_between;
    std::function<void(const QString &, qint64)> m_opened;
    quint64 m_id = 0;
    // The script whose bytes go out now, in each log; empty between scripts.
    std::vector<Upload> m_uploads;
    Outcome m_last; // what is known of the script under way
    // Bytes the line took of each item that went out whole, in order.
    struct Handed
    {
        qsizetype item;
        qint64 bytes;
    };
    std::vector<Handed> m_handed;
    QMetaObject::Connection m_sentReports;
    QMetaObject::Connection m_lostReports;
};
