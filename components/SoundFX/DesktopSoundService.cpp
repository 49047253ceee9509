// SPDX-License-Identifier: GPL-3.0-or-later
#include "SoundService.h"

#include "AlsaWavePlayer.h"
#include "CanberraEventSound.h"

namespace {

// Sends event names to the theme player and WAVE images to the ALSA player, dropping the success
// flag of the latter because SoundService reports no failure.
class DesktopSoundService final : public SoundService
{
public:
    void playEvent(const QString &eventName) override { m_events.play(eventName); }
    void playWave(QByteArrayView image) override { m_clips.play(image); }

private:
    CanberraEventSound m_events;
    AlsaWavePlayer m_clips;
};

} // namespace

std::unique_ptr<SoundService> createDesktopSoundService()
{
    return std::make_unique<DesktopSoundService>();
}
