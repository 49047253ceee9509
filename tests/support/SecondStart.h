// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "Justone.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QString>

#include <atomic>
#include <thread>

// Asks the instance at key to come forward the way a real second start does; true when that
// start ends with exit code 0. The second start waits for the answer, so it runs on a thread of
// its own while this one's loop answers.
inline bool secondStartEnds(const QString &key)
{
    std::atomic<int> ended{-1};
    std::thread second([&] {
        try {
            TJustOne start(nullptr, key);
            ended = 0;
        } catch (const EndProgram &end) {
            ended = end.exitCode == 0 ? 1 : 0;
        }
    });
    while (ended < 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    second.join();
    return ended == 1;
}
