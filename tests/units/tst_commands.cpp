// SPDX-License-Identifier: GPL-3.0-or-later
#include "Commands.h"

#include <QTest>

#include <limits>

using namespace Commands;

namespace {

// Checks how typed text becomes command bytes: reading numbers and their bounds, turning text into
// single bytes, building each kind of command, and refusing input that is out of range. Most tests
// come as a table and a body that QTest runs once for each row, so a new case usually needs only a
// new row. Where a command may be withheld, a null QByteArray in the expected column stands for
// "no command", which is not the same as an empty one. Huge is the value at which numbers too
// large for 64 bits are expected to stop.
constexpr qint64 Huge = std::numeric_limits<qint64>::max();

// What a checked command decided, in one line: "X=3 Y=failed".
QString describeFields(const CheckedCommand &result)
{
    QStringList parts;
    for (const FieldCheck &check : result.fields) {
        const QString name = check.field == Field::X ? QStringLiteral("X") : QStringLiteral("Y");
        // The test is for a value being present, not for it being nonzero, so a field that read 0
        // shows as "Y=0" and not as "Y=failed".
        parts << name + u'=' + (check.value ? QString::number(*check.value) : QStringLiteral("failed"));
    }
    return parts.join(u' ');
}

} // namespace

// QTest finds the tests through the private slots and pairs each body with the slot of the same
// name ending in _data, so the two names must change together.
class TestCommands : public QObject
{
    Q_OBJECT

private slots:
    void readsNumbers_data();
    void readsNumbers();
    void rejectsWhatIsNoNumber_data();
    void rejectsWhatIsNoNumber();
    void checksBoundsOnTheWholeNumber_data();
    void checksBoundsOnTheWholeNumber();

    void buildsToggleCodesFromTheStateAfterTheClick_data();
    void buildsToggleCodesFromTheStateAfterTheClick();
    void sendsNothingWhenNoItemChosen_data();
    void sendsNothingWhenNoItemChosen();
    void cutsTextLinesToThirtyBytes_data();
    void cutsTextLinesToThirtyBytes();
    void turnsTextIntoSingleBytes_data();
    void turnsTextIntoSingleBytes();
    void sendsDateAndTimeOnlyAtFifteenBytes_data();
    void sendsDateAndTimeOnlyAtFifteenBytes();
    void buildsColourDigits_data();
    void buildsColourDigits();
    void readsSpinTextLikeTheSpinEdit_data();
    void readsSpinTextLikeTheSpinEdit();
    void checksEveryFieldXFirst_data();
    void checksEveryFieldXFirst();
    void passesUncheckedTextsAsTyped_data();
    void passesUncheckedTextsAsTyped();
    void namesTheFailedFieldInItsMessage();
};

// Leading spaces, one sign, then an optional dollar for hexadecimal, in that order, are what a
// number may start with.
void TestCommands::readsNumbers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("expected");

    QTest::newRow("plain") << "7" << qint64(7);
    QTest::newRow("after spaces") << "   7" << qint64(7);
    QTest::newRow("plus sign") << "+7" << qint64(7);
    QTest::newRow("leading zero") << "07" << qint64(7);
    QTest::newRow("minus") << "-12" << qint64(-12);
    QTest::newRow("minus zero") << "-0" << qint64(0);
    QTest::newRow("spaces then sign") << "  -3" << qint64(-3);
    QTest::newRow("hex upper") << "$1E" << qint64(30);
    QTest::newRow("hex lower") << "$1e" << qint64(30);
    QTest::newRow("hex with sign") << "-$ff" << qint64(-255);
    QTest::newRow("hex after spaces and plus") << " +$0A" << qint64(10);
    QTest::newRow("largest 64-bit") << "9223372036854775807" << Huge;
    // This is 2^63, one more than Huge. Plain 64-bit arithmetic would turn it into a negative
    // number; the reader has to stop at the limit instead.
    QTest::newRow("one past 64 bits stays at the limit") << "9223372036854775808" << Huge;
    QTest::newRow("40 digits stay at the limit") << QString(40, u'9') << Huge;
    // A 1, 38 zeros and 07: once the limit is reached, later digits must not bring the value down
    // again. The low 32 bits of this number are just 7, so a reader that let it wrap could take it
    // for a small one.
    QTest::newRow("40 digits ending in a small number") << QString(38, u'0').prepend(u'1') + "07" << Huge;
    // The negative limit is -Huge, one above the lowest qint64, so both directions stop at the
    // same magnitude.
    QTest::newRow("negative 40 digits") << QString(40, u'9').prepend(u'-') << -Huge;
    QTest::newRow("long hex") << "$" + QString(30, u'F') << Huge;
    // The limit is on the value and not on the length of the text: forty zeros and a 3 are still
    // 3.
    QTest::newRow("many leading zeros are still small") << QString(40, u'0') + "3" << qint64(3);
}

