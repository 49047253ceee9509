// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <optional>

class Sender;
struct SendRequest;

// What a shell hands the program to send without a click: commands written with escapes, and
// scripts streamed as "Send" streams them.
namespace ShellSend {

// TEXT of --send as the bytes of one command: "\r", "\n", "\t", "\\" and "\xHH" stand for
// their bytes, every other character for itself as the window's edit boxes send it. Nothing,
// with why in *error, for an unknown escape, a broken \x, an empty command or one longer than
// a command may be (30 bytes).
std::optional<QByteArray> decodeCommand(QStringView text, QString *error);

struct Outcome
{
    bool ok = true;
    bool lineGone = false; // a byte could not reach the line
    QString error;         // why not, when !ok
};

// Sends each item through the sender, in order, every promise of the sender kept. Stops at the
// first item that cannot go out: a script that cannot be read, a line that is gone, or a
// pause the platform could not make. Never throws.
Outcome run(Sender &sender, const SendRequest &request, const bool &receiveBusy);

} // namespace ShellSend
