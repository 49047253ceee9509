// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "LinkChannel.h"
#include "RemotePort.h"

#include <QByteArray>
#include <QString>

#include <algorithm>

class QSocketNotifier;
class QTimer;
class SshProcess;

// One port of the serial driver on a line at a remote site: the relay there, reached through
// ssh, holds the device and paces every byte at its own writes. Here every byte goes into
// ssh's standard input at the moment the sender chose, one write each as it came, framed
// (RelayFrame) with the end of each command and a keep-alive; what the unit says comes from
// ssh's standard output into an input queue that stops reading when full. A byte is delivered
// once the relay has said it wrote it: until then it is in the port's output queue. A site
// that says nothing for kSilenceDeadline while something waits for its word is a lost line.
//
// A channel comes up in one of two ways: the driver's open waits for it, or it comes up in the
// background and is adopted once it has (cameUp). Either way it is open only from adopt() on.
class RemoteChannel : public LinkChannel
{
    Q_OBJECT

public:
    // program: the one run at the site as the relay.
    RemoteChannel(QObject *driver, const QString &deviceName, const QString &path, const LineAddress &address,
                  const QString &program);
    // Ends the connection; an open one first gets to write out what it was given.
    ~RemoteChannel() override;

    QString path() const override { return m_path; }
    bool failed() const override { return m_state == State::Down && m_wasOpen; }
    QString problem() const override;

    // Starts ssh with the relay at the site; false when even that failed.
    bool start() override;
    // Blocks, handling no events, until the relay is ready, the connection ends, it has had
    // its time or the interrupt came; false for all but the first, with failure() telling why.
    bool waitUntilReady(int interruptDescriptor = -1) override;
    // The relay is ready and nothing has ended since.
    bool isUp() const override { return m_state == State::Up || m_state == State::Open; }
    bool isDown() const override { return m_state == State::Down; }
    RemotePort::Failure failure() const override { return m_failure; }
    // The driver's port from now on: bytes are read and announced.
    void adopt(qint16 handle, quint16 inQueueSize) override;

    void settings(CommLineSettings *settings) const override;
    bool setSettings(const CommLineSettings &settings) override;
    int write(const char *buffer, int count) override;
    void commandEnded() override;
    int read(char *buffer, int count) override;

    // Lets go of a channel that is down once its process has ended, without waiting for that.
    void dispose() override;

    // The ssh process, for whoever must know it is gone.
    qint64 processId() const;

protected:
    qint64 inQueue() const override { return m_input.size(); }
    // Written into ssh and not yet said written by the relay; what was in it when the line
    // went is what may not have reached the unit.
    qint64 outQueue() const override { return std::max<qint64>(0, m_written - m_confirmed); }

private:
    enum class State { Idle, Starting, Up, Open, Down };

    void said(const QByteArray &line);
    // The site said something: whatever waited for its word has it.
    void siteSpoke();
    // Something now waits for the site's word.
    void awaitSite();
    // Writes the marks held back while ssh's input was full; whether none is left.
    bool flushMarks();
    void sendKeepAlive();
    void readOutput();
    void takeLastOutput();
    // The connection is over for the reason failure(): nothing more goes or comes.
    void goDown(const RemotePort::Failure &failure);
    // What ssh said and how it ended, as the reason it went.
    RemotePort::Failure failureNow() const;

    QString m_path;
    LineAddress m_address;
    QString m_program;
    SshProcess *m_process;
    QSocketNotifier *m_outputNotifier = nullptr;
    QTimer *m_deadline;
    QTimer *m_keepAlive;
    QTimer *m_silence;
    State m_state = State::Idle;
    bool m_wasOpen = false;
    // The output ended or a write found nobody reading: writes fail from then on, and the
    // reason waits for the process's end, with whatever it said last.
    bool m_ending = false;
    RemotePort::Failure m_failure;
    QByteArray m_input;
    qsizetype m_inputLimit = 0;
    QByteArray m_marks; // for ssh's input, before the next byte
    qint64 m_written = 0;   // the unit's bytes written into ssh
    qint64 m_confirmed = 0; // of those, the ones the relay said it wrote
    CommLineSettings m_settings{-1, 0xFF16, 8, 0, 0, 0};
};
