// SPDX-License-Identifier: GPL-3.0-or-later
#include "ShellSend.h"

#include "Commands.h"
#include "CommandBuffer.h"
#include "JustoneChannel.h"
#include "ScriptReader.h"
#include "Sender.h"

#include <exception>

namespace ShellSend {

namespace {
std::optional<int> hexDigit(QChar c)
{
    if (c >= u'0' && c <= u'9')
        return c.unicode() - u'0';
    if (c >= u'a' && c <= u'f')
        return c.unicode() - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c.unicode() - u'A' + 10;
    return std::nullopt;
}
} // namespace

std::optional<QByteArray> decodeCommand(QStringView text, QString *error)
{
    QByteArray bytes;
    QString plain;
    const auto flushPlain = [&] {
        bytes += Commands::unitText(plain);
        plain.clear();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != u'\\') {
            plain += text[i];
            continue;
        }
        flushPlain();
        if (++i == text.size()) {
            *error = QStringLiteral("a lone \\ at the end");
            return std::nullopt;
        }
        switch (text[i].unicode()) {
        case u'r':
            bytes += '\r';
            break;
        case u'n':
            bytes += '\n';
            break;
        case u't':
            bytes += '\t';
            break;
        case u'\\':
            bytes += '\\';
            break;
        case u'x': {
            const auto high = i + 1 < text.size() ? hexDigit(text[i + 1]) : std::nullopt;
            const auto low = i + 2 < text.size() ? hexDigit(text[i + 2]) : std::nullopt;
            if (!high || !low) {
                *error = QStringLiteral("\\x needs two hexadecimal digits");
                return std::nullopt;
            }
            bytes += char(*high * 16 + *low);
            i += 2;
            break;
        }
        default:
            *error = QStringLiteral("unknown escape \\%1 (known: \\r \\n \\t \\\\ \\xHH)").arg(text[i]);
            return std::nullopt;
        }
    }
    flushPlain();
    if (bytes.isEmpty()) {
        *error = QStringLiteral("an empty command");
        return std::nullopt;
    }
    if (bytes.size() > CommandBuffer::Capacity) {
        *error = QStringLiteral("%1 bytes, but a command holds at most %2").arg(bytes.size()).arg(CommandBuffer::Capacity);
        return std::nullopt;
    }
    return bytes;
}

namespace {
Outcome sendAll(Sender &sender, const SendRequest &request, const bool &receiveBusy)
{
    const Outcome lineGone{false, true, QStringLiteral("the port is not open")};
    for (const SendItem &item : request.items) {
        if (item.kind == SendItem::Kind::Command) {
            if (!sender.send(CommandBuffer(item.bytes), receiveBusy))
                return lineGone;
            continue;
        }
        Script::Reader script;
        if (script.open(item.path) != Script::Error::None)
            return {false, false, QStringLiteral("%1: %2").arg(item.path, script.message())};
        int byte;
        while ((byte = script.next()) >= 0) {
            const char character = char(byte);
            if (!sender.send(CommandBuffer(QByteArrayView(&character, 1)), receiveBusy))
                return lineGone;
        }
        if (byte == Script::Reader::kFailed || script.close() != Script::Error::None)
            return {false, false, QStringLiteral("%1: %2").arg(item.path, script.message())};
    }
    return {};
}
} // namespace

Outcome run(Sender &sender, const SendRequest &request, const bool &receiveBusy)
{
    try {
        return sendAll(sender, request, receiveBusy);
    } catch (const std::exception &error) {
        return {false, false, QString::fromLocal8Bit(error.what())};
    }
}

} // namespace ShellSend
