// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <optional>

// Bytes as text a person reads and types: "\r", "\n", "\t", "\\" and "\xHH" stand for their
// bytes, printable ASCII for itself. The traffic log writes them so, a shell's --send reads
// them so, and a reply tells a user what a command was in the same words.
namespace Escapes {

QString encode(QByteArrayView bytes);

// Every character but an escape stands for itself as the window's edit boxes send it.
// Nothing, with why in *error, for an unknown escape or a broken \x.
std::optional<QByteArray> decode(QStringView text, QString *error);

} // namespace Escapes
