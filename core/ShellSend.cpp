// SPDX-License-Identifier: GPL-3.0-or-later
#include "ShellSend.h"

#include "Commands.h"
#include "CommandBuffer.h"
#include "ScriptReader.h"
#include "ScriptStream.h"
#include "Sender.h"
#include "ShellRequest.h"
#include "TrafficLog.h"

#include <QScopeGuard>

#include <exception>
#include <utility>
#include <vector>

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

QString encodeCommand(QByteArrayView bytes)
{
    QString text;
    for (const char byte : bytes) {
        switch (byte) {
        case '\r':
            text += QLatin1String("\\r");
            break;
        case '\n':
            text += QLatin1String("\\n");
            break;
        case '\t':
            text += QLatin1String("\\t");
            break;
        case '\\':
            text += QLatin1String("\\\\");
            break;
        default:
            if (byte >= ' ' && byte <= '~')
                text += QLatin1Char(byte);
            else
                text += QStringLiteral("\\x%1").arg(uchar(byte), 2, 16, QLatin1Char('0'));
        }
    }
    return text;
}

namespace {
QString describe(const SendItem &item)
{
    if (item.kind == SendItem::Kind::Script)
        return item.path;
    return QStringLiteral("the command %1").arg(encodeCommand(item.bytes));
}

// What did not go out, from item `first` on; `sentOfFirst` bytes of it went out already.
QString rest(const QList<SendItem> &items, qsizetype first, qint64 sentOfFirst)
{
    QStringList parts;
    for (qsizetype i = first; i < items.size(); ++i) {
        if (i == first && sentOfFirst > 0)
            parts.append(QStringLiteral("%1 from byte %2 on").arg(describe(items.at(i))).arg(sentOfFirst + 1));
        else
            parts.append(describe(items.at(i)));
    }
    return parts.join(QStringLiteral(", "));
}

Outcome sendAll(Sender &sender, const QList<SendItem> &items, const bool &receiveBusy, const Hooks &hooks)
{
    const auto stopRequested = [&hooks] { return hooks.stopRequested && hooks.stopRequested(); };
    const auto send = [&](const QByteArray &bytes) {
        const bool onLine = sender.send(CommandBuffer(bytes), receiveBusy);
        if (hooks.sent)
            hooks.sent(bytes, onLine);
        return onLine;
    };
    for (qsizetype i = 0; i < items.size(); ++i) {
        const SendItem &item = items.at(i);
        if (stopRequested())
            return {Outcome::End::Stopped, {}, rest(items, i, 0)};
        if (item.kind == SendItem::Kind::Command) {
            if (!send(item.bytes))
                return {Outcome::End::LineGone, {}, rest(items, i, 0)};
            continue;
        }
        Script::Reader script;
        if (script.open(item.path) != Script::Error::None)
            return {Outcome::End::Failed, QStringLiteral("%1: %2").arg(item.path, script.message()), rest(items, i, 0)};
        ScriptStream::Hooks streamHooks;
        bool begun = false;
        streamHooks.stopRequested = [&] {
            if (begun && hooks.betweenScriptBytes)
                hooks.betweenScriptBytes();
            return stopRequested();
        };
        std::vector<std::pair<TrafficLog *, quint64>> uploads;
        for (TrafficLog *log : hooks.logs)
            uploads.emplace_back(log, log->beginUpload(item.path));
        qint64 gone = 0;
        // A send that throws still ends the records, with what went out before.
        auto unlogged = qScopeGuard([&] {
            for (const auto &[log, upload] : uploads)
                log->endUpload(upload, {ScriptStream::Result::End::Failed, gone}, QStringLiteral("the send failed"));
        });
        streamHooks.progress = [&begun, &gone](qint64 sent) {
            begun = true;
            gone = sent;
        };
        const ScriptStream::Result result = ScriptStream::run(
            script,
            [&](char byte) {
                for (const auto &[log, upload] : uploads)
                    log->uploading(upload, byte);
                return send(QByteArray(1, byte));
            },
            streamHooks);
        unlogged.dismiss();
        for (const auto &[log, upload] : uploads)
            log->endUpload(upload, result, script.message());
        switch (result.end) {
        case ScriptStream::Result::End::Complete:
        case ScriptStream::Result::End::ControlZ:
            break;
        case ScriptStream::Result::End::LineGone:
            return {Outcome::End::LineGone, {}, rest(items, i, result.sent)};
        case ScriptStream::Result::End::Stopped:
            return {Outcome::End::Stopped, {}, rest(items, i, result.sent)};
        case ScriptStream::Result::End::Failed:
            return {Outcome::End::Failed, QStringLiteral("%1: %2").arg(item.path, script.message()),
                    rest(items, i, result.sent)};
        }
    }
    return {};
}
} // namespace

Outcome run(Sender &sender, const QList<SendItem> &items, const bool &receiveBusy, const Hooks &hooks)
{
    try {
        return sendAll(sender, items, receiveBusy, hooks);
    } catch (const std::exception &error) {
        return {Outcome::End::Failed, QString::fromLocal8Bit(error.what()), {}};
    }
}

} // namespace ShellSend
