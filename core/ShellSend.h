// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <optional>

// What a shell hands the program to send without a click: commands written with escapes.
// Scripts and commands alike then go out as one job (Transmission).
namespace ShellSend {

// TEXT of --send as the bytes of one command, in the escapes of Escapes::decode. Nothing, with
// why in *error, for an unknown escape, a broken \x, a character the unit has no code for
// (beyond Latin-1), an empty command or one longer than a CommandBuffer holds.
std::optional<QByteArray> decodeCommand(QStringView text, QString *error);

} // namespace ShellSend
