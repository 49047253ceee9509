// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>

#include <chrono>

class LineSession;
class QSocketNotifier;

// The line at a remote site, between the panel's connection and the unit: every byte read from
// the input goes to the line through the session's sender, at least the sender's pause after
// the byte before it, however the network bunched them; every byte from the line goes to the
// output. Both descriptors are made non-blocking, so neither a slow reader nor a quiet writer
// ever holds up the pacing.
class Relay : public QObject
{
    Q_OBJECT

public:
    // Bytes taken from the input and not yet on the line; past this the input is not read
    // until the line has caught up, so the far end waits rather than memory grows.
    static constexpr qsizetype kMaxWaiting = 4096;
    // How long the bytes from the line still waiting for the output may take at the end.
    static constexpr std::chrono::milliseconds kOutputDeadline{2000};

    enum class End {
        InputClosed, // every byte received went to the line
        OutputGone,  // nobody reads the output any more; every byte received went to the line
        Stopped,     // asked to stop: the byte under way went out, the rest was given up
        LineLost,    // the line went away; the rest was given up
    };
    Q_ENUM(End)

    // session: its line open already; its sink becomes the output.
    Relay(LineSession *session, int input, int output, QObject *parent = nullptr);
    ~Relay() override;

    // Starts reading the input.
    void start();
    // Ends once the byte under way is on the line; what waits is given up.
    void stop();

signals:
    // Once, from the event loop: how it ended and how many received bytes did not go out.
    void ended(Relay::End end, qsizetype givenUp);

private:
    void readInput();
    void queuePump();
    void pump();
    void writeOutput(QByteArrayView bytes);
    void flushOutput();
    void drainOutput();
    void lineChanged();
    void finishIfDone();
    void finish(End end);

    LineSession *m_session;
    int m_input;
    int m_output;
    int m_inputFlags = -1;
    int m_outputFlags = -1;
    QSocketNotifier *m_inputReady = nullptr;
    QSocketNotifier *m_outputReady = nullptr;
    QByteArray m_waiting;   // from the input, for the line
    QByteArray m_unwritten; // from the line, for the output
    bool m_inputClosed = false;
    bool m_outputGone = false;
    bool m_stopRequested = false;
    bool m_lineLost = false;
    bool m_pumping = false;
    bool m_pumpQueued = false;
    bool m_finished = false;
};
