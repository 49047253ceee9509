// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "CommChannel.h"
#include "LineAddress.h"
#include "RemotePort.h"

#include <functional>
#include <memory>

// A port whose line is a connection: it comes up in one of two ways, the driver's open waits
// for it, or it comes up in the background and is adopted once it has (cameUp). Either way it
// is open only from adopt() on. The driver and its watch know the kinds of connection by this
// alone.
class LinkChannel : public CommChannel
{
    Q_OBJECT

public:
    using CommChannel::CommChannel;

    // Starts the connection; false when even that failed, with failure() telling why.
    virtual bool start() = 0;
    // Blocks, handling no events, until the line is up, the connection ends, it has had its
    // time or interruptDescriptor (-1: none) turns readable; false for all but the first, with
    // failure() telling why (RemotePort::stopped() for the last).
    virtual bool waitUntilReady(int interruptDescriptor = -1) = 0;
    virtual bool isUp() const = 0;
    virtual bool isDown() const = 0;
    virtual RemotePort::Failure failure() const = 0;
    // The driver's port from now on: bytes are read and announced.
    virtual void adopt(qint16 handle, quint16 inQueueSize) = 0;
    // Lets go of a channel that is down, without waiting for whatever it still ends.
    virtual void dispose() = 0;

signals:
    void cameUp();
    void wentDown();
};

// Makes the channel of one try at a line: the driver gives its watch one per kind of line.
using LinkMaker = std::function<std::unique_ptr<LinkChannel>(QObject *driver)>;
