// SPDX-License-Identifier: GPL-3.0-or-later
#include "AlsaWavePlayer.h"

#include "SharedLibrary.h"
#include "WaveClip.h"

#include <QScopeGuard>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include <alsa/asoundlib.h>

namespace {

// Long enough for a stalled desktop not to underrun a click, short enough to start at once.
constexpr std::chrono::microseconds kLatency{100'000};
// A device that keeps failing after this many recoveries is not going to play the clip.
constexpr int kMaxRecoveries = 8;
constexpr int kWaitMilliseconds = 1000;

void dropAlsaMessage(const char *, int, const char *, int, const char *, ...)
{
}

// The ALSA calls this program makes.
struct Alsa
{
    decltype(&snd_lib_error_set_handler) setErrorHandler = nullptr;
    decltype(&snd_pcm_open) open = nullptr;
    decltype(&snd_pcm_close) close = nullptr;
    decltype(&snd_pcm_set_params) setParams = nullptr;
    decltype(&snd_pcm_writei) writei = nullptr;
    decltype(&snd_pcm_wait) wait = nullptr;
    decltype(&snd_pcm_recover) recover = nullptr;
    decltype(&snd_pcm_drain) drain = nullptr;
};

// Loaded on the first call and silenced before anything else can call it; nullptr when ALSA or a
// function of it is missing, which is treated like having no device.
const Alsa *alsa()
{
    static const std::optional<Alsa> loaded = [] {
        using SharedLibrary::Symbol;
        std::optional<Alsa> api = SharedLibrary::load<Alsa>(
            "libasound.so.2", Symbol{&Alsa::setErrorHandler, "snd_lib_error_set_handler"},
            Symbol{&Alsa::open, "snd_pcm_open"}, Symbol{&Alsa::close, "snd_pcm_close"},
            Symbol{&Alsa::setParams, "snd_pcm_set_params"}, Symbol{&Alsa::writei, "snd_pcm_writei"},
            Symbol{&Alsa::wait, "snd_pcm_wait"}, Symbol{&Alsa::recover, "snd_pcm_recover"},
            Symbol{&Alsa::drain, "snd_pcm_drain"});
        if (api)
            api->setErrorHandler(dropAlsaMessage);
        return api;
    }();
    return loaded ? &*loaded : nullptr;
}

} // namespace

void silenceAlsaErrors()
{
    alsa();
}

AlsaWavePlayer::AlsaWavePlayer(QByteArray device)
    : m_device(std::move(device))
{
}

bool AlsaWavePlayer::play(QByteArrayView image) const
{
    const std::optional<WaveClip> clip = parseWave(image);
    if (!clip)
        return false;
    if (clip->samples.isEmpty())
        return true;

    const Alsa *const api = alsa();
    if (!api)
        return false;
    snd_pcm_t *pcm = nullptr;
    if (api->open(&pcm, m_device.constData(), SND_PCM_STREAM_PLAYBACK, 0) < 0)
        return false;
    const auto close = qScopeGuard([api, pcm] { api->close(pcm); });
    if (api->setParams(pcm, SND_PCM_FORMAT_U8, SND_PCM_ACCESS_RW_INTERLEAVED, 1, clip->sampleRate, 1,
                           unsigned(kLatency.count()))
        < 0)
        return false;

    const auto *next = reinterpret_cast<const unsigned char *>(clip->samples.data());
    snd_pcm_uframes_t left = snd_pcm_uframes_t(clip->samples.size());
    int recoveries = 0;
    while (left > 0) {
        const snd_pcm_sframes_t written = api->writei(pcm, next, left);
        if (written > 0) {
            next += written;
            left -= snd_pcm_uframes_t(written);
            continue;
        }
        if (++recoveries > kMaxRecoveries)
            return false;
        if (written == 0 || written == -EAGAIN)
            api->wait(pcm, kWaitMilliseconds);
        else if (api->recover(pcm, int(written), 1) < 0)
            return false;
    }
    // The clip's memory may go away once this returns, and the caller expects the sound to be over.
    api->drain(pcm);
    return true;
}