void TestCommands::readsNumbers()
{
    QFETCH(QString, text);
    QFETCH(qint64, expected);

    const std::optional<qint64> number = readNumber(text);
    // QVERIFY leaves the test when the result is empty, so the next line does not dereference
    // nothing.
    QVERIFY(number.has_value());
    QCOMPARE(*number, expected);
}

void TestCommands::rejectsWhatIsNoNumber_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("empty") << "";
    QTest::newRow("spaces only") << "   ";
    QTest::newRow("plus alone") << "+";
    QTest::newRow("minus alone") << "-";
    QTest::newRow("dollar alone") << "$";
    QTest::newRow("sign and dollar") << "-$";
    // Spaces are skipped in front only; one after the last digit makes the whole text invalid,
    // where "   7" is read as 7.
    QTest::newRow("trailing space") << "7 ";
    QTest::newRow("space inside") << "1 2";
    QTest::newRow("space after sign") << "+ 7";
    QTest::newRow("space after dollar") << "$ 1E";
    QTest::newRow("two signs") << "--7";
    QTest::newRow("letter after digits") << "7a";
    QTest::newRow("hex letter without dollar") << "1E";
    QTest::newRow("not a hex digit") << "$1G";
    QTest::newRow("C-style hex") << "0x1E";
    QTest::newRow("decimal point") << "1.5";
    QTest::newRow("tab is not a space") << "\t7";
    // Unicode counts this character and the fullwidth one below as decimal digits. A check such as
    // QChar::isDigit would let them through, but only ASCII digits may count here.
    QTest::newRow("Arabic-Indic digit") << QString(QChar(0x0663));
    QTest::newRow("fullwidth digit") << QString(QChar(0xFF17));
}

void TestCommands::rejectsWhatIsNoNumber()
{
    QFETCH(QString, text);
    const std::optional<qint64> number = readNumber(text);
    // The message can be built even when the check passes and there is no number, so value_or
    // supplies one for it.
    QVERIFY2(!number, qPrintable(QStringLiteral("read as %1").arg(number.value_or(0))));
}

void TestCommands::checksBoundsOnTheWholeNumber_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("min");
    QTest::addColumn<int>("max");
    QTest::addColumn<bool>("within");

    QTest::newRow("lower end included") << "10" << 10 << 50 << true;
    QTest::newRow("upper end included") << "50" << 10 << 50 << true;
    QTest::newRow("below") << "9" << 10 << 50 << false;
    QTest::newRow("above") << "51" << 10 << 50 << false;
    QTest::newRow("negative") << "-1" << 0 << 3 << false;
    // 4294967326 is 2^32 + 30. Cut to 32 bits before the comparison it would read as 30 and pass
    // as within 10 to 50, so the bounds must be applied to the full number.
    QTest::newRow("wraps to 30 in 32 bits, still out") << "4294967326" << 10 << 50 << false;
    // The same trap one size up: this is 2^64 + 30. It has to stop at the 64-bit limit, which is
    // far above 50.
    QTest::newRow("wraps to 30 in 64 bits, still out") << "18446744073709551646" << 10 << 50 << false;
    QTest::newRow("huge negative") << "-" + QString(40, u'9') << 0 << 3 << false;
}

void TestCommands::checksBoundsOnTheWholeNumber()
{
    QFETCH(QString, text);
    QFETCH(int, min);
    QFETCH(int, max);
    QFETCH(bool, within);

    QCOMPARE(readNumberWithin(text, min, max).has_value(), within);
}

