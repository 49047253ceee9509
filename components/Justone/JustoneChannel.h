// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <chrono>
#include <optional>

struct sockaddr_un;

// The one thing a second start may say to the first: come forward. It carries the new start's
// activation token or startup id, so the desktop lets the first instance take the focus.
struct RaiseRequest
{
    QByteArray activationToken; // XDG_ACTIVATION_TOKEN
    QByteArray startupId;       // DESKTOP_STARTUP_ID

    friend bool operator==(const RaiseRequest &, const RaiseRequest &) = default;
};

// What both ends of the guard's socket agree on. The socket carries lines; the guard reads
// only its own raise request and hands every other line to its owner unread.
namespace JustoneChannel {

// A raise request is one short line; a raise line longer than this is none.
inline constexpr qsizetype kMaxRequest = 512;
// The longest line the listener takes in; a longer one is handed on cut to one byte past this,
// so its reader sees it is too long.
inline constexpr qsizetype kMaxLine = 16384;
inline constexpr qsizetype kMaxTokenLength = 200;
// A peer that has not said its line by then is cut off.
inline constexpr std::chrono::milliseconds kRequestTimeout{2000};
// Connections held at once. Past that the listener takes no more until one goes; the rest wait
// in the kernel's queue, and a connect that finds even that full is refused by the kernel.
inline constexpr int kMaxPeers = 300;
// How long the first instance may take to answer a raise request: as long as a shell waits
// for any word of it.
inline constexpr std::chrono::milliseconds kAnswerTimeout{10000};

// The longest path a local socket address holds.
inline constexpr qsizetype kMaxSocketPath = 107;
bool fitsSocketAddress(const QString &path);
// The address of path; nothing when it does not fit.
std::optional<sockaddr_un> addressOf(const QString &path);

// Tokens are passed on only if they are short runs of printable ASCII without spaces.
bool isValidToken(QByteArrayView token);
// Whether a line asks to raise, by its verb.
bool isRaiseRequest(QByteArrayView line);

// "raise", then " XDG_ACTIVATION_TOKEN=..." and " DESKTOP_STARTUP_ID=..." where set, then "\n".
// Invalid tokens are left out.
QByteArray encodeRequest(const RaiseRequest &request);
// Takes one line without its "\n"; anything but a well-formed request gives nothing.
std::optional<RaiseRequest> parseRequest(QByteArrayView line);

// The answers to a raise request: done, or no window here to raise (a shell holds the guard).
inline constexpr QByteArrayView kRaisedReply = "raised\n";
// A later relay at a site asks the one that holds the guard to let the line go; a relay whose
// panel has gone quiet says it does, one whose panel is there says so, anything else answers
// otherwise or not at all.
inline constexpr QByteArrayView kTakeOverRequest = "take-over";
inline constexpr QByteArrayView kYieldingReply = "yielding\n";
inline constexpr QByteArrayView kDeskLiveReply = "panel there\n";
inline constexpr QByteArrayView kNoWindowReply = "no window\n";

} // namespace JustoneChannel
