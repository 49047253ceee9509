// The receive monitor on its own: bytes typed in as the receive handler delivers them, the
// user's editing, and the wrapped view kept in step with the text.

#include "MonitorMemo.h"

#include <QApplication>
#include <QClipboard>
#include <QRandomGenerator>
#include <QTest>

#include <memory>

namespace {

// The pixel size of the font is fixed so that cell widths do not follow the screen's resolution.
// The memo is shown but no events are run here; a test that needs the settled layout calls
// processEvents itself.
std::unique_ptr<MonitorMemo> makeMemo(QSize size = {598, 225})
{
    auto memo = std::make_unique<MonitorMemo>();
    QFont font(QStringLiteral("Terminus (TTF)"));
    font.setPixelSize(16);
    memo->setFont(font);
    memo->resize(size);
    memo->show();
    return memo;
}

void typeBytes(MonitorMemo &memo, const QByteArray &bytes)
{
    // A plain char may be signed, and 0x82 would then reach the memo as a negative number; the
    // cast keeps it at 130.
    for (const char byte : bytes)
        memo.typeChar(static_cast<unsigned char>(byte));
}

// A monitor whose text area holds exactly this many character cells per line.
std::unique_ptr<MonitorMemo> makeMemoWithColumns(int columns)
{
    auto memo = makeMemo();
    const int cell = memo->fontMetrics().horizontalAdvance(QLatin1Char('M'));
    const int chrome = memo->width() - memo->viewport()->width();
    // The frame and whatever else lies outside the viewport are measured, not assumed. The spare
    // half cell keeps rounding from costing the last column, yet is too narrow for one more. With
    // a cell of 8 pixels and 10 columns the viewport gets 4 + 80 + 4 = 88 pixels.
    memo->resize(chrome + 4 + columns * cell + cell / 2, 225);
    QCoreApplication::processEvents();
    return memo;
}

// Goes up to and including the size, as the caret may stand after the last character: a text of n
// characters gives n + 1 entries. Two memos with equal lists break their lines at the same places.
QList<qsizetype> lineOfEveryPosition(const MonitorMemo &memo)
{
    QList<qsizetype> lines;
    for (qsizetype i = 0; i <= memo.toPlainText().size(); ++i)
        lines.append(memo.lineOfPosition(i));
    return lines;
}

void clickAt(MonitorMemo &memo, qsizetype position, Qt::KeyboardModifiers modifiers = {})
{
    // Where the caret is drawn for a position is where a click puts it.
    const qsizetype before = memo.cursorPosition();
    // The caret is moved just to measure where the position is drawn, then put back, so that a
    // click with Shift extends from where the caret was before the call.
    memo.setCursorPosition(position);
    const QPoint point = memo.cursorRect().center();
    memo.setCursorPosition(before);
    if (modifiers & Qt::ShiftModifier)
        memo.setSelection(memo.selectionStart(), before);
    QTest::mouseClick(memo.viewport(), Qt::LeftButton, modifiers, point);
}

} // namespace

// Each test, and each data row, gets a memo of its own, so text, caret and selection do not carry
// over from one to the next.
class TestMonitor : public QObject
{
    Q_OBJECT

private slots:
    void typesReceivedBytes_data();
    void typesReceivedBytes();
    void showsHighBytesAsCodePage437();
    void startsAtTheEndOfTheInitialText();
    void insertsAtAClickedCaret();
    void replacesASelectionWithTheFirstByte_data();
    void replacesASelectionWithTheFirstByte();
    void takesNoLineBreakFromTheEnterKey();
    void editsLikeATextBox();
    void keepsTheSelectionWhenFocused();
    void takesABurstWhole();
    void wrapsAtBlanksAndInsideLongWords();
    void keepsTheWrapInStepWithEdits();
};

