// SPDX-License-Identifier: GPL-3.0-or-later
// The monitor's wrap on its own, by character cells and without a font: where lines break,
// that a change rewraps only what it touches and still agrees with wrapping anew, and where the
// oldest text may be cut.

#include "MonitorLayout.h"

#include <QRandomGenerator>
#include <QTest>

namespace {

QList<qsizetype> lineStarts(const MonitorLayout &layout)
{
    QList<qsizetype> starts;
    for (qsizetype line = 0; line < layout.lineCount(); ++line)
        starts.append(layout.lineStart(line));
    return starts;
}

QList<qsizetype> freshStarts(const QString &content, int columns)
{
    MonitorText text;
    text.setText(content);
    MonitorLayout layout(text);
    layout.update(columns);
    return lineStarts(layout);
}

// An edit as the monitor makes it: the layout hears of it first.
void replace(MonitorText &text, MonitorLayout &layout, qsizetype from, qsizetype to, const QString &inserted)
{
    layout.textChanging(from, to - from);
    text.replace(from, to, inserted);
}

} // namespace

class TestMonitorLayout : public QObject
{
    Q_OBJECT

private slots:
    void wrapsByCharacterCells_data();
    void wrapsByCharacterCells();
    void countsCellsAcrossTabs_data();
    void countsCellsAcrossTabs();
    void rewrapsAsIfAnewAfterAnyEdits();
    void rewrapsJustTheLinesAnEditTouches();
    void cutsTheOldestTextAtALineStart_data();
    void cutsTheOldestTextAtALineStart();
};

void TestMonitorLayout::wrapsByCharacterCells_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<QList<qsizetype>>("starts");
    // Ten cells a line.
    QTest::newRow("after the last blank that fits, inside a word longer than the line")
        << QStringLiteral("hello world foo\nabcdefghijklmno") << QList<qsizetype>{0, 6, 16, 26};
    QTest::newRow("a word just the line's width") << QStringLiteral("abcdefghij klm") << QList<qsizetype>{0, 11};
    QTest::newRow("a line feed just past a full line") << QStringLiteral("abcdefghij\nk") << QList<qsizetype>{0, 11};
    QTest::newRow("a line feed ends the text") << QStringLiteral("ab\n") << QList<qsizetype>{0, 3};
    QTest::newRow("a tab reaches the next stop") << QStringLiteral("ab\tcd") << QList<qsizetype>{0};
    QTest::newRow("a word past a tab's stop breaks after the tab")
        << QStringLiteral("abc\tdefgh") << QList<qsizetype>{0, 4};
    QTest::newRow("a run of spaces wraps every ten") << QString(25, QLatin1Char(' ')) << QList<qsizetype>{0, 10, 20};
    QTest::newRow("a full word keeps one blank, the rest wrap")
        << QStringLiteral("abcdefghij   x") << QList<qsizetype>{0, 11};
    QTest::newRow("empty") << QString() << QList<qsizetype>{0};
}

void TestMonitorLayout::wrapsByCharacterCells()
{
    QFETCH(QString, content);
    QFETCH(QList<qsizetype>, starts);
    QCOMPARE(freshStarts(content, 10), starts);
}

void TestMonitorLayout::countsCellsAcrossTabs_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<qsizetype>("position");
    // "a\tbc": a in cell 0, the tab in cells 1 to 7, b in 8, c in 9.
    QTest::newRow("the first cell") << 0 << qsizetype(0);
    QTest::newRow("the tab's first cell") << 1 << qsizetype(1);
    QTest::newRow("nearer the tab's start") << 4 << qsizetype(1);
    QTest::newRow("nearer the tab's end") << 5 << qsizetype(2);
    QTest::newRow("past the tab") << 8 << qsizetype(2);
    QTest::newRow("past the end of the line") << 40 << qsizetype(4);
}

void TestMonitorLayout::countsCellsAcrossTabs()
{
    QFETCH(int, column);
    QFETCH(qsizetype, position);
    MonitorText text;
    text.setText(QStringLiteral("a\tbc"));
    MonitorLayout layout(text);
    layout.update(20);
    QCOMPARE(layout.positionAtColumn(0, column), position);
    const QList<int> columns{0, 1, 8, 9, 10};
    for (qsizetype at = 0; at <= text.size(); ++at)
        QCOMPARE(layout.columnOf(0, at), columns[at]);
}

