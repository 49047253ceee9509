// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <chrono>
#include <optional>

// What OpenSSH's client makes of a destination with the user's configuration: aliases, the
// host name behind one, the port and user it gives. Asked of the client itself (ssh -G, or
// the user's KAVEL_SSH_COMMAND with -G), which reads the configuration and connects nowhere.
namespace SshConfig {

struct Destination
{
    QString user;
    QString hostName; // in lower case
    int port = 0;

    friend bool operator==(const Destination &, const Destination &) = default;
};

// The longest the client may take to answer; the caller is held up meanwhile.
inline constexpr std::chrono::milliseconds kAnswerDeadline{2000};

// user and port: empty and 0 for whatever the configuration says. nullopt when the client
// cannot be run or does not answer in time. Each answer, an unanswered ask too, is kept for
// the rest of the process, so a destination costs one run of the client at most.
std::optional<Destination> resolve(const QString &user, const QString &host, int port);

} // namespace SshConfig