// The stem gets a final 1 for checked and 0 for unchecked, so "K7" checked gives "K71". The flag
// is the state the box has after the click, not the one before it.
void TestCommands::buildsToggleCodesFromTheStateAfterTheClick_data()
{
    QTest::addColumn<QByteArray>("stem");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("BEEP unchecked") << QByteArray("!1") << false << QByteArray("!10");
    QTest::newRow("BEEP checked") << QByteArray("!1") << true << QByteArray("!11");
    QTest::newRow("Time P1 checked") << QByteArray("K7") << true << QByteArray("K71");
    QTest::newRow("Backgr unchecked") << QByteArray("G") << false << QByteArray("G0");
}

void TestCommands::buildsToggleCodesFromTheStateAfterTheClick()
{
    QFETCH(QByteArray, stem);
    QFETCH(bool, checked);
    QFETCH(QByteArray, expected);

    QCOMPARE(toggle(stem, checked).bytes(), expected);
}

void TestCommands::sendsNothingWhenNoItemChosen_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QByteArray>("expected"); // null: nothing to send

    // -1 is the index Qt's item widgets report when nothing is selected. It must give no command
    // rather than fall back to the first item.
    QTest::newRow("no item chosen yet") << -1 << QByteArray();
    QTest::newRow("PAL, item 0") << 0 << QByteArray("J11");
    QTest::newRow("NTSC, item 1") << 1 << QByteArray("J10");
    QTest::newRow("no third item") << 2 << QByteArray();
}

void TestCommands::sendsNothingWhenNoItemChosen()
{
    QFETCH(int, index);
    QFETCH(QByteArray, expected);

    const std::optional<CommandBuffer> command = choice("J11", "J10", index);
    // isNull and not isEmpty, because only a null array means that no command is expected.
    QCOMPARE(command.has_value(), !expected.isNull());
    if (command)
        QCOMPARE(command->bytes(), expected);
}

void TestCommands::cutsTextLinesToThirtyBytes_data()
{
    QTest::addColumn<QByteArray>("prefix");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("empty ID1: prefix and CR") << QByteArray("L1") << "" << QByteArray("L1\r");
    QTest::newRow("ID1 of 8") << QByteArray("L1") << "ABCDEFGH" << QByteArray("L1ABCDEFGH\r");
    QTest::newRow("text kept as typed") << QByteArray("L6") << "  a b  " << QByteArray("L6  a b  \r");
    QTest::newRow("title of 27 keeps CR") << QByteArray("L9") << QString(27, u't') << "L9" + QByteArray(27, 't') + "\r";
    // The prefix takes 2 bytes and the text 28, which fills the buffer; the CR would be byte 31
    // and is lost. With 27 characters, as in the row above, it is byte 30 and stays.
    QTest::newRow("title of 28: 30 bytes, no CR") << QByteArray("L0") << QString(28, u't') << "L0" + QByteArray(28, 't');
    // A one-byte prefix leaves room for one more character than "L0" does: 1 + 28 + 1 is exactly
    // 30.
    QTest::newRow("TEXT of 28 keeps CR") << QByteArray("U") << QString(28, u'u') << "U" + QByteArray(28, 'u') + "\r";
    QTest::newRow("free line empty: CR alone") << QByteArray() << "" << QByteArray("\r");
    QTest::newRow("free line of 29 keeps CR") << QByteArray() << QString(29, u'f') << QByteArray(29, 'f') + "\r";
    QTest::newRow("free line of 30: no CR") << QByteArray() << QString(30, u'f') << QByteArray(30, 'f');
    QTest::newRow("free line of 35: first 30") << QByteArray() << QString(30, u'f') + "GHIJK" << QByteArray(30, 'f');
}

void TestCommands::cutsTextLinesToThirtyBytes()
{
    QFETCH(QByteArray, prefix);
    QFETCH(QString, text);
    QFETCH(QByteArray, expected);

    QCOMPARE(textLine(prefix, text).bytes(), expected);
    // commandLine takes no prefix, so only the rows without one can be put to it. For those it
    // must give the same bytes as textLine with an empty prefix.
    if (prefix.isEmpty())
        QCOMPARE(commandLine(text).bytes(), expected);
}

