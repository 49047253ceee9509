// SPDX-License-Identifier: GPL-3.0-or-later
// The monitor's text on its own, without a widget: what each received byte does to the text,
// the caret and the selection, the gap buffer under any sequence of edits, and the bounds of
// what is kept.

#include "MonitorText.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

using Edit = MonitorText::Edit;
using Trim = MonitorText::Trim;

namespace {

// The text goes in before the selection, because both positions count into it. The anchor may lie
// after the caret, which makes a selection drawn backwards, and equal values give a plain caret.
MonitorText textWith(const QString &content, qsizetype anchor, qsizetype caret)
{
    MonitorText text;
    text.setText(content);
    text.setSelection(anchor, caret);
    return text;
}

// As the monitor applies a typed byte.
void type(MonitorText &text, const QByteArray &bytes)
{
    for (const char byte : bytes) {
        // typedEdit works on a const text and just says what the byte would do; the replace below
        // carries it out. A byte that yields no edit is skipped before that call, so it leaves a
        // selection standing.
        const std::optional<Edit> edit = text.typedEdit(static_cast<unsigned char>(byte));
        if (!edit)
            continue;
        // A null character in the edit means that text is only taken away. The view must then have
        // length 0, or a NUL would go into the text. With length 1 it points into the edit itself,
        // which lives until the replace returns.
        const qsizetype inserted = edit->inserted.isNull() ? 0 : 1;
        text.replace(edit->from, edit->to, QStringView(&edit->inserted, inserted));
    }
}

} // namespace

// For QCOMPARE, which finds these by the types' namespace.
char *toString(const Edit &edit)
{
    const QByteArray inserted = edit.inserted.isNull() ? QByteArray("nothing") : QString(edit.inserted).toUtf8();
    // QCOMPARE frees what toString returns with delete[], so it has to be a copy made by qstrdup,
    // not a pointer into the temporary QByteArray.
    return qstrdup("Edit(" + QByteArray::number(edit.from) + ".." + QByteArray::number(edit.to) + " by " + inserted
                   + ")");
}

char *toString(const Trim &trim)
{
    return qstrdup("Trim(" + QByteArray::number(trim.chars) + " chars, " + QByteArray::number(trim.lines) + " lines)");
}

class TestMonitorText : public QObject
{
    Q_OBJECT

private slots:
    void editsAsATypedCharacter_data();
    void editsAsATypedCharacter();
    void showsHighBytesAsCodePage437();
    void typesARunOfBytesAtTheCaret();
    void keepsWhatTypingCouldEnter_data();
    void keepsWhatTypingCouldEnter();
    void holdsTheTextThroughAnyEdits();
    void trimsBackUnderItsBoundsBySlices_data();
    void trimsBackUnderItsBoundsBySlices();
    void keepsTheCaretOnItsTextWhenTheOldestGoes_data();
    void keepsTheCaretOnItsTextWhenTheOldestGoes();
    void savesTheTextInUtf8();
};