void TestMonitor::typesReceivedBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");
    QTest::newRow("CR adds nothing: two letters, CR, two more stay on one line")
        << QByteArray("ab\rcd") << QStringLiteral("abcd");
    // The length is given because a QByteArray made from a bare literal would stop at the NUL and
    // hold just "a".
    QTest::newRow("NUL adds nothing") << QByteArray("a\0b", 3) << QStringLiteral("ab");
    QTest::newRow("LF starts a new line") << QByteArray("ab\ncd") << QStringLiteral("ab\ncd");
    QTest::newRow("CR LF is one line break") << QByteArray("ok\r\nok\r\n") << QStringLiteral("ok\nok\n");
    QTest::newRow("backspace deletes the character before the caret") << QByteArray("abc\bd") << QStringLiteral("abd");
    QTest::newRow("backspace joins a line to the one above") << QByteArray("ab\n\bc") << QStringLiteral("abc");
    QTest::newRow("backspace at the start deletes nothing") << QByteArray("\b\bx") << QStringLiteral("x");
    QTest::newRow("tab goes in as a tab") << QByteArray("a\tb") << QStringLiteral("a\tb");
    QTest::newRow("markup is shown as it came") << QByteArray("<b>x</b> &amp; <br>")
                                               << QStringLiteral("<b>x</b> &amp; <br>");
    // The literal is split before the last b, which is a hex digit and would otherwise be read as
    // part of the \x7f escape.
    QTest::newRow("other control bytes add nothing") << QByteArray("a\x01\x07\x0b\x0c\x1b\x7f" "b")
                                                    << QStringLiteral("ab");
    QTest::newRow("high bytes as the Terminal font drew them") << QByteArray("\x82\xb0\xc9\xdb\xe1\xff")
                                                              << QStringLiteral(u"é░╔█ß\u00a0");
}

void TestMonitor::typesReceivedBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    auto memo = makeMemo();
    typeBytes(*memo, bytes);
    // Read straight after the calls, with no event loop in between.
    QCOMPARE(memo->toPlainText(), shown);
    // The caret counts characters shown, not bytes received: "ok\r\nok\r\n" is 8 bytes but leaves
    // the caret at 6.
    QCOMPARE(memo->cursorPosition(), shown.size());
    QCoreApplication::processEvents();
    QCOMPARE(memo->toPlainText(), shown);
}

void TestMonitor::showsHighBytesAsCodePage437()
{
    auto memo = makeMemo();
    // The counter is an int because an unsigned char goes from 255 back to 0 and would never end
    // the loop.
    for (int byte = 128; byte < 256; ++byte)
        memo->typeChar(static_cast<unsigned char>(byte));
    QCOMPARE(memo->toPlainText(),
             QStringLiteral(u"ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐"
                            u"└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00a0"));
}

void TestMonitor::startsAtTheEndOfTheInitialText()
{
    auto memo = makeMemo();
    const QString initial = QStringLiteral("KAVEL system monitor\nkavel.example\n\n");
    memo->setPlainText(initial);
    QCOMPARE(memo->cursorPosition(), initial.size());
    QVERIFY(!memo->hasSelectedText());
    typeBytes(*memo, "OK\r\n");
    QCOMPARE(memo->toPlainText(), initial + QStringLiteral("OK\n"));
    QCOMPARE(memo->lineOfPosition(initial.size()), 3); // below the empty third line
}

void TestMonitor::insertsAtAClickedCaret()
{
    auto memo = makeMemo();
    memo->setPlainText(QStringLiteral("first line\nsecond line\n"));
    QCoreApplication::processEvents();
    // "first line" and its line break take 11 positions and "second" six more, which makes 17.
    clickAt(*memo, 17); // "second| line"
    QCOMPARE(memo->cursorPosition(), 17);
    typeBytes(*memo, "XY\r");
    QCOMPARE(memo->toPlainText(), QStringLiteral("first line\nsecondXY line\n"));
    QCOMPARE(memo->cursorPosition(), 19);
    // The CR before this neither broke the line nor moved the caret from 19, so Z follows Y.
    typeBytes(*memo, "Z");
    QCOMPARE(memo->toPlainText(), QStringLiteral("first line\nsecondXYZ line\n"));
}

