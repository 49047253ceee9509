#include "SoundFX.h"
#include "SoundService.h"
TSoundFX::TSoundFX(QObject *owner) : QObject(owner) {}
TSoundFX::TSoundFX(QObject *owner, std::unique_ptr<SoundService>) : QObject(owner) {}
TSoundFX::~TSoundFX() = default;
