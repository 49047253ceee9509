// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "JustoneChannel.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <chrono>

// The asking side of the guard's socket: a start or a shell that is about to end or waits for
// its answer anyway, so it blocks, and every wait has a deadline.
class JustoneConnection
{
public:
    enum class Status {
        Connected,
        NoListener, // nothing at the path, or a socket nobody listens on
        Busy,       // someone is there but did not take the connection within kAnswerTimeout
        Failed,     // anything else: the path cannot be used
    };
    enum class Read {
        Line,
        Closed,      // the other end hung up before the line's end
        TimedOut,
        Interrupted, // the interrupt descriptor became readable
    };

    explicit JustoneConnection(const QString &path);
    ~JustoneConnection();
    JustoneConnection(const JustoneConnection &) = delete;
    JustoneConnection &operator=(const JustoneConnection &) = delete;

    Status status() const { return m_status; }
    // The process that listens at the other end, as the system tells it; -1 when it cannot.
    qint64 peerProcess() const;
    // The whole line, or false once the deadline passed or the other end went.
    bool writeLine(QByteArrayView line);
    // The next line, without its "\n". Waits no longer than timeout; an interrupt descriptor
    // (a signal's wake-up pipe, say) ends the wait early when it becomes readable.
    Read readLine(QByteArray *line, std::chrono::milliseconds timeout, int interruptDescriptor = -1);

private:
    int m_descriptor = -1;
    Status m_status = Status::Failed;
    QByteArray m_buffer;
};

namespace JustoneChannel {

enum class RaiseResult {
    Raised,     // the instance has the request
    NoListener, // nothing at the path, or a socket nobody listens on
    Unanswered, // someone is there but did not answer in time, or hung up without a word
    Failed,     // the path cannot be used
    NoWindow,   // someone listens but has no window to raise (a shell holds the guard)
};

// Blocks no longer than kAnswerTimeout and a connect's deadline: only a start that is about to
// end calls it.
RaiseResult sendRequest(const QString &path, const RaiseRequest &request);

// Whether an instance takes connections at path; asks nothing of it.
bool hasListener(const QString &path);

} // namespace JustoneChannel
