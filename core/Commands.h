// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "CommandBuffer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDebug>
#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

// How each kind of control turns what the window holds into the bytes the unit reads. Nothing
// here touches a widget or throws: a builder returns the command, or says what was wrong.
namespace Commands {

// The bytes of a text for the unit: one byte per character. The unit knows only single-byte
// characters, so a character beyond Latin-1 goes out as one '?'.
QByteArray unitText(QStringView text);

// A number as the checked fields take it: leading spaces, an optional sign, then decimal digits
// or "$" and hexadecimal digits, and nothing after. A value too big for 64 bits stays at the
// 64-bit limit, which lies outside every field's bounds, so it is never taken for a small one.
std::optional<qint64> readNumber(QStringView text);

// The number when the text is one and lies within min..max, both included.
std::optional<int> readNumberWithin(QStringView text, int min, int max);

// A spin edit's value as the unit gets it: text that is no number reads as the minimum, and a
// number past either end is held at that end.
int spinValue(QStringView text, int min, int max);

// stem + "1" when checked, stem + "0" when not.
::CommandBuffer toggle(QByteArrayView stem, bool checked);

// The first code for item 0, the second for item 1; nothing for any other index, which is how a
// radio group says that no item has been chosen yet.
std::optional<::CommandBuffer> choice(QByteArrayView first, QByteArrayView second, int itemIndex);

// prefix + text + CR, cut to the buffer's 30 bytes, so a long line loses its CR first.
::CommandBuffer textLine(QByteArrayView prefix, QStringView text);

// The free command line: exactly what was typed, then CR.
::CommandBuffer commandLine(QStringView text);

// The clock setting is stored whatever its length, but only a stored command of exactly 15 bytes
// ("O1", twelve digits YYMMDDhhmmss, CR) is fit to send.
struct DateTimeCommand
{
    ::CommandBuffer command;
    bool lengthMatches = false;
};
DateTimeCommand dateTime(QStringView text);
inline constexpr qsizetype DateTimeLength = 15;
// The warning for any other length, as the box shows it.
QString dateTimeLengthMessage();

// prefix + the digit of a colour number 0..7; a number outside is held at the nearer end.
::CommandBuffer colour(QByteArrayView prefix, int value);

enum class Field { X, Y };
QString outOfRangeMessage(Field field);

struct FieldCheck
{
    Field field = Field::X;
    std::optional<int> value; // set when the field's text is a number within its bounds

    friend bool operator==(const FieldCheck &, const FieldCheck &) = default;
};

// A command whose number fields are checked before anything is sent. Every field is checked,
// X first; the command exists only when every field passed.
struct CheckedCommand
{
    QList<FieldCheck> fields;
    std::optional<::CommandBuffer> command;

    QList<Field> failedFields() const;
};

// prefix + X digit + Y digit, both 0..3.
CheckedCommand zoom(QByteArrayView prefix, QStringView x, QStringView y);
// "P" + the byte X (0..10) + the byte Y (0..27); 13 and 0 are data here, not line ends.
CheckedCommand binaryPosition(QStringView x, QStringView y);
// "r" + X (10..50) + "," + Y (17..30), in decimal.
CheckedCommand picturePosition(QStringView x, QStringView y);
// "Q" + the code 0..127 in decimal; its one field is reported as X.
CheckedCommand characterCode(QStringView code);

// "p" + X + "," + Y as typed: the unit is trusted to judge these itself.
::CommandBuffer asciiPosition(QStringView x, QStringView y);
// "T" + the character, or "T" alone when there is none.
::CommandBuffer asciiCharacter(QStringView text);

QDebug operator<<(QDebug debug, Field field);
QDebug operator<<(QDebug debug, const FieldCheck &check);

} // namespace Commands
