// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// The relay's state, one line on its standard error each, among whatever ssh says there: the
// relay at a site writes them, the ssh channel here reads them.
namespace RelayStatus {

// Written: how many of the panel's bytes the relay has written to the line so far, its words
// the count; it comes while the relay writes, at the end of each burst and in answer to the
// panel's keep-alive. TakenOver and Silent end a relay that let the line go: a later relay of
// the same user took it over, or the panel said nothing for the relay's deadline.
enum class Status { Ready, NotFound, PermissionDenied, InUse, Unusable, Lost, Written, TakenOver, Silent };

struct Line
{
    Status status = Status::Unusable;
    QString words;
};

QByteArray line(Status status, const QString &words);
std::optional<Line> parseLine(QByteArrayView line);
QByteArray writtenLine(qint64 count);
// The count of a Written line; nothing for any other line.
std::optional<qint64> writtenCount(const Line &line);

} // namespace RelayStatus
