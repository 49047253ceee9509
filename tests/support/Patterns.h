// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>

// A script body whose every byte tells where it stands: a byte lost, doubled or out of order
// shows in a comparison, and none of them is a CR, a byte 26 or a shell's escape.
inline QByteArray lowercasePattern(qsizetype size)
{
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char('a' + i % 26);
    return bytes;
}
