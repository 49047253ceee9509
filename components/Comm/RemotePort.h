// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "LineAddress.h"

#include <QString>
#include <QStringList>

#include <chrono>

// The ssh channel's vocabulary: a line at a remote site (LineAddress::Kind::Site) is reached
// through OpenSSH's client, which starts this program at the site as a relay; the relay holds
// the device and paces every byte at its own writes. What the unit says comes back on its
// standard output, its state on its standard error (RelayStatus).
namespace RemotePort {

// One word for a POSIX shell, quoted so that nothing in it is interpreted.
QString shellWord(const QString &word);

// The program run at a site when the start names no other.
inline const QString kDefaultProgram = QStringLiteral("kavelwin");

// The user's own command for OpenSSH's client, KAVEL_SSH_COMMAND; empty for ssh from PATH.
QString sshCommand();
// The process to start for OpenSSH's client with arguments: argv[0] first. Like
// GIT_SSH_COMMAND, a sshCommand is the user's own command line, run by /bin/sh with the
// arguments after it.
QStringList invocation(const QStringList &arguments, const QString &sshCommand);
// The process to start for a line: the client, with the relay's command for the site.
QStringList command(const LineAddress &address, const QString &program, const QString &sshCommand);

// Why a line did not come up, or went down, for the title (notice: "key refused") and for the
// hint and standard error (words, with what the user can do). result is the CommResult a local
// device would give for the like.
struct Failure
{
    int result = 0;
    QString notice;
    QString words;

    // As the driver gives it for the line's problem: "<notice>: <words>", which the title cuts
    // at its first ": ".
    QString problem() const { return notice + QStringLiteral(": ") + words; }
};
// exitCode: the ssh process's, or -1 while it runs; said: the lines it wrote on standard error,
// the relay's status lines among them. opened: whether the relay had said it was ready.
Failure failure(const LineAddress &address, const QString &program, int exitCode, const QStringList &said, bool opened);

// Whoever waited for the line stopped the wait (LineOptions::interruptDescriptor).
Failure stopped();
// Whether an interrupt descriptor (-1: none) is readable now.
bool interrupted(int interruptDescriptor);
// The panel's keep-alive to the relay, which answers each with its count of bytes written; a
// site that says nothing for kSilenceDeadline while bytes or a keep-alive wait for its word has
// gone, whatever ssh thinks (its own keepalive takes kSshSilence).
inline constexpr std::chrono::seconds kKeepAliveInterval{2};
inline constexpr std::chrono::seconds kSilenceDeadline{6};
inline constexpr std::chrono::seconds kSshSilence{30};
// Bytes written that the relay has not yet said it wrote, at most: past that the line takes no
// more until it does, so a link that dies leaves no more than these unaccounted for. Twice
// what goes out at the unit's pace between two of the relay's counts, so a healthy link
// rarely waits on it.
inline constexpr qint64 kMaxUnconfirmed = 64;
// The option that tells the relay its input is framed (RelayFrame).
inline const QString kFramedOption = QStringLiteral("--framed");

// How long a connection may take to come up before it counts as failed.
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kOpenDeadline{20};

} // namespace RemotePort
