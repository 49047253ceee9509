// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "JustoneChannel.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

// What a shell asks the running instance to send, in order: commands of its own, and scripts
// the instance reads itself (so their size is no concern of the request).
struct SendItem
{
    enum class Kind { Command, Script };
    Kind kind = Kind::Command;
    QByteArray bytes; // Command: what goes out, at most a CommandBuffer's worth
    QString path;     // Script: an absolute path

    friend bool operator==(const SendItem &, const SendItem &) = default;
};

struct SendRequest
{
    QList<SendItem> items;
    // The shell's --port in its canonical form (fullDevicePath), so the instance can refuse
    // another line than its own; empty when the shell named none.
    QString port;
    // The shell's --log as an absolute path: the records of this request go there too.
    QString log;

    friend bool operator==(const SendRequest &, const SendRequest &) = default;
};

// The instance's answers to a shell, one line each. While a request waits or goes out the
// instance says "working" now and then; the last line is one of the others.
struct ShellReply
{
    enum class Kind {
        Done,      // every byte went out
        Working,   // still at it: the shell's deadline starts again
        Busy,      // too many shells wait already; nothing of it went out
        WrongPort, // the instance's COM2 is another device, named in text
        Stopped,   // stopped on the shell's word or its going; text says what did not go out
        Failed,    // text says why
    };
    Kind kind = Kind::Done;
    QString text;

    friend bool operator==(const ShellReply &, const ShellReply &) = default;
};

// Requests and replies as they travel between the processes: one line each, written and read
// only here.
namespace ShellRequest {

// The longest request line, and the most items it holds.
inline constexpr qsizetype kMaxRequest = JustoneChannel::kMaxLine; // a request is one line of the guard's socket
inline constexpr qsizetype kMaxItems = 256;
inline constexpr qsizetype kMaxPathBytes = 4096;

// While a request waits or goes out the instance says "working" this often; a shell that hears
// nothing for the limit takes the instance for stuck.
inline constexpr std::chrono::milliseconds kKeepAlive{1000};
inline constexpr std::chrono::milliseconds kSilenceLimit{10000};

// What a shell says when it wants the rest of its request left out.
inline constexpr QByteArrayView kStopLine = "stop";

// "send", then " c:<hex>" per command, " f:<hex>" per script, " p:<hex>" and " l:<hex>" for
// the port and the log where given, then "\n".
QByteArray encode(const SendRequest &request);
// Takes one line without its "\n"; nothing, with why in *reason, for a line that is not a
// well-formed send request.
std::optional<SendRequest> parse(QByteArrayView line, QString *reason = nullptr);

// One line with its "\n".
QByteArray encodeReply(const ShellReply &reply);
// Takes one line without its "\n"; nothing for a line that is no reply.
std::optional<ShellReply> parseReply(QByteArrayView line);

} // namespace ShellRequest
