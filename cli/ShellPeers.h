// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>

#include <functional>

class JustonePeer;
class ShellQueue;
class TJustOne;

// Hands what shells say through the guard to the line session: each request line, then a
// shell's word to stop or its going, which stops its request. The window and the program
// without one both serve shells so.
// own: a line the owner answers itself, not a shell's request; true when it took it.
void serveShells(TJustOne &guard, ShellQueue &line,
                 std::function<bool(const QByteArray &line, JustonePeer *peer)> own = {});
