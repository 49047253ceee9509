// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <functional>

namespace Script {
class Reader;
}

// The one loop that streams a script to the unit, a byte per command: "Send", S1 to S6 and a
// shell's --send-file alike.
namespace ScriptStream {

struct Result
{
    enum class End {
        Complete, // the end of the file
        ControlZ, // its first Ctrl-Z (byte 26): what comes after is no script
        LineGone, // a byte could not reach the line
        Stopped,  // asked to stop; the byte under way went out first
        Failed,   // the file could not be read on; the reader says why
    };
    End end = End::Complete;
    qint64 sent = 0; // bytes that went out
};

// What a caller may ask between two bytes.
struct Hooks
{
    std::function<bool()> stopRequested;            // checked before each byte
    std::function<void(qint64 sent)> progress;      // after each byte that went out
};

// Streams an opened script to its end; send hands one byte to the line as a command and says
// whether it got there.
Result run(Script::Reader &script, const std::function<bool(char byte)> &send, const Hooks &hooks = {});

} // namespace ScriptStream
