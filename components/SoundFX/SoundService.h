// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArrayView>
#include <QString>

#include <memory>

// The desktop's sound service as the player needs it. Neither call reports failure: when there is
// no sound device, or the desktop has no sound for an event, nothing is heard and the call returns.
class SoundService
{
public:
    virtual ~SoundService() = default;

    // Starts the sound the desktop has for the event ("SystemStart", "SystemDefault", ...) and
    // returns at once while it plays on. An event without a sound of its own plays the default one.
    virtual void playEvent(const QString &eventName) = 0;

    // Plays a complete RIFF WAVE image held in memory and returns when it has played to its end.
    // The image need only stay valid for the call. There is no fallback sound.
    virtual void playWave(QByteArrayView image) = 0;
};

// Event sounds through the desktop's sound theme, clips straight to the default audio device.
std::unique_ptr<SoundService> createDesktopSoundService();
