// SPDX-License-Identifier: GPL-3.0-or-later
#include "ScriptStream.h"

#include "ScriptReader.h"

namespace ScriptStream {

Result run(Script::Reader &script, const std::function<bool(char byte)> &send, const Hooks &hooks)
{
    Result result;
    int byte;
    while ((byte = script.next()) >= 0) {
        if (hooks.stopRequested && hooks.stopRequested()) {
            result.end = Result::End::Stopped;
            return result;
        }
        // With the line gone the rest would be paced into nothing and reported done.
        if (!send(char(byte))) {
            result.end = Result::End::LineGone;
            return result;
        }
        ++result.sent;
        if (hooks.progress)
            hooks.progress(result.sent);
    }
    if (byte == Script::Reader::kFailed || script.close() != Script::Error::None)
        result.end = Result::End::Failed;
    else if (script.endedAtControlZ())
        result.end = Result::End::ControlZ;
    return result;
}

} // namespace ScriptStream
