#include "AlsaWavePlayer.h"

#include "WaveImage.h"

#include <QScopeGuard>

#include <cerrno>
#include <chrono>
#include <mutex>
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

} // namespace

void silenceAlsaErrors()
{
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(dropAlsaMessage); });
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

    silenceAlsaErrors();
    snd_pcm_t *pcm = nullptr;
    if (snd_pcm_open(&pcm, m_device.constData(), SND_PCM_STREAM_PLAYBACK, 0) < 0)
        return false;
    const auto close = qScopeGuard([pcm] { snd_pcm_close(pcm); });
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_U8, SND_PCM_ACCESS_RW_INTERLEAVED, 1, clip->sampleRate, 1,
                           unsigned(kLatency.count()))
        < 0)
        return false;

    const auto *next = reinterpret_cast<const unsigned char *>(clip->samples.data());
    snd_pcm_uframes_t left = snd_pcm_uframes_t(clip->samples.size());
    int recoveries = 0;
    while (left > 0) {
        const snd_pcm_sframes_t written = snd_pcm_writei(pcm, next, left);
        if (written > 0) {
            next += written;
            left -= snd_pcm_uframes_t(written);
            continue;
        }
        if (++recoveries > kMaxRecoveries)
            return false;
        if (written == 0 || written == -EAGAIN)
            snd_pcm_wait(pcm, kWaitMilliseconds);
        else if (snd_pcm_recover(pcm, int(written), 1) < 0)
            return false;
    }
    // The clip's memory may go away once this returns, and the caller expects the sound to be over.
    snd_pcm_drain(pcm);
    return true;
}
