// SPDX-License-Identifier: GPL-3.0-or-later
#include "Replies.h"

#include <QTime>

#include <array>
#include <utility>

namespace Replies {
namespace {

// Looks a command up in one table of exact texts and calls the function stored beside the match,
// so a reply that shows the clock is built at the moment of the question. The help list is made
// from the same table, so a query added there is both answered and listed.
QByteArray rtcAndTemperature()
{
    return "[sim] RTC " + QTime::currentTime().toString(QStringLiteral("hh:mm:ss")).toLatin1()
        + "  temperature 21.5 C";
}

struct Query
{
    const char *command;
    QByteArray (*answer)();
};

const std::array<Query, 6> kQueries{{
    {"I", [] { return QByteArray("[sim] KAVEL stand-in " KAVEL_VERSION); }},
    {"H", [] { return QByteArray("[sim] commands: D1-D9 pages, L1-L9/L0 texts, I ident, V video, O5 clock"); }},
    {"V", [] { return QByteArray("[sim] video quality: no signal (stand-in)"); }},
    {"O5", rtcAndTemperature},
    {"$0", [] { return QByteArray("[sim] bus scan: no slave devices"); }},
    {"$1", [] { return QByteArray("[sim] EEPROM dump: FF FF FF FF FF FF FF FF"); }},
}};

} // namespace

std::optional<QByteArray> answerTo(const QByteArray &command)
{
    // Works on a copy and drops one CR at most: "O5\r" matches "O5", while "O5\r\r" does not.
    QByteArray query = command;
    if (query.endsWith('\r'))
        query.chop(1);
    for (const Query &known : kQueries)
        if (query == known.command)
            return known.answer() + "\r\n";
    // Two queries in one burst, such as "IV", match no entry and get no answer.
    return std::nullopt;
}

QByteArray knownQueries()
{
    QByteArray list;
    for (const Query &known : kQueries)
        list += (list.isEmpty() ? "" : ", ") + QByteArray("\"") + known.command + '"';
    return list;
}

} // namespace Replies
