// SPDX-License-Identifier: GPL-3.0-or-later
#include "SoundFX.h"

#include "Report.h"

#include "SoundService.h"

#include <QResource>

#include <array>
#include <cstdio>

namespace {

// Turns a sound into a name, finds the name's code in one table and lets the code choose the
// route: the service's event call from 100 up, an embedded WAVE resource below that. Play stores
// the name before passing it on, while playSoundName takes a name directly and leaves the stored
// one alone. An unknown name goes to the warning box if one is set; a null service or a missing
// clip ends in silence.
struct SoundEntry
{
    TSoundFX::TFXSound sound;
    const char *name;
    int code;
};

// A clip's name is also its file name, so BELCH is read from :/sounds/BELCH.wav.
constexpr std::array<SoundEntry, 14> kSounds{{
    {TSoundFX::TFXSound::Belch, "BELCH", 1},
    {TSoundFX::TFXSound::SoftClick, "CLICK", 2},
    {TSoundFX::TFXSound::HardClick, "CLIK", 3},
    {TSoundFX::TFXSound::Doh, "DOH", 4},
    {TSoundFX::TFXSound::DoneProcessing, "DONE", 5},
    {TSoundFX::TFXSound::VoiceHiA, "VHIA", 6},
    {TSoundFX::TFXSound::VoiceHiB, "VHIB", 7},
    {TSoundFX::TFXSound::SystemStart, "SystemStart", 100},
    {TSoundFX::TFXSound::SystemEnd, "SystemEnd", 101},
    {TSoundFX::TFXSound::SystemDefault, "SystemDefault", 102},
    {TSoundFX::TFXSound::SystemQuestion, "SystemQuestion", 103},
    {TSoundFX::TFXSound::SystemExclamation, "SystemExclamation", 104},
    {TSoundFX::TFXSound::SystemAsterisk, "SystemAsterisk", 105},
    {TSoundFX::TFXSound::SystemHand, "SystemHand", 106},
}};

// No table entry may use this code, or its sound would be taken for an unknown name.
constexpr int kNoSound = 0;
constexpr int kFirstEventCode = 100;

// With no window to show the warning in, it still reaches whoever started the program.
void warnOnStderr(const QString &caption, const QString &text)
{
    Report::say(caption + QStringLiteral(": ") + text);
}

} // namespace

TSoundFX::TSoundFX(QObject *owner)
    : TSoundFX(owner, createDesktopSoundService())
{
}

TSoundFX::TSoundFX(QObject *owner, std::unique_ptr<SoundService> service)
    : QObject(owner)
    , m_service(std::move(service))
    , m_warningBox(warnOnStderr)
{
}

TSoundFX::~TSoundFX() = default;

QString TSoundFX::soundNameOf(TFXSound sound)
{
    for (const SoundEntry &entry : kSounds)
        if (entry.sound == sound)
            return QLatin1String(entry.name);
    return QStringLiteral("CLICK");
}

int TSoundFX::soundCode(const QString &soundName)
{
    for (const SoundEntry &entry : kSounds)
        if (soundName == QLatin1String(entry.name))
            return entry.code;
    return kNoSound;
}

QString TSoundFX::clipResourcePath(const QString &soundName)
{
    return QStringLiteral(":/sounds/%1.wav").arg(soundName);
}

void TSoundFX::Play()
{
    m_soundName = soundNameOf(m_sound);
    playSoundName(m_soundName);
}

void TSoundFX::playSoundName(const QString &soundName)
{
    const int code = soundCode(soundName);
    // "SystemHand" gives 106 and goes out as an event, "DOH" gives 4 and plays as a clip, "doh"
    // gives 0 and warns.
    if (code == kNoSound) {
        if (m_warningBox)
            m_warningBox(QStringLiteral("Error - Invalid Sound"), soundName);
        return;
    }
    if (!m_service)
        return;
    if (code >= kFirstEventCode) {
        m_service->playEvent(soundName);
        return;
    }
    // A clip missing from the program is simply not heard.
    const QResource clip(clipResourcePath(soundName));
    if (!clip.isValid())
        return;
    // Holds the bytes for the whole blocking call, since playWave receives only a view of them.
    const QByteArray image = clip.uncompressedData();
    m_service->playWave(image);
}
