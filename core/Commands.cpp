// SPDX-License-Identifier: GPL-3.0-or-later
#include "Commands.h"

#include <algorithm>
#include <limits>

namespace Commands {

namespace {

// Builds the unit's command bytes from field texts. Checked fields go through readNumberWithin
// into a list of FieldCheck values, and a builder sets its command only once allPassed agrees;
// free text goes through unitText straight into a CommandBuffer, which does the cutting. The
// functions work on their arguments alone and share no state, so they can be called in any order.
constexpr char CR = '\r';

// Accepts both cases and gives -1 for anything else. The result can reach 15 whatever the base, so
// the caller must still compare it with its own.
int hexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

CheckedCommand checked(QList<FieldCheck> fields)
{
    CheckedCommand result;
    result.fields = std::move(fields);
    return result;
}

// A list with no fields would pass as well; the builders may index fields afterwards because they
// filled the list themselves.
bool allPassed(const CheckedCommand &result)
{
    return std::all_of(result.fields.cbegin(), result.fields.cend(),
                       [](const FieldCheck &check) { return check.value.has_value(); });
}

} // namespace

QByteArray unitText(QStringView text)
{
    QByteArray bytes;
    bytes.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // A character outside the basic plane is one character, though it takes two units.
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        // For a surrogate pair c is still the high half, which is above 0xFF, so the whole pair
        // becomes one '?'.
        bytes.append(c.unicode() <= 0xFF ? char(c.unicode()) : '?');
    }
    return bytes;
}

std::optional<qint64> readNumber(QStringView text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i] == u' ')
        ++i;

    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }

    int base = 10;
    // The sign stands before the "$": "-$1F" gives -31, while "$-1F" fails at the '-'.
    if (i < n && text[i] == u'$') {
        base = 16;
        ++i;
    }

    // Saturates instead of wrapping: a long row of digits must never come out small.
    constexpr quint64 limit = quint64(std::numeric_limits<qint64>::max());
    quint64 magnitude = 0;
    const qsizetype firstDigit = i;
    for (; i < n; ++i) {
        const int digit = hexDigit(text[i].unicode());
        // In base 10 the letters a to f come back as 10 to 15 and are refused here; a trailing
        // space gives -1 and is refused too.
        if (digit < 0 || digit >= base)
            return std::nullopt;
        // The test comes before the multiplication, so nothing can overflow. In base 10 a
        // magnitude of 922337203685477580 still takes a 7, which gives the limit itself, but an 8
        // saturates. Once at the limit, further digits leave it there.
        if (magnitude > (limit - quint64(digit)) / quint64(base))
            magnitude = limit;
        else
            magnitude = magnitude * quint64(base) + quint64(digit);
    }
    // Refuses an empty text, a bare sign and a bare "$".
    if (i == firstDigit)
        return std::nullopt;

    const auto value = qint64(magnitude);
    // The magnitude never exceeds the largest qint64, so negating it cannot overflow.
    return negative ? -value : value;
}

std::optional<int> readNumberWithin(QStringView text, int min, int max)
{
    const std::optional<qint64> number = readNumber(text);
    // The bounds are compared in 64 bits, before the cast to int could cut the value.
    if (!number || *number < min || *number > max)
        return std::nullopt;
    return int(*number);
}

// min must not be above max, as std::clamp requires.
int spinValue(QStringView text, int min, int max)
{
    bool ok = false;
    const qlonglong value = text.trimmed().toLongLong(&ok);
    if (!ok)
        return min;
    return int(std::clamp<qlonglong>(value, min, max));
}

CommandBuffer toggle(QByteArrayView stem, bool checked)
{
    CommandBuffer command(stem);
    command += checked ? "1" : "0";
    return command;
}

std::optional<CommandBuffer> choice(QByteArrayView first, QByteArrayView second, int itemIndex)
{
    switch (itemIndex) {
    case 0:
        return CommandBuffer(first);
    case 1:
        return CommandBuffer(second);
    default:
        return std::nullopt;
    }
}

CommandBuffer textLine(QByteArrayView prefix, QStringView text)
{
    CommandBuffer command(prefix);
    command += unitText(text);
    // The length is given because CR is a single char with no NUL behind it.
    command += QByteArrayView(&CR, 1);
    return command;
}

