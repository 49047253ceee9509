// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringView>

#include <functional>
#include <optional>

class Sender;
class TrafficLog;
struct SendItem;

// What a shell hands the program to send without a click: commands written with escapes, and
// scripts streamed as "Send" streams them.
namespace ShellSend {

// TEXT of --send as the bytes of one command: "\r", "\n", "\t", "\\" and "\xHH" stand for
// their bytes, every other character for itself as the window's edit boxes send it. Nothing,
// with why in *error, for an unknown escape, a broken \x, an empty command or one longer than
// a CommandBuffer holds.
std::optional<QByteArray> decodeCommand(QStringView text, QString *error);
// A command's bytes written back the way --send takes them, for telling a user what they were.
QString encodeCommand(QByteArrayView bytes);

struct Outcome
{
    enum class End {
        Done,
        LineGone, // a byte could not reach the line
        Stopped,  // asked to stop: the command under way went out whole, a script stopped at a byte
        Failed,   // a script that cannot be read, or a pause the platform could not make
    };
    End end = End::Done;
    QString error;   // why, when Failed
    QString notSent; // what did not go out, unless Done
};

struct Hooks
{
    // Asked before each command and each byte of a script.
    std::function<bool()> stopRequested;
    // Between two bytes of a script: what may go out there, as commands go between two bytes
    // of an upload.
    std::function<void()> betweenScriptBytes;
    // Each command of these items as it was handed to the line; onLine is false for one that
    // found the line gone.
    std::function<void(const QByteArray &bytes, bool onLine)> sent;
    // Logs that keep each script as one upload record, its bytes taken from the reports of
    // them that reach each log (through `sent` or the sender).
    QList<TrafficLog *> logs;
};

// Sends each item through the sender, in order, every promise of the sender kept. Stops at the
// first item that cannot go out, or when asked to. Never throws.
Outcome run(Sender &sender, const QList<SendItem> &items, const bool &receiveBusy, const Hooks &hooks = {});

} // namespace ShellSend
