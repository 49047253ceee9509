// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// The relay's state, one line on its standard error each, among whatever ssh says there: the
// relay at a site writes them, the ssh channel here reads them.
namespace RelayStatus {

enum class Status { Ready, NotFound, PermissionDenied, InUse, Unusable, Lost };

struct Line
{
    Status status = Status::Unusable;
    QString words;
};

QByteArray line(Status status, const QString &words);
std::optional<Line> parseLine(QByteArrayView line);

} // namespace RelayStatus
