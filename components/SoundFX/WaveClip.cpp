// SPDX-License-Identifier: GPL-3.0-or-later
#include "WaveClip.h"

#include <QtEndian>

namespace {

constexpr quint16 kFormatPcm = 1;
// Beyond this a rate is a corrupt header rather than audio; soft resampling covers the rest.
constexpr quint32 kLowestRate = 1000;
constexpr quint32 kHighestRate = 384000;

quint32 read32(QByteArrayView bytes, qsizetype at)
{
    return qFromLittleEndian<quint32>(bytes.data() + at);
}

quint16 read16(QByteArrayView bytes, qsizetype at)
{
    return qFromLittleEndian<quint16>(bytes.data() + at);
}

bool tagIs(QByteArrayView bytes, qsizetype at, const char (&tag)[5])
{
    return bytes.sliced(at, 4) == QByteArrayView(tag, 4);
}

} // namespace

std::optional<WaveClip> parseWave(QByteArrayView image)
{
    if (image.size() < 12 || !tagIs(image, 0, "RIFF") || !tagIs(image, 8, "WAVE"))
        return std::nullopt;
    // Bytes after the RIFF chunk are not ours to play; a RIFF chunk longer than the image is a
    // truncated file.
    const qint64 end = 8 + qint64(read32(image, 4));
    if (end > image.size())
        return std::nullopt;

    bool haveFormat = false;
    WaveClip clip;
    qint64 at = 12;
    while (at + 8 <= end) {
        const qint64 size = read32(image, qsizetype(at + 4));
        const qint64 body = at + 8;
        if (body + size > end)
            return std::nullopt;
        if (tagIs(image, qsizetype(at), "fmt ")) {
            if (haveFormat || size < 16)
                return std::nullopt;
            const quint16 format = read16(image, qsizetype(body));
            const quint16 channels = read16(image, qsizetype(body + 2));
            const quint32 rate = read32(image, qsizetype(body + 4));
            const quint16 blockAlign = read16(image, qsizetype(body + 12));
            const quint16 bits = read16(image, qsizetype(body + 14));
            if (format != kFormatPcm || channels != 1 || bits != 8 || blockAlign != 1 || rate < kLowestRate
                || rate > kHighestRate)
                return std::nullopt;
            clip.sampleRate = rate;
            haveFormat = true;
        } else if (tagIs(image, qsizetype(at), "data")) {
            // Samples are only meaningful once their format is known.
            if (!haveFormat)
                return std::nullopt;
            clip.samples = image.sliced(qsizetype(body), qsizetype(size));
            return clip;
        }
        // Chunks are padded to even sizes; the last one may lack its pad at the very end.
        at = body + size + (size & 1);
    }
    return std::nullopt;
}
