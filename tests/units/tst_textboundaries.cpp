// SPDX-License-Identifier: GPL-3.0-or-later
// Where characters, words, sentences, wrapped lines and paragraphs of the monitor's text begin
// and end, without a widget: the text and its wrap on their own, as a screen reader walks them.
#include "MonitorLayout.h"
#include "MonitorText.h"
#include "TextBoundaries.h"

#include <QTest>

using TextBoundaries::Side;
using TextBoundaries::Span;
using TextBoundaries::Unit;

namespace {

// The text wrapped at a number of cells, as the monitor shows it; 0 leaves it unwrapped.
struct Wrapped
{
    // Zero columns gives a width one above the text's size, so the wrap leaves a row's text whole:
    // 4 units get 5 cells. The added one also keeps the width above zero for empty text.
    explicit Wrapped(const QString &content, int columns = 0)
    {
        text.setText(content);
        // The wrap is worked out after the text is set, since the layout was built while the text
        // was still empty.
        layout.update(columns > 0 ? columns : int(content.size()) + 1);
    }

    Span near(Side side, qsizetype position, Unit unit) const
    {
        return TextBoundaries::spanNear(text, layout, side, position, unit);
    }
    // A span is half-open: {0, 6} yields the six characters 0 to 5, and a span with equal ends
    // yields an empty string.
    QString textOf(const Span &span) const { return text.range(span.from, span.to); }

    // Must stay declared ahead of the layout: members are built in this order, and the layout is
    // constructed from the text.
    MonitorText text;
    MonitorLayout layout{text};
};

} // namespace

// For QCOMPARE, which finds it by the type's namespace.
namespace TextBoundaries {
// QTest frees the returned string with delete[], which is why it has to come from qstrdup. A
// failed comparison then prints, for instance, Span(0..6) for both sides.
char *toString(const Span &span)
{
    return qstrdup("Span(" + QByteArray::number(span.from) + ".." + QByteArray::number(span.to) + ")");
}
} // namespace TextBoundaries

// QTest runs each slot that has a _data twin once per row of that twin. The slots share no state:
// each builds its own text and wrap. Q_OBJECT in a .cpp file is why the moc output is included at
// the end.
class TestTextBoundaries : public QObject
{
    Q_OBJECT

private slots:
    void findsLinesAsWrappedAndParagraphsByLineFeed_data();
    void findsLinesAsWrappedAndParagraphsByLineFeed();
    void findsCharactersWordsAndSentences_data();
    void findsCharactersWordsAndSentences();
    void findsWordsAndSentencesAlikeInALongText_data();
    void findsWordsAndSentencesAlikeInALongText();
    void givesAWordLongerThanItsReachAroundThePosition();
};

void TestTextBoundaries::findsLinesAsWrappedAndParagraphsByLineFeed_data()
{
    // The column names and types must match the QFETCH lines of the test that reads them.
    QTest::addColumn<Side>("side");
    QTest::addColumn<Unit>("unit");
    QTest::addColumn<qsizetype>("position");
    QTest::addColumn<QString>("found");
    QTest::addColumn<Span>("span");
    // Wrapped at 10 cells: "hello " | "world foo\n" | "abcdefghij" | "klmno"
    auto row = [](const char *name, Side side, Unit unit, qsizetype position, const char *found, Span span) {
        // The typed parameters matter: QTest checks a streamed value's type against its column, so
        // a literal such as 6 has to become a qsizetype and {0, 6} a Span before they get here.
        QTest::newRow(name) << side << unit << position << QString::fromLatin1(found) << span;
    };
    row("line at the start", Side::At, Unit::Line, 0, "hello ", {0, 6});
    // Position 6 is both the end of "hello " and the start of the next line; it counts for the
    // line that starts there.
    row("line at a wrapped line's start", Side::At, Unit::Line, 6, "world foo\n", {6, 16});
    row("line at its line feed", Side::At, Unit::Line, 15, "world foo\n", {6, 16});
    // Fifteen letters without a blank do not fit in 10 cells, so the line is cut after ten: 16 to
    // 26, with the rest from 26 to 31.
    row("line broken inside a word", Side::At, Unit::Line, 20, "abcdefghij", {16, 26});
    // 31 is the text's length, past its last character, and still belongs to the last line. A word
    // asked for at the end of the text gives an empty span instead.
    row("line at the end of the text", Side::At, Unit::Line, 31, "klmno", {26, 31});
    row("line before", Side::Before, Unit::Line, 7, "hello ", {0, 6});
    row("line after", Side::After, Unit::Line, 7, "abcdefghij", {16, 26});
    // When there is no such unit, the span is empty and lies at the edge of the text searched
    // towards: {0, 0} before, {31, 31} after.
    row("no line before the first", Side::Before, Unit::Line, 3, "", {0, 0});
    row("no line after the last", Side::After, Unit::Line, 28, "", {31, 31});
    // The wrap at 6 does not count for a paragraph, which runs on to its line feed at 15 and
    // includes it.
    row("paragraph runs across wrapped lines", Side::At, Unit::Paragraph, 3, "hello world foo\n", {0, 16});
    row("paragraph with its line feed", Side::At, Unit::Paragraph, 15, "hello world foo\n", {0, 16});
    row("paragraph after", Side::After, Unit::Paragraph, 3, "abcdefghijklmno", {16, 31});
    row("paragraph before", Side::Before, Unit::Paragraph, 20, "hello world foo\n", {0, 16});
    row("no paragraph before the first", Side::Before, Unit::Paragraph, 4, "", {0, 0});
    row("no paragraph after the last", Side::After, Unit::Paragraph, 20, "", {31, 31});
}

