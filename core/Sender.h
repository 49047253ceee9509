// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "CommandBuffer.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <deque>
#include <optional>

class QTimer;
class TComm;
class TSleeper;

// The one road to the line. Each command goes out one byte per write, every byte at least
// kBytePause after the byte before it, whoever sent that one. Handlers run between two bytes;
// a command handed over meanwhile waits until the commands before it have gone out, then goes
// out whole. send() returns after its own last byte and the pause after it.
class Sender : public QObject
{
    Q_OBJECT

public:
    // The unit needs time to digest each byte, so every byte waits 10 ms before the next.
    static constexpr std::chrono::milliseconds kBytePause{10};
    // A send that starts while received bytes are being shown waits this long first.
    static constexpr std::chrono::milliseconds kReceivePause{500};

    Sender(TComm *comm, TSleeper *sleeper, QObject *parent = nullptr);
    ~Sender() override;

    // Sends what `buffer` holds once the receive pause (if receiveBusy) is over: the command
    // is taken then, so a handler that overwrites the buffer later changes nothing on its way.
    // Returns false when a byte of it could not be handed to the line (no port, or the line
    // went away); the pacing goes on all the same. job: whose command it is, told back in the
    // reports of it (0: nobody's).
    bool send(const CommandBuffer &buffer, bool receiveBusy, quint64 job = 0);

    // Commands handed over whose bytes have not all gone out.
    qsizetype pending() const { return qsizetype(m_outgoing.size()); }

    // Writes out every command handed over so far, as their own sends would, and returns after
    // the last one's last byte and the pause after it: whoever moves the line elsewhere waits
    // here, so no command is cut between two devices. A line that takes nothing for
    // kHeldLineGiveUp will not finish them: they are given up as lost, their sends return false.
    void finishHandedOver();
    static constexpr std::chrono::milliseconds kHeldLineGiveUp{1000};

    // Waits until the line has delivered every byte written to it, as far as the line can
    // tell (a connection's peer has acknowledged them), or it has had kDeliveryDeadline; the
    // window's events go on meanwhile. Returns the bytes still not delivered: 0 when all were,
    // and at once where the line delivers as it is written.
    int waitUntilDelivered();
    // The same without the wait: what the line holds undelivered now, or held as it went.
    int undelivered() const;
    static constexpr std::chrono::milliseconds kDeliveryDeadline{10000};

    // Whether the system granted real-time scheduling for the pauses of the last send. With it
    // a busy machine cannot make a pause late; without it a pause ends when the scheduler
    // lets the program run again.
    bool realtime() const { return m_realtime; }

    // Who granted it, asked once at the first send: the system itself (root, or an RTPRIO
    // limit), RealtimeKit on the system bus, or nobody, which one line on standard error says.
    enum class Grant { Unasked, System, RealtimeKit, Refused };
    Q_ENUM(Grant)
    Grant grant() const { return m_grant; }
    // In words, for whoever asks how the bytes are paced.
    QString grantText() const { return m_grantText; }

    // What the calling thread is granted when it asks as a send does at its first byte: the
    // grant, in words, and where nothing was granted the line that says so.
    struct RealtimeAnswer
    {
        Grant grant = Grant::Unasked;
        QString text;
        QString refusal;
    };
    static RealtimeAnswer askForRealtimeHere();

signals:
    // A command's last byte has been written.
    void commandSent(const QByteArray &bytes, quint64 job);
    // A command has had its turn, but a byte of it could not reach the line.
    void commandLost(const QByteArray &bytes, quint64 job);
    // The first send has found out what real-time it gets (grant(), grantText()).
    void grantDecided();

private:
    struct Outgoing
    {
        QByteArray bytes;
        qsizetype next = 0;
        quint64 id = 0;
        quint64 job = 0;
        bool lost = false; // a byte of it did not reach the line
        std::optional<bool> *owner = nullptr; // its send's outcome: whether it all went out
    };

    void waitForPacing();
    void raisePriority();
    void askForRealtime();
    static int setFifo();
    void lowerPriority();
    // A send or a finish is over: the priority is given back once the line has been quiet.
    void sendEnded();
    // Writes the head's next byte, or finds the output queue full and leaves it there (false).
    bool writeNextByte();

    TComm *m_comm;
    TSleeper *m_sleeper;
    std::deque<Outgoing> m_outgoing;
    quint64 m_nextId = 0;
    std::optional<std::chrono::steady_clock::time_point> m_lastByteAt;
    int m_running = 0; // sends under way, nested or not
    std::chrono::steady_clock::time_point m_lastActive;
    bool m_realtime = false;
    bool m_raised = false;
    Grant m_grant = Grant::Unasked;
    QString m_grantText;
    QTimer *m_lowerLater = nullptr;
};