void TestCommands::turnsTextIntoSingleBytes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("ASCII") << "Az09 ,.$" << QByteArray("Az09 ,.$");
    QTest::newRow("Latin-1 letters as their byte") << QString::fromUtf8("é°ÿ") << QByteArray("\xE9\xB0\xFF");
    QTest::newRow("outside Latin-1: one '?' each") << QString::fromUtf8("a€b") << QByteArray("a?b");
    // This character takes two UTF-16 units in a QString, so a conversion unit by unit would give
    // two question marks. One per character is expected, since the length of a command depends on
    // it.
    QTest::newRow("outside the basic plane: still one '?'") << QString::fromUtf8("x\U0001F600y") << QByteArray("x?y");
    // 0xD83D is the first half of a surrogate pair and z is not a second half. The half becomes
    // one '?' and the z after it must not be swallowed.
    QTest::newRow("broken surrogate: one '?'") << QString(QChar(0xD83D)) + "z" << QByteArray("?z");
    QTest::newRow("a typed control character") << QString(QChar(0x01)) << QByteArray("\x01");
}

void TestCommands::turnsTextIntoSingleBytes()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, expected);

    QCOMPARE(unitText(text), expected);
}

void TestCommands::sendsDateAndTimeOnlyAtFifteenBytes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<bool>("sendable");

    // "O1" is 2 bytes, the text 12 and the CR 1, together 15. Only the length decides, as the next
    // row shows: its text is no date and still counts as sendable.
    QTest::newRow("12 characters: 15 bytes") << "240131235959" << QByteArray("O1240131235959\r") << true;
    QTest::newRow("any 12 characters will do") << "not a date!?" << QByteArray("O1not a date!?\r") << true;
    QTest::newRow("11 characters") << "24013123595" << QByteArray("O124013123595\r") << false;
    QTest::newRow("13 characters") << "2401312359590" << QByteArray("O12401312359590\r") << false;
    QTest::newRow("empty") << "" << QByteArray("O1\r") << false;
    // Of 40 digits 28 fit behind "O1", and the CR is cut off with the rest. The result is 30 bytes
    // long and so does not match 15.
    QTest::newRow("long: cut, not sent") << QString(40, u'9') << "O1" + QByteArray(28, '9') << false;
    // The euro sign is three bytes in UTF-8 but a single '?' here, so these 12 characters still
    // come to 15 bytes.
    QTest::newRow("a wide character counts once") << QString::fromUtf8("2401312359€9") << QByteArray("O12401312359?9\r") << true;
}

void TestCommands::sendsDateAndTimeOnlyAtFifteenBytes()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, stored);
    QFETCH(bool, sendable);

    const DateTimeCommand result = dateTime(text);
    // The command is filled in even when the length is wrong, so a caller has to look at
    // lengthMatches before sending it.
    QCOMPARE(result.command.bytes(), stored);
    QCOMPARE(result.lengthMatches, sendable);
}

void TestCommands::buildsColourDigits_data()
{
    QTest::addColumn<QByteArray>("prefix");
    QTest::addColumn<int>("value");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("Char at 5") << QByteArray("C1") << 5 << QByteArray("C15");
    QTest::newRow("Back at 0, black") << QByteArray("C3") << 0 << QByteArray("C30");
    QTest::newRow("ViBck at 7, white") << QByteArray("C4") << 7 << QByteArray("C47");
    // Out of range values are moved to the nearer end, 9 to 7 and -4 to 0, which keeps the value a
    // single digit.
    QTest::newRow("above 7 held at 7") << QByteArray("C2") << 9 << QByteArray("C27");
    QTest::newRow("below 0 held at 0") << QByteArray("C2") << -4 << QByteArray("C20");
}

void TestCommands::buildsColourDigits()
{
    QFETCH(QByteArray, prefix);
    QFETCH(int, value);
    QFETCH(QByteArray, expected);

    QCOMPARE(colour(prefix, value).bytes(), expected);
}

void TestCommands::readsSpinTextLikeTheSpinEdit_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected");

    QTest::newRow("a value") << "5" << 5;
    // Empty text and text that is no number both give the minimum, so the result alone does not
    // tell them from a typed 0.
    QTest::newRow("empty reads as the minimum") << "" << 0;
    QTest::newRow("no number reads as the minimum") << "x" << 0;
    QTest::newRow("above the range held at 7") << "12" << 7;
    QTest::newRow("below the range held at 0") << "-3" << 0;
}