void TestMonitorText::editsAsATypedCharacter_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<qsizetype>("anchor");
    QTest::addColumn<qsizetype>("caret");
    QTest::addColumn<uchar>("byte");
    // The optional keeps two cases apart: no edit at all, and an edit that changes nothing.
    QTest::addColumn<std::optional<Edit>>("edit");
    const QString text = QStringLiteral("abcdef");
    // The typed parameters turn plain literals such as 2 or 'x' into the exact column types. A
    // test row streamed with a bare int where the column holds qsizetype would fail on the type
    // mismatch.
    auto row = [](const char *name, const QString &content, qsizetype anchor, qsizetype caret, uchar byte,
                  std::optional<Edit> edit) {
        QTest::newRow(name) << content << anchor << caret << byte << edit;
    };
    row("a letter goes in at the caret", text, 2, 2, 'x', Edit{2, 2, QLatin1Char('x')});
    // Anchor 4 and caret 1 are a backward selection; the edit must still run from the lower end to
    // the higher, 1 to 4.
    row("a letter takes the place of a selection", text, 4, 1, 'x', Edit{1, 4, QLatin1Char('x')});
    row("LF goes in as a line break", text, 6, 6, '\n', Edit{6, 6, QLatin1Char('\n')});
    row("tab goes in as a tab", text, 6, 6, '\t', Edit{6, 6, QLatin1Char('\t')});
    row("a high byte as code page 437", text, 6, 6, 0xb0, Edit{6, 6, QChar(u'\u2591')});
    row("backspace takes the character before the caret", text, 3, 3, 8, Edit{2, 3, {}});
    row("backspace takes just the selection", text, 1, 4, 8, Edit{1, 4, {}});
    // The emoji is a surrogate pair, so the string has three units and the caret at 3 is its end.
    // Taking just 2 to 3 would leave half a pair behind, hence the edit from 1.
    row("backspace takes a character of two units whole", QStringLiteral(u"x\U0001F600"), 3, 3, 8, Edit{1, 3, {}});
    // This is an edit with an empty range, not nullopt: backspace is a byte that edits, it just
    // finds nothing to take here.
    row("backspace at the start takes nothing", text, 0, 0, 8, Edit{0, 0, {}});
    row("CR adds nothing, even over a selection", text, 1, 4, 13, std::nullopt);
    row("NUL adds nothing", text, 6, 6, 0, std::nullopt);
    row("ESC adds nothing", text, 6, 6, 0x1b, std::nullopt);
    row("BEL adds nothing", text, 6, 6, 0x07, std::nullopt);
    row("DEL adds nothing", text, 6, 6, 0x7f, std::nullopt);
}

void TestMonitorText::editsAsATypedCharacter()
{
    QFETCH(QString, content);
    QFETCH(qsizetype, anchor);
    QFETCH(qsizetype, caret);
    QFETCH(uchar, byte);
    QFETCH(std::optional<Edit>, edit);
    const MonitorText text = textWith(content, anchor, caret);
    const std::optional<Edit> made = text.typedEdit(byte);
    // This has to come before the values are compared: a mismatch returns from the test here, so
    // below, made holds a value whenever edit does.
    QCOMPARE(made.has_value(), edit.has_value());
    if (edit)
        QCOMPARE(*made, *edit);
}

void TestMonitorText::showsHighBytesAsCodePage437()
{
    QString shown;
    // The counter is an int since an unsigned char would wrap from 255 to 0 and the loop would
    // never end. Byte b lands at index b - 128, so 0xb0 is compared with the character at index
    // 48.
    for (int byte = 128; byte < 256; ++byte)
        shown += MonitorText::fromCp437(static_cast<unsigned char>(byte));
    QCOMPARE(shown, QStringLiteral(u"ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐"
                                   u"└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00a0"));
    // The lower half maps to itself, control characters included. Dropping those is left to
    // typedEdit, not to this conversion.
    for (int byte = 0; byte < 128; ++byte)
        QCOMPARE(MonitorText::fromCp437(static_cast<unsigned char>(byte)), QChar(byte));
}

void TestMonitorText::typesARunOfBytesAtTheCaret()
{
    MonitorText text = textWith(QStringLiteral("first\nsecond"), 6, 6);
    // The literal is split after \x01 because a and b are hex digits and would be read as part of
    // the escape. From caret 6, "OK" and LF lead to 9, CR and 0x01 add nothing, b is typed and
    // taken back, and "ac" ends at 11.
    type(text, "OK\r\n\x01" "ab\bc");
    QCOMPARE(text.toString(), QStringLiteral("first\nOK\nacsecond"));
    QCOMPARE(text.cursor(), 11);
    QVERIFY(!text.hasSelection());
}

void TestMonitorText::keepsWhatTypingCouldEnter_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("kept");
    QTest::newRow("CR LF is one line break") << QStringLiteral("a\r\nb") << QStringLiteral("a\nb");
    QTest::newRow("a lone CR goes") << QStringLiteral("a\rb") << QStringLiteral("ab");
    QTest::newRow("tab and line feed stay") << QStringLiteral("a\tb\n") << QStringLiteral("a\tb\n");
    QTest::newRow("control characters go") << QStringLiteral("a\x01\x1b\x7f" "b") << QStringLiteral("ab");
    QTest::newRow("a character of two units stays whole") << QStringLiteral(u"x\U0001F600y")
                                                          << QStringLiteral(u"x\U0001F600y");
}

