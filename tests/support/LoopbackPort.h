// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A TCP port on 127.0.0.1 that nothing listens on now, for a server a test starts; 0 when none
// could be found.
int freeLoopbackPort();
// Whether something listens at the port on 127.0.0.1, in the network of the process given (a
// server's own, which may be a private one), or of this process.
bool listeningOnLoopback(int port, long long pid = 0);
