// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "SoundService.h"

#include <QByteArray>
#include <QDebug>
#include <QList>
#include <QString>

// One call the player made on its sound service.
struct SoundCall
{
    enum class Kind { Event, Wave };
    Kind kind = Kind::Event;
    QString eventName;  // for an event sound
    QByteArray image;   // for a clip: a copy of the bytes it was given

    friend bool operator==(const SoundCall &, const SoundCall &) = default;
};

QDebug operator<<(QDebug debug, const SoundCall &call);

// Records every call instead of making a sound. Wave calls copy the image, so a test can check
// what the player handed over even after the player's own buffer is gone.
class FakeSoundService final : public SoundService
{
public:
    void playEvent(const QString &eventName) override;
    void playWave(QByteArrayView image) override;

    QList<SoundCall> calls;
};
