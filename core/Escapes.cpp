// SPDX-License-Identifier: GPL-3.0-or-later
#include "Escapes.h"

#include "Commands.h"

namespace Escapes {

namespace {
// Translates between raw bytes and escaped text. encode writes everything outside printable ASCII,
// and the backslash itself, as an escape, so decode gives back the same bytes. decode sends
// unescaped runs through Commands::unitText and adds the byte of each escape directly.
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

QString encode(QByteArrayView bytes)
{
    QString text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        // Where char is signed, 0xE9 would be a negative number; as unsigned it is 233 and is
        // written as \xe9.
        const auto byte = static_cast<unsigned char>(c);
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
            if (byte < 0x20 || byte >= 0x7F)
                text += QStringLiteral("\\x%1").arg(byte, 2, 16, QLatin1Char('0'));
            else
                text += QLatin1Char(c);
        }
    }
    return text;
}

std::optional<QByteArray> decode(QStringView text, QString *error)
{
    QByteArray bytes;
    QString plain;
    // Plain characters are converted as a run, because unitText must see both halves of a
    // surrogate pair together to make one '?' of them.
    const auto flushPlain = [&] {
        bytes += Commands::unitText(plain);
        plain.clear();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != u'\\') {
            plain += text[i];
            continue;
        }
        // The run before the backslash goes out first, or its bytes would land behind the
        // escape's.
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
            // i stands on the 'x' here. For \x41 high is 4 and low is 1, which gives 4 * 16 + 1 =
            // 65.
            const auto high = i + 1 < text.size() ? hexDigit(text[i + 1]) : std::nullopt;
            const auto low = i + 2 < text.size() ? hexDigit(text[i + 2]) : std::nullopt;
            if (!high || !low) {
                *error = QStringLiteral("\\x needs two hexadecimal digits");
                return std::nullopt;
            }
            bytes += char(*high * 16 + *low);
            // Moves to the second digit; the loop's own step then leaves the escape.
            i += 2;
            break;
        }
        default:
            *error = QStringLiteral("unknown escape \\%1 (known: \\r \\n \\t \\\\ \\xHH)").arg(text[i]);
            return std::nullopt;
        }
    }
    // Adds the text after the last escape, or the whole text when there was none.
    flushPlain();
    return bytes;
}

} // namespace Escapes