// Only the touched lines are wrapped again; the result must be what wrapping the whole text
// anew gives, wherever the edits fall and however many come between two updates.
void TestMonitorLayout::rewrapsAsIfAnewAfterAnyEdits()
{
    MonitorText text;
    MonitorLayout layout(text);
    layout.update(12);
    QRandomGenerator random(1234);
    const QString alphabet = QStringLiteral("abcdefghij    \t\n\u2591");
    for (int round = 0; round < 400; ++round) {
        const qsizetype from = random.bounded(int(text.size()) + 1);
        const qsizetype to = from + random.bounded(int(std::min<qsizetype>(text.size() - from, 6)) + 1);
        QString inserted;
        for (int i = random.bounded(0, 30); i > 0; --i)
            inserted += alphabet.at(random.bounded(int(alphabet.size())));
        replace(text, layout, from, to, inserted);
        if (random.bounded(3) == 0) {
            layout.update(12);
            QCOMPARE(lineStarts(layout), freshStarts(text.toString(), 12));
        }
    }
    // A new width wraps everything anew.
    layout.update(7);
    QCOMPARE(lineStarts(layout), freshStarts(text.toString(), 7));
}

// A line growing into megabytes without a line feed: a byte at its end costs what the last line
// holds, never the length of the line.
void TestMonitorLayout::rewrapsJustTheLinesAnEditTouches()
{
    MonitorText text;
    MonitorLayout layout(text);
    QString line;
    while (line.size() < 1'000'000)
        line += QStringLiteral("word \t ");
    text.setText(line);
    layout.update(80);
    QVERIFY(layout.laidOut() >= line.size());
    for (const QString &typed : {QStringLiteral(" "), QStringLiteral("x"), QStringLiteral("\n")}) {
        layout.resetLaidOut();
        replace(text, layout, text.size(), text.size(), typed);
        layout.update(80);
        QVERIFY2(layout.laidOut() <= 3 * (80 + 8), qPrintable(QString::number(layout.laidOut())));
    }
    // An edit at the start rewraps from there until the lines meet the old ones again.
    layout.resetLaidOut();
    replace(text, layout, 0, 0, QStringLiteral("x"));
    layout.update(80);
    QVERIFY2(layout.laidOut() < line.size(), qPrintable(QString::number(layout.laidOut())));
    QCOMPARE(lineStarts(layout), freshStarts(text.toString(), 80));
}

void TestMonitorLayout::cutsTheOldestTextAtALineStart_data()
{
    QTest::addColumn<MonitorText::Trim>("trim");
    QTest::addColumn<qsizetype>("position");
    QTest::addColumn<qsizetype>("lines");
    // Twenty lines "line 10\n" to "line 29\n", eight characters each.
    QTest::newRow("characters: up to the next line start") << MonitorText::Trim{20, 0} << qsizetype(24) << qsizetype(3);
    QTest::newRow("characters on a line start") << MonitorText::Trim{16, 0} << qsizetype(16) << qsizetype(2);
    QTest::newRow("lines, more than the characters ask") << MonitorText::Trim{3, 5} << qsizetype(40) << qsizetype(5);
    QTest::newRow("never the last line") << MonitorText::Trim{1000, 0} << qsizetype(160) << qsizetype(20);
}

void TestMonitorLayout::cutsTheOldestTextAtALineStart()
{
    QFETCH(MonitorText::Trim, trim);
    QFETCH(qsizetype, position);
    QFETCH(qsizetype, lines);
    QString content;
    for (int i = 10; i < 30; ++i)
        content += QStringLiteral("line %1\n").arg(i);
    MonitorText text;
    text.setText(content);
    MonitorLayout layout(text);
    layout.update(40);
    QCOMPARE(layout.lineCount(), 21);

    const MonitorLayout::Cut cut = layout.cutFor(trim);
    QCOMPARE(cut.position, position);
    QCOMPARE(cut.lines, lines);
    text.dropOldest(cut.position);
    layout.dropOldest(cut);
    // The lines kept are as they were, only moved up with their text.
    QCOMPARE(lineStarts(layout), freshStarts(content.mid(position), 40));
    layout.resetLaidOut();
    layout.update(40);
    QCOMPARE(layout.laidOut(), 0);
}

QTEST_GUILESS_MAIN(TestMonitorLayout)
#include "tst_monitorlayout.moc"