void TestMonitor::replacesASelectionWithTheFirstByte_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<qsizetype>("caret");
    // In "abcdef" the selection runs from 1 to 4. X replaces it and leaves the caret at 2; by then
    // nothing is selected, so Y is inserted and the caret ends at 3.
    QTest::newRow("a letter replaces it, the next follows it") << QByteArray("XY") << QStringLiteral("aXYef") << qsizetype(3);
    // The "a" before the selection must stay: a backspace that removes a selection does not go on
    // to delete a character as well.
    QTest::newRow("backspace deletes just the selection") << QByteArray("\b") << QStringLiteral("aef") << qsizetype(1);
    QTest::newRow("LF replaces it") << QByteArray("\n") << QStringLiteral("a\nef") << qsizetype(2);
    // A byte that adds nothing must not remove the selected text either. The caret stays at 4, the
    // end that the second click moved.
    QTest::newRow("CR leaves it alone") << QByteArray("\r") << QStringLiteral("abcdef") << qsizetype(4);
}

void TestMonitor::replacesASelectionWithTheFirstByte()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    QFETCH(qsizetype, caret);
    auto memo = makeMemo();
    memo->setPlainText(QStringLiteral("abcdef"));
    QCoreApplication::processEvents();
    clickAt(*memo, 1);
    clickAt(*memo, 4, Qt::ShiftModifier);
    QCOMPARE(memo->selectedText(), QStringLiteral("bcd"));
    typeBytes(*memo, bytes);
    QCOMPARE(memo->toPlainText(), shown);
    QCOMPARE(memo->cursorPosition(), caret);
}

void TestMonitor::takesNoLineBreakFromTheEnterKey()
{
    auto memo = makeMemo();
    memo->setPlainText(QStringLiteral("ab"));
    // The main Enter key and the one on the keypad have different key codes in Qt, so both are
    // tried. Line breaks still come in by a received LF or by pasting.
    QTest::keyClick(memo.get(), Qt::Key_Return);
    QTest::keyClick(memo.get(), Qt::Key_Enter, Qt::KeypadModifier);
    QCOMPARE(memo->toPlainText(), QStringLiteral("ab"));
    QCOMPARE(memo->cursorPosition(), 2);
}

