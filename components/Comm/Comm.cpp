#include "Comm.h"
#include "CommDriver.h"
TComm::TComm(QObject *owner) : QObject(owner) {}
TComm::TComm(QObject *owner, std::unique_ptr<CommDriver>) : QObject(owner) {}
TComm::~TComm() = default;
