// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "RelayFrame.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>

class LineSession;
class QSocketNotifier;
class QTimer;

// The line at a remote site, between the panel's connection and the unit: every byte read from
// the input goes to the line through the session's sender, at least the sender's pause after
// the byte before it, however the network bunched them; every byte from the line goes to the
// output. Both descriptors are made non-blocking, so neither a slow reader nor a quiet writer
// ever holds up the pacing, and get their flags back as they were at the end.
//
// A framed input (RelayFrame) marks where each of the panel's commands ends: from a command's
// first byte to its end the line is the panel's, and whoever else at the site sends waits for
// lineFree(). The relay then says how many bytes it has written (written()), and a panel that
// says nothing for kDeskSilence has gone: the relay lets the line go. A raw input, from a panel
// of before the framing, is a stream of one-byte commands, as it always was.
class Relay : public QObject
{
    Q_OBJECT

public:
    // Bytes taken from the input and not yet on the line; past this the input is not read
    // until the line has caught up, so the far end waits rather than memory grows.
    static constexpr qsizetype kMaxWaiting = 4096;
    // How long the bytes from the line still waiting for the output may take at the end.
    static constexpr std::chrono::milliseconds kOutputDeadline{2000};
    // A framed panel sends a keep-alive every two seconds; one not heard of for this long is gone.
    static constexpr std::chrono::seconds kDeskSilence{10};
    // While bytes go out the count is told at most this often, and once more when the line has
    // been quiet for kBurstEnd: half a pause past the next byte's time, so the panel hears of
    // its last byte soon and a steady upload is not told byte by byte.
    static constexpr std::chrono::milliseconds kReportEvery{250};
    static constexpr std::chrono::milliseconds kBurstEnd{15};

    enum class Input { Raw, Framed };
    Q_ENUM(Input)

    enum class End {
        InputClosed, // every byte received went to the line
        OutputGone,  // nobody reads the output any more; every byte received went to the line
        Stopped,     // asked to stop: the byte under way went out, the rest was given up
        LineLost,    // the line went away; the rest was given up
        DeskSilent,  // the panel said nothing for kDeskSilence; as Stopped
        TakenOver,   // a later relay of the same user takes the line; as Stopped
    };
    Q_ENUM(End)

    // session: its line open already; its sink becomes the output.
    Relay(LineSession *session, int input, int output, Input framing = Input::Raw, QObject *parent = nullptr);
    ~Relay() override;

    // Starts reading the input.
    void start();
    // Ends once the byte under way is on the line; what waits is given up.
    void stop();
    // The same, for a later relay that takes the line over.
    void takeOver();

    // A command of the panel's has bytes on the line and has not ended: nobody else may send.
    bool holdsLine() const { return m_commandOpen; }
    // Whether someone else at the site waits for the line: the relay then lets them in after
    // the panel's command under way, by way of the loop; else it goes straight on.
    void setOthersWaiting(std::function<bool()> waiting) { m_othersWaiting = std::move(waiting); }
    // Bytes of the input written to the line so far.
    qint64 written() const { return m_written; }
    // Whether the panel is there as far as the relay can tell: a framed panel that said
    // something within kDeskLive (its keep-alives come every two seconds). A raw panel says
    // nothing when it has nothing to send, so it is never taken for one that is there.
    bool deskLive() const;
    static constexpr std::chrono::seconds kDeskLive{3};

signals:
    // Once, from the event loop: how it ended and how many received bytes did not go out.
    void ended(Relay::End end, qsizetype givenUp);
    // Framed input only: the count of bytes written, for the panel.
    void wroteToLine(qint64 count);
    // A command of the panel's is whole on the line: another may go now.
    void lineFree();

private:
    void readInput();
    void queuePump();
    void pump();
    void report();
    void noteWritten();
    void requestEnd(End end);
    void writeOutput(QByteArrayView bytes);
    void flushOutput();
    void drainOutput();
    void lineChanged();
    void finishIfDone();
    void finish(End end);
    qsizetype bytesWaiting() const;

    LineSession *m_session;
    int m_input;
    int m_output;
    Input m_framing;
    int m_inputFlags = -1;
    int m_outputFlags = -1;
    QSocketNotifier *m_inputReady = nullptr;
    QSocketNotifier *m_outputReady = nullptr;
    QTimer *m_deskSilence = nullptr;
    QTimer *m_burstEnd = nullptr;
    RelayFrame::Decoder m_decoder;
    std::deque<RelayFrame::Item> m_waiting; // from the input, for the line
    QByteArray m_unwritten; // from the line, for the output
    qint64 m_written = 0;
    qint64 m_reported = -1;
    std::chrono::steady_clock::time_point m_lastReport;
    std::chrono::steady_clock::time_point m_deskSpoke;
    std::optional<End> m_endRequested;
    std::function<bool()> m_othersWaiting;
    bool m_commandOpen = false;
    bool m_inputClosed = false;
    bool m_outputGone = false;
    bool m_lineLost = false;
    bool m_pumping = false;
    bool m_pumpQueued = false;
    bool m_finished = false;
};