void TestTextBoundaries::findsLinesAsWrappedAndParagraphsByLineFeed()
{
    QFETCH(Side, side);
    QFETCH(Unit, unit);
    QFETCH(qsizetype, position);
    QFETCH(QString, found);
    QFETCH(Span, span);
    const Wrapped wrapped(QStringLiteral("hello world foo\nabcdefghijklmno"), 10);
    const Span got = wrapped.near(side, position, unit);
    QCOMPARE(got, span);
    QCOMPARE(wrapped.textOf(got), found);
}

void TestTextBoundaries::findsCharactersWordsAndSentences_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<Side>("side");
    QTest::addColumn<Unit>("unit");
    QTest::addColumn<qsizetype>("position");
    QTest::addColumn<QString>("found");
    QTest::addColumn<Span>("span");
    // Offsets for the rows below: the first line feed is at 20, "OK." starts at 21, "2.00" at 29,
    // "Yes" at 36, the last line feed is at 40, and the length is 41.
    const QString reply = QStringLiteral("KAVEL system monitor\nOK. Ver 2.00?  Yes!\n");
    auto row = [](const char *name, const QString &text, Side side, Unit unit, qsizetype position, const QString &found,
                  Span span) { QTest::newRow(name) << text << side << unit << position << found << span; };
    row("word at", reply, Side::At, Unit::Word, 8, QStringLiteral("system"), {6, 12});
    row("word at its first letter", reply, Side::At, Unit::Word, 6, QStringLiteral("system"), {6, 12});
    row("blank between words", reply, Side::At, Unit::Word, 12, QStringLiteral(" "), {12, 13});
    // Blanks are items of their own, so the neighbour of "system" is the blank at 5 and not
    // "KAVEL".
    row("word before: the blank", reply, Side::Before, Unit::Word, 8, QStringLiteral(" "), {5, 6});
    row("word after: the blank", reply, Side::After, Unit::Word, 8, QStringLiteral(" "), {12, 13});
    row("word before the end of a word", reply, Side::Before, Unit::Word, 39, QStringLiteral("Yes"), {36, 39});
    row("a number with its point", reply, Side::At, Unit::Word, 30, QStringLiteral("2.00"), {29, 33});
    // The exclamation mark at 39 and the line feed at 40 form one item, which is why the next row
    // finds nothing after position 40.
    row("punctuation and line feed: one item", reply, Side::At, Unit::Word, 40, QStringLiteral("!\n"), {39, 41});
    row("nothing after the closing line feed", reply, Side::After, Unit::Word, 40, QString(), {41, 41});
    row("nothing at the end", reply, Side::At, Unit::Word, 41, QString(), {41, 41});
    row("nothing before the start", reply, Side::Before, Unit::Word, 0, QString(), {0, 0});
    row("sentence ended by a line feed", reply, Side::At, Unit::Sentence, 3, QStringLiteral("KAVEL system monitor\n"),
        {0, 21});
    // A sentence keeps the blank that follows it, so the next one starts at 25, on the "V".
    row("sentence ended by a full stop", reply, Side::At, Unit::Sentence, 22, QStringLiteral("OK. "), {21, 25});
    row("sentence after", reply, Side::After, Unit::Sentence, 3, QStringLiteral("OK. "), {21, 25});
    row("sentence before", reply, Side::Before, Unit::Sentence, 30, QStringLiteral("OK. "), {21, 25});
    row("last sentence", reply, Side::At, Unit::Sentence, 38, QStringLiteral("Yes!\n"), {36, 41});
    row("character", reply, Side::At, Unit::Character, 0, QStringLiteral("K"), {0, 1});
    row("character before", reply, Side::Before, Unit::Character, 21, QStringLiteral("\n"), {20, 21});
    // The emoji is a surrogate pair at 1 and 2, with "y" at 3. A step in any direction has to take
    // both halves: before position 3 comes {1, 3}, not {2, 3}.
    const QString astral = QStringLiteral(u"x\U0001F600y");
    row("a character of two units", astral, Side::At, Unit::Character, 1, QStringLiteral(u"\U0001F600"), {1, 3});
    row("a character of two units after", astral, Side::After, Unit::Character, 0, QStringLiteral(u"\U0001F600"),
        {1, 3});
    row("a character of two units before", astral, Side::Before, Unit::Character, 3, QStringLiteral(u"\U0001F600"),
        {1, 3});
}