void TestMonitorText::keepsWhatTypingCouldEnter()
{
    QFETCH(QString, given);
    QFETCH(QString, kept);
    QCOMPARE(MonitorText::typeable(given), kept);
}

// The gap moves to every edit and grows past its room; whatever the order, the text read back
// by position, in ranges across the gap and whole is the text a plain string holds.
void TestMonitorText::holdsTheTextThroughAnyEdits()
{
    MonitorText text;
    QString model;
    QRandomGenerator random(4711);
    for (int round = 0; round < 2000; ++round) {
        // bounded excludes its upper limit, so the + 1 lets an edit fall at the very end and keeps
        // the call valid for an empty model.
        const qsizetype from = random.bounded(int(model.size()) + 1);
        const qsizetype to = from + random.bounded(int(std::min<qsizetype>(model.size() - from, 50)) + 1);
        // Now and then a burst bigger than any room left in the gap.
        const int length = random.bounded(8) == 0 ? random.bounded(1000, 9000) : random.bounded(0, 20);
        QString inserted;
        for (int i = 0; i < length; ++i)
            inserted += QChar(char16_t('a' + random.bounded(26)));
        if (random.bounded(10) == 0) {
            // The count may reach the whole size, so the text is at times emptied and has to fill
            // again from nothing.
            const qsizetype count = random.bounded(int(model.size()) + 1);
            text.dropOldest(count);
            model.remove(0, count);
        } else {
            text.replace(from, to, inserted);
            model.replace(from, to - from, inserted);
            // After a replace the caret stands behind what went in, with no selection left.
            QCOMPARE(text.cursor(), from + inserted.size());
            QCOMPARE(text.anchor(), text.cursor());
        }
        QCOMPARE(text.size(), model.size());
        // An empty model has no character to pick, so the reads by position below are left out.
        if (model.isEmpty())
            continue;
        const qsizetype at = random.bounded(int(model.size()));
        QCOMPARE(QChar(text.at(at)), model.at(at));
        // The end may equal the start or the size, so empty ranges and ranges up to the last
        // character are both read.
        const qsizetype end = at + random.bounded(int(model.size() - at) + 1);
        QCOMPARE(text.mid(at, end - at), model.mid(at, end - at));
        // Comparing the whole text is costly as it grows, so it is done in every hundredth round
        // and once more after the loop.
        if (round % 100 == 0)
            QCOMPARE(text.toString(), model);
    }
    QCOMPARE(text.toString(), model);
    // range cuts its ends to the text: -5 to 3 gives the first three characters, an end past the
    // size stops there, and a start after the end gives nothing.
    QCOMPARE(text.range(-5, 3), model.left(3));
    QCOMPARE(text.range(model.size() - 2, model.size() + 10), model.right(2));
    QCOMPARE(text.range(8, 3), QString());
}

void TestMonitorText::trimsBackUnderItsBoundsBySlices_data()
{
    QTest::addColumn<qsizetype>("chars");
    QTest::addColumn<qsizetype>("lines");
    QTest::addColumn<bool>("over");
    QTest::addColumn<Trim>("trim");
    constexpr qsizetype maxChars = MonitorText::kMaxHeldChars;
    constexpr qsizetype maxLines = MonitorText::kMaxHeldLines;
    // The bounds themselves are still allowed; trimming starts one past them.
    QTest::newRow("at both bounds: nothing goes") << maxChars << maxLines << false << Trim{};
    QTest::newRow("one character over: a slice of characters")
        << maxChars + 1 << qsizetype(10) << true << Trim{MonitorText::kTrimChars + 1, 0};
    QTest::newRow("one line over: a slice of lines")
        << qsizetype(1000) << maxLines + 1 << true << Trim{0, MonitorText::kTrimLines + 1};
    // Each bound is reckoned by itself: the excess plus one slice. Five characters over asks for
    // kTrimChars + 5, and seven lines over for kTrimLines + 7.
    QTest::newRow("both over: both slices")
        << maxChars + 5 << maxLines + 7 << true << Trim{MonitorText::kTrimChars + 5, MonitorText::kTrimLines + 7};
}