void TestCommands::readsSpinTextLikeTheSpinEdit()
{
    QFETCH(QString, text);
    QFETCH(int, expected);

    QCOMPARE(spinValue(text, 0, 7), expected);
}

// The command column also selects the function under test. The fields column lists what each check
// decided, X before Y, and one failed field is enough for no command to be built.
void TestCommands::checksEveryFieldXFirst_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("x");
    QTest::addColumn<QString>("y");
    QTest::addColumn<QString>("fields");
    QTest::addColumn<QByteArray>("expected"); // null: nothing to send

    QTest::newRow("zoom 3/0") << "Z0" << "3" << "0" << "X=3 Y=0" << QByteArray("Z030");
    QTest::newRow("zoom L1-9 0/3") << "Z1" << "0" << "3" << "X=0 Y=3" << QByteArray("Z103");
    QTest::newRow("zoom L10 1/2") << "Z2" << "1" << "2" << "X=1 Y=2" << QByteArray("Z212");
    // The digits are written from the number read and not from the typed text, so the minus sign
    // of "-0" does not get into the command.
    QTest::newRow("zoom -0 reads as 0") << "Z0" << "-0" << "0" << "X=0 Y=0" << QByteArray("Z000");
    // The zoom range ends at 3, so 4 is the first value to fail. Y is still checked and reported
    // after X has failed.
    QTest::newRow("zoom 4 in X fails X") << "Z0" << "4" << "0" << "X=failed Y=0" << QByteArray();
    QTest::newRow("zoom 4/7 fails both") << "Z0" << "4" << "7" << "X=failed Y=failed" << QByteArray();
    QTest::newRow("zoom empty Y fails Y") << "Z1" << "2" << "" << "X=2 Y=failed" << QByteArray();

    // The binary form sends each value as one raw byte: 10 becomes 0x0A and 13 becomes 0x0D. That
    // 0x0D is the CR byte, but here it is the Y position.
    QTest::newRow("binary 10/13: 13 is data") << "P" << "10" << "13" << "X=10 Y=13" << QByteArray("P\x0a\x0d");
    // The length is given because QByteArray would otherwise end the literal at its first zero,
    // leaving only "P".
    QTest::newRow("binary 0/0: two zero bytes") << "P" << "0" << "0" << "X=0 Y=0" << QByteArray("P\0\0", 3);
    QTest::newRow("binary ' 7' and '+7'") << "P" << " 7" << "+7" << "X=7 Y=7" << QByteArray("P\x07\x07");
    // $1B is 27, the highest Y this command takes; the row with 28 fails. For X the last good
    // value is 10.
    QTest::newRow("binary '07' and '$1B'") << "P" << "07" << "$1B" << "X=7 Y=27" << QByteArray("P\x07\x1b");
    QTest::newRow("binary '7 ' is no number") << "P" << "7 " << "7" << "X=failed Y=7" << QByteArray();
    QTest::newRow("binary X 11") << "P" << "11" << "27" << "X=failed Y=27" << QByteArray();
    QTest::newRow("binary Y 28") << "P" << "0" << "28" << "X=0 Y=failed" << QByteArray();

    // The command carries decimal text whatever was typed, so $1E goes out as 30. The rows here
    // put X between 10 and 50 and Y between 17 and 30, ends included.
    QTest::newRow("picture $1E is 30") << "r" << "$1E" << "17" << "X=30 Y=17" << QByteArray("r30,17");
    QTest::newRow("picture both ends") << "r" << "10" << "30" << "X=10 Y=30" << QByteArray("r10,30");
    QTest::newRow("picture 50 and +0020") << "r" << "50" << "+0020" << "X=50 Y=20" << QByteArray("r50,20");
    QTest::newRow("picture Y 16") << "r" << "20" << "16" << "X=20 Y=failed" << QByteArray();
    QTest::newRow("picture Y 31") << "r" << "20" << "31" << "X=20 Y=failed" << QByteArray();
    QTest::newRow("picture X 9") << "r" << "9" << "20" << "X=failed Y=20" << QByteArray();
    QTest::newRow("picture X 51") << "r" << "51" << "20" << "X=failed Y=20" << QByteArray();
    // A 1, 38 zeros and 30: its low 32 bits are exactly 30, which would be a valid X if the number
    // were cut before the check.
    QTest::newRow("picture X of 40 digits") << "r" << QString(38, u'0').prepend(u'1') + "30" << "20"
                                            << "X=failed Y=20" << QByteArray();

    // This command has a single field, so the result lists only X and the y column is left empty
    // and unused.
    QTest::newRow("code 127") << "Q" << "127" << "" << "X=127" << QByteArray("Q127");
    QTest::newRow("code 0") << "Q" << "0" << "" << "X=0" << QByteArray("Q0");
    QTest::newRow("code 007 goes as 7") << "Q" << "007" << "" << "X=7" << QByteArray("Q7");
    QTest::newRow("code 128") << "Q" << "128" << "" << "X=failed" << QByteArray();
    QTest::newRow("code -1") << "Q" << "-1" << "" << "X=failed" << QByteArray();
}

