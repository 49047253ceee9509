// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

class ShellQueue;
class TJustOne;

// Hands what shells say through the guard to the line session: each request line, then a
// shell's word to stop or its going, which stops its request. The window and the program
// without one both serve shells so.
void serveShells(TJustOne &guard, ShellQueue &line);
