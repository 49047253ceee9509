// SPDX-License-Identifier: GPL-3.0-or-later
#include "ShellSend.h"

#include "CommandBuffer.h"
#include "Escapes.h"

namespace ShellSend {

std::optional<QByteArray> decodeCommand(QStringView text, QString *error)
{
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
