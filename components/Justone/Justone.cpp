#include "Justone.h"
TJustOne::TJustOne(QObject *owner, const QString &) : QObject(owner) {}
TJustOne::~TJustOne() = default;
