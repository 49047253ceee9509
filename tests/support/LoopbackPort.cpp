// SPDX-License-Identifier: GPL-3.0-or-later
#include "LoopbackPort.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// One function finds a port by binding a socket to port 0, which lets the kernel choose, and
// closes it again, so the number is free but not reserved. The other opens no connection: it looks
// for a listening entry in the kernel's TCP table.
int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool listeningOnLoopback(int port, long long pid)
{
    std::ifstream table(pid > 0 ? "/proc/" + std::to_string(pid) + "/net/tcp" : std::string("/proc/net/tcp"));
    char local[16];
    // The table's own spelling, so plain text comparison is enough: port 8080 becomes
    // 0100007F:1F90.
    std::snprintf(local, sizeof local, "0100007F:%04X", unsigned(port));
    // Each line: slot, local_address, rem_address, state (0A for a listening socket), ...
    std::string line;
    // A table that cannot be opened yields no lines, hence false.
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        if (fields >> slot >> address >> remote >> state && address == local && state == "0A")
            return true;
    }
    return false;
}