void TestMonitorText::trimsBackUnderItsBoundsBySlices()
{
    QFETCH(qsizetype, chars);
    QFETCH(qsizetype, lines);
    QFETCH(bool, over);
    QFETCH(Trim, trim);
    QCOMPARE(MonitorText::isOverBound(chars, lines), over);
    QCOMPARE(MonitorText::trimFor(chars, lines), trim);
    // What is left after the trim is a slice below each bound it was over.
    if (trim.chars > 0)
        QCOMPARE(chars - trim.chars, MonitorText::kMaxHeldChars - MonitorText::kTrimChars);
    if (trim.lines > 0)
        QCOMPARE(lines - trim.lines, MonitorText::kMaxHeldLines - MonitorText::kTrimLines);
}

void TestMonitorText::keepsTheCaretOnItsTextWhenTheOldestGoes_data()
{
    QTest::addColumn<qsizetype>("anchor");
    QTest::addColumn<qsizetype>("caret");
    QTest::addColumn<qsizetype>("dropped");
    QTest::addColumn<qsizetype>("anchorAfter");
    QTest::addColumn<qsizetype>("caretAfter");
    // Positions move down by the count dropped and stop at 0: 8 becomes 5, while 2 would be -1 and
    // becomes 0.
    QTest::newRow("caret after the cut moves with its text") << qsizetype(8) << qsizetype(8) << qsizetype(3)
                                                             << qsizetype(5) << qsizetype(5);
    QTest::newRow("caret in what went goes to the start") << qsizetype(2) << qsizetype(2) << qsizetype(3)
                                                          << qsizetype(0) << qsizetype(0);
    // Anchor and caret are moved separately: 1 stops at 0 and 7 becomes 4, so the selection
    // shrinks to its part after the cut.
    QTest::newRow("a selection across the cut keeps what is left of it")
        << qsizetype(1) << qsizetype(7) << qsizetype(3) << qsizetype(0) << qsizetype(4);
}

void TestMonitorText::keepsTheCaretOnItsTextWhenTheOldestGoes()
{
    QFETCH(qsizetype, anchor);
    QFETCH(qsizetype, caret);
    QFETCH(qsizetype, dropped);
    QFETCH(qsizetype, anchorAfter);
    QFETCH(qsizetype, caretAfter);
    MonitorText text = textWith(QStringLiteral("0123456789"), anchor, caret);
    text.dropOldest(dropped);
    QCOMPARE(text.toString(), QStringLiteral("0123456789").mid(dropped));
    QCOMPARE(text.anchor(), anchorAfter);
    QCOMPARE(text.cursor(), caretAfter);
}

void TestMonitorText::savesTheTextInUtf8()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    MonitorText text;
    // 0xf8 is the degree sign in code page 437, which UTF-8 writes as c2 b0. The literal is split
    // because C would count as a hex digit.
    type(text, "KAVEL \xf8" "C\r\n");
    const QString fileName = dir.filePath(QStringLiteral("monitor.txt"));
    QVERIFY(text.saveTo(fileName));
    QFile file(fileName);
    // Opened without the Text flag, so the bytes compared are those on disk. The CR never entered
    // the text, which leaves a bare line feed at the end.
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("KAVEL \xc2\xb0" "C\n"));

    QString error;
    // The directory does not exist and saveTo does not make it: it returns false and fills the
    // message. The error pointer is optional, as the call above shows.
    QVERIFY(!text.saveTo(dir.filePath(QStringLiteral("missing/monitor.txt")), &error));
    QVERIFY(!error.isEmpty());
}

QTEST_GUILESS_MAIN(TestMonitorText)
#include "tst_monitortext.moc"
