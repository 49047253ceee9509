// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>

// Plays a WAVE image on an ALSA device and waits until it has been heard. The device is opened
// for each clip and closed after it, so the program holds no device between sounds.
class AlsaWavePlayer
{
public:
    explicit AlsaWavePlayer(QByteArray device = QByteArrayLiteral("default"));

    // False when the image is not a playable clip or the device cannot take it; nothing is said.
    bool play(QByteArrayView image) const;

private:
    QByteArray m_device;
};

// ALSA prints its complaints (no card, unknown device) to standard error; a missing sound device
// is normal for this program, so those lines are dropped for the whole process.
void silenceAlsaErrors();
