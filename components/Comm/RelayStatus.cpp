// SPDX-License-Identifier: GPL-3.0-or-later
#include "RelayStatus.h"

#include <array>

namespace RelayStatus {
namespace {
// Written by line() and required by parseLine(), this lead tells the relay's lines from whatever
// else ssh prints; the space at its end is part of the match.
constexpr QByteArrayView kStatusLead = "kavelwin-relay ";

struct StatusName
{
    Status status;
    QByteArrayView name;
};
// Used for both writing and reading: a status without an entry would go out nameless, and
// parseLine() would reject its line.
constexpr std::array<StatusName, 9> kStatusNames{{{Status::Ready, "ready"},
                                                  {Status::NotFound, "not-found"},
                                                  {Status::PermissionDenied, "permission-denied"},
                                                  {Status::InUse, "in-use"},
                                                  {Status::Unusable, "unusable"},
                                                  {Status::Lost, "lost"},
                                                  {Status::Written, "written"},
                                                  {Status::TakenOver, "taken-over"},
                                                  {Status::Silent, "silent"}}};
} // namespace

QByteArray line(Status status, const QString &words)
{
    QByteArray result = kStatusLead.toByteArray();
    for (const StatusName &name : kStatusNames)
        if (name.status == status)
            result += name.name.toByteArray();
    // A break inside the words would split the status in two, and the second half would lack the
    // lead.
    QString oneLine = words;
    oneLine.replace(u'\n', u' ').replace(u'\r', u' ');
    if (!oneLine.isEmpty())
        result += ": " + oneLine.toUtf8();
    return result + '\n';
}

std::optional<Line> parseLine(QByteArrayView line)
{
    // Without this, "ready\r" would match no name.
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (!line.startsWith(kStatusLead))
        return std::nullopt;
    line = line.sliced(kStatusLead.size());
    // Only the first colon separates, so "lost: a: b" gives the words "a: b".
    const qsizetype colon = line.indexOf(':');
    const QByteArrayView name = colon < 0 ? line : line.first(colon);
    for (const StatusName &known : kStatusNames) {
        if (known.name == name) {
            QString words = colon < 0 ? QString() : QString::fromUtf8(line.sliced(colon + 1)).trimmed();
            return Line{known.status, words};
        }
    }
    return std::nullopt;
}

QByteArray writtenLine(qint64 count)
{
    return line(Status::Written, QString::number(count));
}

// Nothing also for a Written line whose words are no number or a negative one;
// RemoteChannel::said() ignores such a line instead of taking the connection down.
std::optional<qint64> writtenCount(const Line &line)
{
    if (line.status != Status::Written)
        return std::nullopt;
    bool ok = false;
    const qint64 count = line.words.toLongLong(&ok);
    if (!ok || count < 0)
        return std::nullopt;
    return count;
}

} // namespace RelayStatus
