// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArrayView>

#include <optional>

// The playable part of a RIFF WAVE image of the one kind the clips use: PCM, mono, 8 bits.
struct WaveClip
{
    quint32 sampleRate = 0;
    QByteArrayView samples; // unsigned 8-bit, pointing into the image
};

// Checks the image and finds its samples. Any image that is not well-formed, or of another kind,
// gives nothing; nothing outside the image is ever read.
std::optional<WaveClip> parseWave(QByteArrayView image);
