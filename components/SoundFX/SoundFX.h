// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class SoundService;

// Plays one of fourteen sounds: seven short clips carried inside the program, or one of the
// desktop's seven event sounds. Sound selects, Play plays; selecting alone does nothing.
class TSoundFX : public QObject
{
    Q_OBJECT
    Q_PROPERTY(TFXSound Sound READ Sound WRITE setSound)

public:
    enum class TFXSound : quint8 {
        Belch,
        SoftClick,
        HardClick,
        Doh,
        DoneProcessing,
        VoiceHiA,
        VoiceHiB,
        SystemStart,
        SystemEnd,
        SystemDefault,
        SystemQuestion,
        SystemExclamation,
        SystemAsterisk,
        SystemHand
    };
    Q_ENUM(TFXSound)

    // Shows the warning for a sound name that is no sound, and returns when the user has seen it.
    // The player has no window: whoever owns one puts its box in. Until then the warning is a
    // line on standard error.
    using WarningBox = std::function<void(const QString &caption, const QString &text)>;

    explicit TSoundFX(QObject *owner = nullptr);
    TSoundFX(QObject *owner, std::unique_ptr<SoundService> service);
    ~TSoundFX() override;

    TFXSound Sound() const { return m_sound; }
    void setSound(TFXSound sound) { m_sound = sound; }

    // A clip plays to its end before this returns, and blocks the window meanwhile; an event sound
    // is started and plays on, so Sound may be changed straight after without cutting it short.
    void Play();

    // Plays by sound name ("CLICK", "SystemDefault"): the step Play takes after naming its sound.
    // Any other name, compared case for case, brings up the warning and plays nothing.
    void playSoundName(const QString &soundName);

    // The name of the sound last prepared by Play; "CLICK" until the first Play.
    const QString &soundName() const { return m_soundName; }

    void setWarningBox(WarningBox box) { m_warningBox = std::move(box); }

    // The sound name of a value; a value outside the fourteen names "CLICK".
    static QString soundNameOf(TFXSound sound);
    // 1 to 7 for a clip, 100 to 106 for an event sound, 0 for a name that is neither.
    static int soundCode(const QString &soundName);
    // Where the clip of a sound name lives among the program's resources.
    static QString clipResourcePath(const QString &soundName);

private:
    QString m_soundName = QStringLiteral("CLICK");
    TFXSound m_sound = TFXSound::SoftClick;
    std::unique_ptr<SoundService> m_service;
    WarningBox m_warningBox;
};
