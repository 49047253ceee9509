// SPDX-License-Identifier: GPL-3.0-or-later
#include "JustoneChannel.h"

#include <QFile>

#include <algorithm>

#include <sys/socket.h>
#include <sys/un.h>

namespace JustoneChannel {

namespace {
// Turns a raise request into its one-line form and back, and builds the socket address for a path.
// Both directions apply the token rule of isValidToken(), but differ on a bad token:
// encodeRequest() drops it and still asks to raise, while parseRequest() refuses the whole line.
// Nothing here opens a socket or keeps state between calls.
constexpr QByteArrayView kVerb = "raise";
constexpr QByteArrayView kActivationField = "XDG_ACTIVATION_TOKEN=";
constexpr QByteArrayView kStartupField = "DESKTOP_STARTUP_ID=";
} // namespace

// The header only declares sockaddr_un, so its number is checked here, where the size is known:
// 108 bytes on Linux, less one for the NUL.
static_assert(kMaxSocketPath == sizeof(sockaddr_un::sun_path) - 1);

std::optional<sockaddr_un> addressOf(const QString &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    // The name needs its terminating NUL in the address, and an empty one would be abstract.
    if (name.isEmpty() || size_t(name.size()) >= sizeof address.sun_path || name.contains('\0'))
        return std::nullopt;
    // The address starts zeroed, so the byte after the copied name is already its NUL.
    std::copy(name.begin(), name.end(), address.sun_path);
    return address;
}

bool fitsSocketAddress(const QString &path)
{
    return addressOf(path).has_value();
}

bool isValidToken(QByteArrayView token)
{
    if (token.isEmpty() || token.size() > kMaxTokenLength)
        return false;
    // Space and line end lie outside this range, so a token can neither split into two words nor
    // end the line early.
    return std::all_of(token.begin(), token.end(), [](char c) { return c >= '!' && c <= '~'; });
}

bool isRaiseRequest(QByteArrayView line)
{
    const qsizetype space = line.indexOf(' ');
    return (space < 0 ? line : line.first(space)) == kVerb;
}

QByteArray encodeRequest(const RaiseRequest &request)
{
    QByteArray line = kVerb.toByteArray();
    if (isValidToken(request.activationToken))
        line += ' ' + kActivationField.toByteArray() + request.activationToken;
    if (isValidToken(request.startupId))
        line += ' ' + kStartupField.toByteArray() + request.startupId;
    line += '\n';
    return line;
}

std::optional<RaiseRequest> parseRequest(QByteArrayView line)
{
    if (line.size() > kMaxRequest)
        return std::nullopt;
    // Empty words are kept, so a doubled or trailing space gives a word that matches no field, and
    // the request is refused.
    const QList<QByteArray> words = line.toByteArray().split(' ');
    if (words.isEmpty() || words.first() != kVerb)
        return std::nullopt;
    RaiseRequest request;
    bool haveActivation = false;
    bool haveStartup = false;
    for (qsizetype i = 1; i < words.size(); ++i) {
        const QByteArray &word = words.at(i);
        QByteArray *target = nullptr;
        QByteArrayView value;
        // A repeated field finds no target and is refused, rather than replacing the first.
        if (word.startsWith(kActivationField) && !haveActivation) {
            haveActivation = true;
            target = &request.activationToken;
            value = QByteArrayView(word).sliced(kActivationField.size());
        } else if (word.startsWith(kStartupField) && !haveStartup) {
            haveStartup = true;
            target = &request.startupId;
            value = QByteArrayView(word).sliced(kStartupField.size());
        }
        if (!target || !isValidToken(value))
            return std::nullopt;
        *target = value.toByteArray();
    }
    return request;
}

} // namespace JustoneChannel