void TestCommands::checksEveryFieldXFirst()
{
    QFETCH(QString, command);
    QFETCH(QString, x);
    QFETCH(QString, y);
    QFETCH(QString, fields);
    QFETCH(QByteArray, expected);

    CheckedCommand result;
    // The zoom rows differ in their second character, so the whole command is handed on. The last
    // branch takes whatever is left: a row for a new command would end up in characterCode unless
    // it gets a branch of its own.
    if (command.startsWith(u'Z'))
        result = zoom(command.toLatin1(), x, y);
    else if (command == u"P")
        result = binaryPosition(x, y);
    else if (command == u"r")
        result = picturePosition(x, y);
    else
        result = characterCode(x);

    // Comparing one string checks the number of fields, their order and their values together.
    QCOMPARE(describeFields(result), fields);
    QCOMPARE(result.command.has_value(), !expected.isNull());
    if (result.command)
        QCOMPARE(result.command->bytes(), expected);
    // The two ways of asking must agree: there is a command exactly when no field has failed.
    QCOMPARE(result.failedFields().isEmpty(), result.command.has_value());
}

void TestCommands::passesUncheckedTextsAsTyped_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("x");
    QTest::addColumn<QString>("y");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("position in range") << "p" << "3" << "27" << QByteArray("p3,27");
    // Nothing is parsed here: the leading space and the letters go out as typed, where
    // binaryPosition and picturePosition would report a failed field.
    QTest::newRow("position not checked") << "p" << " 99" << "abc" << QByteArray("p 99,abc");
    QTest::newRow("position empty") << "p" << "" << "" << QByteArray("p,");
    // The p, twenty 1s and the comma make 22 bytes, so 8 of the twenty 2s still fit.
    QTest::newRow("position cut to 30") << "p" << QString(20, u'1') << QString(20, u'2')
                                        << "p" + QByteArray(20, '1') + "," + QByteArray(8, '2');
    QTest::newRow("ASCII empty: T alone") << "T" << "" << "" << QByteArray("T");
    QTest::newRow("ASCII a") << "T" << "a" << "" << QByteArray("Ta");
    QTest::newRow("ASCII Latin-1") << "T" << QString::fromUtf8("é") << "" << QByteArray("T\xE9");
}

void TestCommands::passesUncheckedTextsAsTyped()
{
    QFETCH(QString, command);
    QFETCH(QString, x);
    QFETCH(QString, y);
    QFETCH(QByteArray, expected);

    // asciiCharacter takes one text only, which is why the y column is empty in the T rows.
    const CommandBuffer built = command == u"p" ? asciiPosition(x, y) : asciiCharacter(x);
    QCOMPARE(built.bytes(), expected);
}

void TestCommands::namesTheFailedFieldInItsMessage()
{
    QCOMPARE(outOfRangeMessage(Field::X), QStringLiteral("X - out of range !"));
    QCOMPARE(outOfRangeMessage(Field::Y), QStringLiteral("Y - out of range !"));
    QCOMPARE(dateTimeLengthMessage(), QStringLiteral("ERROR: Date&Time LENGTH not match!"));
    // Both failures must be listed, X first, and not just the first one found. The outer
    // parentheses keep the comma inside the braces from splitting the macro's argument.
    QVERIFY(binaryPosition(u"11", u"99").failedFields() == (QList<Field>{Field::X, Field::Y}));
}

// The guiless main creates a QCoreApplication, so these tests need no display. The .moc file is
// included below because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestCommands)
#include "tst_commands.moc"
