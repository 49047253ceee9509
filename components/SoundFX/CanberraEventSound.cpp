#include "CanberraEventSound.h"

#include "AlsaWavePlayer.h"

#include <array>
#include <cstring>
#include <utility>

#include <canberra.h>

namespace {

constexpr const char *kDefaultSound = "bell";

constexpr std::array<std::pair<const char *, const char *>, 7> kThemeSounds{{
    {"SystemStart", "service-login"},
    {"SystemEnd", "service-logout"},
    {"SystemDefault", kDefaultSound},
    {"SystemQuestion", "window-question"},
    {"SystemExclamation", "dialog-warning"},
    {"SystemAsterisk", "dialog-information"},
    {"SystemHand", "dialog-error"},
}};

} // namespace

CanberraEventSound::CanberraEventSound() = default;

CanberraEventSound::~CanberraEventSound()
{
    // Cuts off a sound still playing; only happens as the program ends.
    if (m_context)
        ca_context_destroy(m_context);
}

const char *CanberraEventSound::themeSoundFor(const QString &eventName)
{
    for (const auto &[event, sound] : kThemeSounds)
        if (eventName == QLatin1String(event))
            return sound;
    return kDefaultSound;
}

ca_context *CanberraEventSound::context()
{
    if (m_context || m_unavailable)
        return m_context;
    // The backend may sit on ALSA, whose complaints about a missing card are not for the user.
    silenceAlsaErrors();
    if (ca_context_create(&m_context) != CA_SUCCESS) {
        m_context = nullptr;
        m_unavailable = true;
        return nullptr;
    }
    ca_context_change_props(m_context, CA_PROP_APPLICATION_NAME, "KAVELwin", CA_PROP_APPLICATION_ID,
                            "kavelwin", nullptr);
    return m_context;
}

void CanberraEventSound::play(const QString &eventName)
{
    ca_context *sounds = context();
    if (!sounds)
        return;
    const QByteArray description = eventName.toUtf8();
    const char *sound = themeSoundFor(eventName);
    const int result = ca_context_play(sounds, 0, CA_PROP_EVENT_ID, sound, CA_PROP_EVENT_DESCRIPTION,
                                       description.constData(), nullptr);
    if (result == CA_ERROR_NOTFOUND && std::strcmp(sound, kDefaultSound) != 0)
        ca_context_play(sounds, 0, CA_PROP_EVENT_ID, kDefaultSound, CA_PROP_EVENT_DESCRIPTION,
                        description.constData(), nullptr);
}
