// SPDX-License-Identifier: GPL-3.0-or-later
#include "ShellRequest.h"

#include "FileName.h"
#include "CommandBuffer.h"
#include "LineAddress.h"

#include <QFile>

#include <algorithm>
#include <array>

namespace ShellRequest {

namespace {
constexpr QByteArrayView kVerb = "send";
// Field names are two bytes each, because parse() cuts exactly two bytes off a word to find its
// name.
constexpr QByteArrayView kCommandField = "c:";
constexpr QByteArrayView kScriptField = "f:";
constexpr QByteArrayView kPortField = "p:";
constexpr QByteArrayView kLogField = "l:";

struct ReplyWord
{
    ShellReply::Kind kind;
    QByteArrayView word;
};
// These words hold no space, since parseReply() takes everything up to the first space as the
// word. Both directions use this table, so a kind left out of it would be written as a line
// without a word and not be recognised on reading.
constexpr std::array kReplyWords{
    ReplyWord{ShellReply::Kind::Done, "ok"},          ReplyWord{ShellReply::Kind::Working, "working"},
    ReplyWord{ShellReply::Kind::Busy, "busy"},        ReplyWord{ShellReply::Kind::WrongPort, "port"},
    ReplyWord{ShellReply::Kind::Stopped, "stopped"}, ReplyWord{ShellReply::Kind::Failed, "error"},
};

// An empty value fails too, so a bare "c:" is refused. The check has to come before
// QByteArray::fromHex(), which skips characters that are not hex digits instead of reporting them.
bool isHex(QByteArrayView text)
{
    return !text.isEmpty() && text.size() % 2 == 0 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// The limit counts the encoded bytes, before FileName::decode() makes a string of them.
bool isAbsolutePath(const QByteArray &value)
{
    return value.size() <= kMaxPathBytes && !value.contains('\0') && value.startsWith('/');
}

// A shell's port is a device here by its full path or a line beyond this machine; the instance
// compares it with its own.
bool isPort(const QByteArray &value)
{
    if (value.size() > kMaxPathBytes || value.contains('\0'))
        return false;
    return LineAddress::isRemote(FileName::decode(value)) || value.startsWith('/');
}
} // namespace

// Hex keeps spaces and line ends inside a value from being read as separators: a command of the
// bytes "A B" becomes " c:412042". No limit is checked here; parse() refuses a request that is too
// long or has too many items.
QByteArray encode(const SendRequest &request)
{
    QByteArray line = kVerb.toByteArray();
    const auto field = [&line](QByteArrayView name, const QByteArray &value) {
        line += ' ' + name.toByteArray() + value.toHex();
    };
    for (const SendItem &item : request.items) {
        if (item.kind == SendItem::Kind::Command)
            field(kCommandField, item.bytes);
        else
            field(kScriptField, FileName::encode(item.path));
    }
    // An empty port or log has to be left out altogether, as parse() refuses a field without
    // digits.
    if (!request.port.isEmpty())
        field(kPortField, FileName::encode(request.port));
    if (!request.log.isEmpty())
        field(kLogField, FileName::encode(request.log));
    line += '\n';
    return line;
}

std::optional<SendRequest> parse(QByteArrayView line, QString *reason)
{
    const auto refuse = [reason](const QString &why) -> std::optional<SendRequest> {
        if (reason)
            *reason = why;
        return std::nullopt;
    };
    if (line.size() > kMaxRequest)
        return refuse(QStringLiteral("the request is longer than %1 bytes").arg(kMaxRequest));
    // Two spaces in a row, or one at the end, give an empty word, which the name check below
    // refuses.
    const QList<QByteArray> words = line.toByteArray().split(' ');
    if (words.isEmpty() || words.first() != kVerb)
        return refuse(QStringLiteral("unknown request"));
    SendRequest request;
    // Word 0 is the verb, and i counts port and log fields as well: in "send p:2f61 c:4" the bad
    // command is reported as item 2.
    for (qsizetype i = 1; i < words.size(); ++i) {
        const QByteArray &word = words.at(i);
        // The minimum keeps first() and sliced() within a word shorter than two bytes.
        const QByteArrayView name = QByteArrayView(word).first(std::min<qsizetype>(2, word.size()));
        const QByteArrayView hex = QByteArrayView(word).sliced(name.size());
        if (name != kCommandField && name != kScriptField && name != kPortField && name != kLogField)
            return refuse(QStringLiteral("item %1 is neither a command nor a script").arg(i));
        if (!isHex(hex))
            return refuse(QStringLiteral("item %1 is not in hexadecimal").arg(i));
        const QByteArray value = QByteArray::fromHex(hex.toByteArray());
        if (name == kPortField) {
            if (!isPort(value))
                return refuse(QStringLiteral("item %1 is neither an absolute path nor an %2 port")
                                  .arg(i)
                                  .arg(LineAddress::remoteSchemes()));
            // A repeated port field replaces the earlier one, and so does a repeated log field.
            request.port = FileName::decode(value);
            continue;
        }
        if (name == kLogField) {
            if (!isAbsolutePath(value))
                return refuse(QStringLiteral("item %1 is not an absolute path").arg(i));
            request.log = FileName::decode(value);
            continue;
        }
        // Tested before the append, so kMaxItems items pass and the next is refused. Port and log
        // fields have left the loop body by now and do not count.
        if (request.items.size() == kMaxItems)
            return refuse(QStringLiteral("more than %1 items").arg(kMaxItems));
        SendItem item;
        if (name == kCommandField) {
            // The size is that of the decoded bytes, half the number of hex digits.
            if (value.size() > CommandBuffer::Capacity)
                return refuse(
                    QStringLiteral("command %1 is longer than %2 bytes").arg(i).arg(CommandBuffer::Capacity));
            item.bytes = value;
        } else {
            if (!isAbsolutePath(value))
                return refuse(QStringLiteral("script %1 is not an absolute path").arg(i));
            item.kind = SendItem::Kind::Script;
            item.path = FileName::decode(value);
        }
        request.items.append(item);
    }
    // Reached with no items by a bare "send", or by one that names only a port or a log.
    if (request.items.isEmpty())
        return refuse(QStringLiteral("nothing to send"));
    return request;
}

QByteArray encodeReply(const ShellReply &reply)
{
    QByteArray line;
    for (const ReplyWord &entry : kReplyWords) {
        if (entry.kind == reply.kind)
            line = entry.word.toByteArray();
    }
    if (!reply.text.isEmpty()) {
        QByteArray text = reply.text.toUtf8();
        // A line end within the text would end the reply early and leave the rest to be read as
        // another line.
        text.replace('\n', ' ');
        line += ' ' + text;
    }
    return line + '\n';
}

// Only the first space separates, so the text keeps its own: "error no port" gives Failed with "no
// port". The word must match whole, so a line still carrying its "\n" after "ok" is no reply.
std::optional<ShellReply> parseReply(QByteArrayView line)
{
    const qsizetype space = line.indexOf(' ');
    const QByteArrayView word = space < 0 ? line : line.first(space);
    for (const ReplyWord &entry : kReplyWords) {
        if (entry.word == word)
            return ShellReply{entry.kind, space < 0 ? QString() : QString::fromUtf8(line.sliced(space + 1))};
    }
    return std::nullopt;
}

} // namespace ShellRequest
