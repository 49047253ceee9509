// SPDX-License-Identifier: GPL-3.0-or-later
#include "ShellSend.h"

#include "CommandBuffer.h"
#include "Escapes.h"

namespace ShellSend {

std::optional<QByteArray> decodeCommand(QStringView text, QString *error)
{
    // The unit shows Latin-1: a character beyond it would reach the unit as a '?' it was never
    // meant to show.
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].unicode() <= 0xFF)
            continue;
        const qsizetype length = text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate() ? 2 : 1;
        *error = QStringLiteral("'%1' has no code on the unit, which shows Latin-1").arg(text.mid(i, length));
        return std::nullopt;
    }
    std::optional<QByteArray> bytes = Escapes::decode(text, error);
    if (!bytes)
        return std::nullopt;
    if (bytes->isEmpty()) {
        *error = QStringLiteral("an empty command");
        return std::nullopt;
    }
    if (bytes->size() > CommandBuffer::Capacity) {
        *error = QStringLiteral("%1 bytes, but a command holds at most %2").arg(bytes->size()).arg(CommandBuffer::Capacity);
        return std::nullopt;
    }
    return bytes;
}

} // namespace ShellSend
