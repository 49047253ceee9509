#pragma once
// STUB: the sound player's owner replaces this file; the signatures below are what the form uses.
#include <QObject>
#include <memory>

class SoundService;

class TSoundFX : public QObject
{
    Q_OBJECT
public:
    enum class TFXSound : quint8 { Belch, SoftClick, HardClick, Doh, DoneProcessing, VoiceHiA, VoiceHiB,
        SystemStart, SystemEnd, SystemDefault, SystemQuestion, SystemExclamation, SystemAsterisk, SystemHand };
    Q_ENUM(TFXSound)
    explicit TSoundFX(QObject *owner = nullptr);
    TSoundFX(QObject *owner, std::unique_ptr<SoundService> service);
    ~TSoundFX() override;
    TFXSound Sound() const { return m_sound; }
    void setSound(TFXSound sound) { m_sound = sound; }
    void Play() {}
private:
    TFXSound m_sound = TFXSound::SoftClick;
};