CommandBuffer commandLine(QStringView text)
{
    return textLine({}, text);
}

DateTimeCommand dateTime(QStringView text)
{
    DateTimeCommand result;
    result.command = textLine("O1", text);
    // Two bytes of prefix, twelve characters and the CR make 15. The size is taken after the cut,
    // so an overlong text counts as 30 and does not match.
    result.lengthMatches = result.command.size() == DateTimeLength;
    return result;
}

QString dateTimeLengthMessage()
{
    return QStringLiteral("ERROR: Date&Time LENGTH not match!");
}

CommandBuffer colour(QByteArrayView prefix, int value)
{
    CommandBuffer command(prefix);
    // Clamping first keeps this to one digit: 12 gives '7' and -3 gives '0'.
    const char digit = char('0' + std::clamp(value, 0, 7));
    command += QByteArrayView(&digit, 1);
    return command;
}

QString outOfRangeMessage(Field field)
{
    return field == Field::X ? QStringLiteral("X - out of range !") : QStringLiteral("Y - out of range !");
}

// Keeps the order of fields, so X is named before Y; the result is empty when every field passed.
QList<Field> CheckedCommand::failedFields() const
{
    QList<Field> failed;
    for (const FieldCheck &check : fields) {
        if (!check.value)
            failed.append(check.field);
    }
    return failed;
}

CheckedCommand zoom(QByteArrayView prefix, QStringView x, QStringView y)
{
    // Both fields are read before either is judged, so a bad X does not hide a bad Y.
    CheckedCommand result = checked({{Field::X, readNumberWithin(x, 0, 3)}, {Field::Y, readNumberWithin(y, 0, 3)}});
    if (allPassed(result)) {
        CommandBuffer command(prefix);
        // Adding to '0' works only for one-digit values, which the upper bound of 3 guarantees.
        const char digits[] = {char('0' + *result.fields[0].value), char('0' + *result.fields[1].value)};
        command += QByteArrayView(digits, 2);
        result.command = command;
    }
    return result;
}

CheckedCommand binaryPosition(QStringView x, QStringView y)
{
    CheckedCommand result = checked({{Field::X, readNumberWithin(x, 0, 10)}, {Field::Y, readNumberWithin(y, 0, 27)}});
    if (allPassed(result)) {
        // The values go out as raw bytes, not digits: X 10 and Y 13 give 'P', 0x0A, 0x0D. The
        // explicit length of 3 keeps a zero byte from ending the command.
        const char bytes[] = {'P', char(*result.fields[0].value), char(*result.fields[1].value)};
        result.command = CommandBuffer(QByteArrayView(bytes, 3));
    }
    return result;
}

CheckedCommand picturePosition(QStringView x, QStringView y)
{
    CheckedCommand result = checked({{Field::X, readNumberWithin(x, 10, 50)}, {Field::Y, readNumberWithin(y, 17, 30)}});
    if (allPassed(result)) {
        CommandBuffer command("r");
        // The number is written anew from its value, not copied from the field: X "$14" goes out
        // as 20.
        command += QByteArray::number(*result.fields[0].value);
        command += ",";
        command += QByteArray::number(*result.fields[1].value);
        result.command = command;
    }
    return result;
}

CheckedCommand characterCode(QStringView code)
{
    CheckedCommand result = checked({{Field::X, readNumberWithin(code, 0, 127)}});
    if (allPassed(result)) {
        CommandBuffer command("Q");
        command += QByteArray::number(*result.fields[0].value);
        result.command = command;
    }
    return result;
}

CommandBuffer asciiPosition(QStringView x, QStringView y)
{
    CommandBuffer command("p");
    command += unitText(x);
    command += ",";
    command += unitText(y);
    return command;
}

CommandBuffer asciiCharacter(QStringView text)
{
    CommandBuffer command("T");
    command += unitText(text);
    return command;
}

QDebug operator<<(QDebug debug, Field field)
{
    QDebugStateSaver saver(debug);
    return debug.nospace() << (field == Field::X ? "X" : "Y");
}

QDebug operator<<(QDebug debug, const FieldCheck &check)
{
    QDebugStateSaver saver(debug);
    debug.nospace() << "FieldCheck(" << check.field << ", ";
    if (check.value)
        debug << *check.value;
    else
        debug << "failed";
    return debug << ')';
}

} // namespace Commands