void TestTextBoundaries::findsCharactersWordsAndSentences()
{
    QFETCH(QString, text);
    QFETCH(Side, side);
    QFETCH(Unit, unit);
    QFETCH(qsizetype, position);
    QFETCH(QString, found);
    QFETCH(Span, span);
    const Wrapped wrapped(text);
    const Span got = wrapped.near(side, position, unit);
    QCOMPARE(got, span);
    QCOMPARE(wrapped.textOf(got), found);
}

void TestTextBoundaries::findsWordsAndSentencesAlikeInALongText_data()
{
    QTest::addColumn<QString>("filler");
    QTest::newRow("among many lines") << QStringLiteral("Reply 12 ok. Done.\n");
    // Same length as the other filler, but with a blank for the line feed, so the 57,000
    // characters ahead of the reply hold no line feed to start from.
    QTest::newRow("inside one long line of words") << QStringLiteral("Reply 12 ok. Done. ");
}

// Words and sentences are looked for in a stretch of the text around the position; what lies
// far away must not change the answer.
void TestTextBoundaries::findsWordsAndSentencesAlikeInALongText()
{
    QFETCH(QString, filler);
    const QString reply = QStringLiteral("OK. Ver 2.00?  Yes!\tTab \u2591\u2592 end.\n");
    const int repeats = 3000;
    const Wrapped shortText(filler + reply + filler);
    const Wrapped longText(filler.repeated(repeats) + reply + filler.repeated(repeats));
    // Keeps the test meaningful if the reach grows: the reply sits in the middle, and the text on
    // either side must extend well beyond the stretch searched.
    QVERIFY(longText.text.size() > 4 * TextBoundaries::kReach);
    // The reply starts after one filler in the short text and after 3000 in the long. With 19
    // characters each, that is 19 against 57,000, a shift of 56,981.
    const qsizetype shift = filler.size() * (repeats - 1);
    const qsizetype shortLength = shortText.text.size();
    int compared = 0;
    for (qsizetype position = filler.size(); position <= filler.size() + reply.size(); ++position) {
        for (const Unit unit : {Unit::Character, Unit::Word, Unit::Sentence}) {
            for (const Side side : {Side::Before, Side::At, Side::After}) {
                const Span near = shortText.near(side, position, unit);
                // What reaches the ends of the short text has a different context in the long.
                if (near.from <= 0 || near.to >= shortLength)
                    continue;
                // Counts the cases not skipped, so that the check after the loops fails if the
                // skip ever swallows most of them.
                ++compared;
                const Span far = longText.near(side, position + shift, unit);
                const Span shifted{near.from + shift, near.to + shift};
                const QByteArray where = "position " + QByteArray::number(position) + " unit "
                    + QByteArray::number(int(unit)) + " side " + QByteArray::number(int(side));
                // The loops are not data rows, so the message has to name the position, unit and
                // side that failed.
                QVERIFY2(far == shifted,
                         where + ": " + longText.textOf(far).toUtf8() + " in the long text, "
                             + shortText.textOf(near).toUtf8() + " in the short");
            }
        }
    }
    // Up to nine cases arise per position; more than three per character of the reply must really
    // have been compared.
    QVERIFY(compared > 3 * reply.size());
}

void TestTextBoundaries::givesAWordLongerThanItsReachAroundThePosition()
{
    const Wrapped wrapped(QString(20000, QLatin1Char('y')) + QStringLiteral(" end"));
    const Span part = wrapped.near(Side::At, 10000, Unit::Word);
    // Where the part begins and ends is left open; it only has to contain the position asked for.
    QVERIFY(part.from <= 10000 && 10000 < part.to);
    // Being all "y", the part cannot have run into the blank at 20000.
    QCOMPARE(wrapped.textOf(part), QString(part.to - part.from, QLatin1Char('y')));
    // The long run just before it must not keep a short word from being found whole: "end" covers
    // 20001 to 20003.
    QCOMPARE(wrapped.textOf(wrapped.near(Side::At, 20002, Unit::Word)), QStringLiteral("end"));
}

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestTextBoundaries)
#include "tst_textboundaries.moc"
