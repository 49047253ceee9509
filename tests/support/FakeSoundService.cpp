// SPDX-License-Identifier: GPL-3.0-or-later
#include "FakeSoundService.h"

// Both overrides append a SoundCall to calls in the order they come, each filling only its own
// kind's field; the debug operator prints a wave's size, not its bytes.
QDebug operator<<(QDebug debug, const SoundCall &call)
{
    QDebugStateSaver saver(debug);
    if (call.kind == SoundCall::Kind::Event)
        debug.nospace() << "playEvent(" << call.eventName << ')';
    else
        debug.nospace() << "playWave(" << call.image.size() << " bytes)";
    return debug;
}

void FakeSoundService::playEvent(const QString &eventName)
{
    calls.append({SoundCall::Kind::Event, eventName, {}});
}

void FakeSoundService::playWave(QByteArrayView image)
{
    calls.append({SoundCall::Kind::Wave, {}, image.toByteArray()});
}