void TestMonitor::editsLikeATextBox()
{
    auto memo = makeMemo();
    memo->setPlainText(QStringLiteral("abc"));
    // "abc" with "de" typed and one Backspace leaves "abcd". Home and Delete then take the "a",
    // and Shift+Right selects the "b" now at the start.
    QTest::keyClicks(memo.get(), QStringLiteral("de"));
    QTest::keyClick(memo.get(), Qt::Key_Backspace);
    QCOMPARE(memo->toPlainText(), QStringLiteral("abcd"));
    QTest::keyClick(memo.get(), Qt::Key_Home);
    QTest::keyClick(memo.get(), Qt::Key_Delete);
    QTest::keyClick(memo.get(), Qt::Key_Right, Qt::ShiftModifier);
    QCOMPARE(memo->selectedText(), QStringLiteral("b"));
    QTest::keyClick(memo.get(), Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("b"));

    QGuiApplication::clipboard()->setText(QStringLiteral("x\r\ny"));
    // End also drops the selection of "b"; without it the paste would replace that letter and not
    // follow the "d". The pasted CR LF becomes one line break.
    QTest::keyClick(memo.get(), Qt::Key_End);
    QTest::keyClick(memo.get(), Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(memo->toPlainText(), QStringLiteral("bcdx\ny"));
    // Received bytes go on where the user left the caret.
    typeBytes(*memo, "!");
    QCOMPARE(memo->toPlainText(), QStringLiteral("bcdx\ny!"));
}

void TestMonitor::keepsTheSelectionWhenFocused()
{
    QWidget window;
    auto *other = new QWidget(&window);
    other->setFocusPolicy(Qt::StrongFocus);
    auto *memo = new MonitorMemo(&window);
    memo->setPlainText(QStringLiteral("KAVEL system monitor\n"));
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    // Focus is put elsewhere first, so that the memo really gains it by the Tab reason. Some Qt
    // fields, such as QLineEdit, select their whole text then; here the next received byte would
    // replace it all.
    other->setFocus();
    memo->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(memo->hasFocus());
    QVERIFY(!memo->hasSelectedText());
    QCOMPARE(memo->cursorPosition(), memo->toPlainText().size());
}

void TestMonitor::takesABurstWhole()
{
    auto memo = makeMemo();
    memo->setPlainText(QStringLiteral("KAVEL system monitor\nkavel.example\n\n"));
    QByteArray burst;
    // The run of letters grows from 0 to 96 and starts over, so the lines differ widely in length.
    // The loop may go past 10000 bytes, and the cut after it can fall in the middle of a line.
    for (int i = 0; burst.size() < 10000; ++i)
        burst += "reply " + QByteArray::number(i) + " " + QByteArray(i % 97, char('a' + i % 26)) + "\r\n";
    burst.truncate(10000);
    // The CRs are taken from a copy because replace changes the array it is called on, and the
    // burst itself must still be sent with them.
    const QString expected = memo->toPlainText() + QString::fromLatin1(QByteArray(burst).replace('\r', ""));
    typeBytes(*memo, burst);
    QCOMPARE(memo->toPlainText(), expected);
    QCoreApplication::processEvents();
    QCOMPARE(memo->toPlainText(), expected);
    // The view has scrolled with the caret.
    const qsizetype caretLine = memo->lineOfPosition(memo->cursorPosition());
    // Shows that the text is taller than the view. Without this the two checks below could pass on
    // a view that never scrolled.
    QVERIFY(caretLine > memo->visibleLineCapacity());
    QVERIFY(caretLine >= memo->firstVisibleLine());
    QVERIFY(caretLine < memo->firstVisibleLine() + memo->visibleLineCapacity());
}

void TestMonitor::wrapsAtBlanksAndInsideLongWords()
{
    auto memo = makeMemoWithColumns(10);
    typeBytes(*memo, "hello world foo\nabcdefghijklmno");
    QCoreApplication::processEvents();
    // "hello " | "world foo" | "abcdefghij" | "klmno"
    const QList<qsizetype> starts{0, 6, 16, 26};
    QCOMPARE(memo->visualLineCount(), starts.size());
    for (qsizetype line = 0; line < starts.size(); ++line) {
        QCOMPARE(memo->lineOfPosition(starts[line]), line);
        if (starts[line] > 0)
            QCOMPARE(memo->lineOfPosition(starts[line] - 1), line - 1);
    }
}

// Edits rewrap only the lines they touch; the result must be what wrapping the whole text anew
// gives, wherever the caret stood and however the bytes came in runs.
void TestMonitor::keepsTheWrapInStepWithEdits()
{
    auto memo = makeMemoWithColumns(12);
    // The seed is fixed, so a failing sequence comes again on the next run.
    QRandomGenerator random(1234);
    const QByteArray alphabet = "abcdefghij    \t\n\b\r\xb0";
    for (int run = 0; run < 300; ++run) {
        // The upper bound of bounded is exclusive; the + 1 lets the caret also land after the last
        // character, and keeps the range from being empty when the text is.
        if (random.bounded(4) == 0)
            memo->setCursorPosition(random.bounded(int(memo->toPlainText().size()) + 1));
        const int length = random.bounded(1, 40);
        for (int i = 0; i < length; ++i)
            memo->typeChar(static_cast<unsigned char>(alphabet.at(random.bounded(int(alphabet.size())))));
        // Events run after about one round in three, so edits are tried both on a settled view and
        // on top of earlier ones whose events are still waiting.
        if (random.bounded(3) == 0)
            QCoreApplication::processEvents();
        // Rounds 29, 59 and so on to 299 are compared, ten in all. The fresh memo must have the
        // same 12 columns, or its breaks would differ for that reason alone.
        if (run % 30 == 29) {
            auto fresh = makeMemoWithColumns(12);
            fresh->setPlainText(memo->toPlainText());
            QCOMPARE(lineOfEveryPosition(*memo), lineOfEveryPosition(*fresh));
        }
    }
}

QTEST_MAIN(TestMonitor)
#include "tst_monitor.moc"
