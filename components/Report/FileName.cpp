// SPDX-License-Identifier: GPL-3.0-or-later
#include "FileName.h"

namespace {
// An undecodable byte is added to this base, so 0xE9 becomes U+DCE9. That is a lone low surrogate,
// which valid UTF-8 never yields, so it cannot be mistaken for text.
constexpr char16_t kEscapeBase = 0xDC00;

// The length of the valid UTF-8 sequence at data[at], or 0 where there is none.
qsizetype sequenceAt(QByteArrayView data, qsizetype at)
{
    const auto byte = [&](qsizetype i) { return static_cast<unsigned char>(data[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    qsizetype length = 0;
    char32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        least = 0x10000;
    } else {
        return 0;
    }
    if (at + length > data.size())
        return 0;
    // Strips the length marker from the lead byte: for length 3 the mask is 0x0F. E2 82 AC starts
    // as 0x2, grows to 0x82 and ends as 0x20AC.
    char32_t code = lead & (0x7F >> length);
    for (qsizetype i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // Overlong forms, surrogates and what lies beyond Unicode are no text.
    if (code < least || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
        return 0;
    return length;
}
} // namespace

namespace FileName {

QString decode(QByteArrayView bytes)
{
    QString name;
    name.reserve(bytes.size());
    for (qsizetype at = 0; at < bytes.size();) {
        const qsizetype length = sequenceAt(bytes, at);
        if (length == 0) {
            name += QChar(char16_t(kEscapeBase + static_cast<unsigned char>(bytes[at])));
            // Only the one byte is skipped, so valid text right behind it still reads: E2 41 gives
            // U+DCE2 and then "A".
            ++at;
            continue;
        }
        name += QString::fromUtf8(bytes.sliced(at, length));
        at += length;
    }
    return name;
}

QByteArray encode(const QString &name)
{
    QByteArray bytes;
    bytes.reserve(name.size());
    qsizetype plainFrom = 0;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t unit = name[i].unicode();
        // A low surrogate behind a high one is half of a real character and no escape: U+1F4C4 is
        // D83D DCC4, whose second half lies in the escape range.
        const bool escaped = unit >= kEscapeBase + 0x80 && unit <= kEscapeBase + 0xFF
                             && !(i > 0 && name[i - 1].isHighSurrogate());
        if (!escaped)
            continue;
        // Text between escapes is converted as a whole run, which keeps surrogate pairs together;
        // converting unit by unit would break them.
        bytes += QStringView(name).sliced(plainFrom, i - plainFrom).toUtf8();
        bytes += char(unit - kEscapeBase);
        plainFrom = i + 1;
    }
    bytes += QStringView(name).sliced(plainFrom).toUtf8();
    return bytes;
}

} // namespace FileName
