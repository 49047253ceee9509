// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>

#include <optional>

// What the stand-in answers. Every answer is marked as coming from the stand-in, so nobody
// mistakes a demo for a real unit.
namespace Replies {

// The command as it arrived: a burst of bytes. A trailing CR is allowed, so that a query typed
// into the program's free command line is answered as well.
std::optional<QByteArray> answerTo(const QByteArray &command);

// The queries that get an answer, for the help text.
QByteArray knownQueries();

} // namespace Replies
