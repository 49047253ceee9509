// SPDX-License-Identifier: GPL-3.0-or-later
// The receive monitor on its own: bytes typed in as the receive handler delivers them, the
// user's editing, the wrapped view kept in step with the text, and what assistive technology
// reads of it and is told about it.

#include "MonitorMemo.h"
#include "MonitorMenu.h"

#include "Kavelwin.h"
#include "Modal.h"
#include "MonitorMemoAccessible.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFile>
#include <QMenu>
#include <QPaintEvent>
#include <QScreen>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

// Exercises the receive monitor as a widget of its own: helpers build a shown monitor with a fixed
// font and size, feed it bytes and watch what it paints and announces. Bytes enter through
// typeChar or typeChars and change the text at once, while painting waits for the frame timer.
// Notices for assistive technology wait for the next pass of the event loop after typeChar, but
// come at the end of a typeChars call. Tests therefore read the text directly, let events run
// before looking at the rest, and collect notices in one shared list that is filled only while a
// Listening object lives.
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

// Hands the bytes over one call at a time and runs no event loop in between, so the monitor sees
// them as one pass of arrivals. The cast matters where char is signed: byte 0x82 would otherwise
// arrive as a negative number.
void typeBytes(MonitorMemo &memo, const QByteArray &bytes)
{
    for (const char byte : bytes)
        memo.typeChar(static_cast<unsigned char>(byte));
}

// A monitor whose text area holds exactly this many character cells per line.
std::unique_ptr<MonitorMemo> makeMemoWithColumns(int columns)
{
    auto memo = makeMemo();
    // Measured from the font actually in use, so the column counts hold also where the wanted font
    // is missing and another takes its place.
    const int cell = memo->fontMetrics().horizontalAdvance(QLatin1Char('M'));
    // What frame and margins take away from the widget's width. It has to be added back because
    // resize() sets the outer size, while the wrap goes by the viewport.
    const int chrome = memo->width() - memo->viewport()->width();
    // The extra half cell keeps rounding from costing the last column without being wide enough
    // for another one.
    memo->resize(chrome + 4 + columns * cell + cell / 2, 225);
    // Lets the events of the resize run, so that text typed afterwards is wrapped at the new
    // width.
    QCoreApplication::processEvents();
    return memo;
}

// Goes one past the last character, because the end of the text is a caret position with a line of
// its own: after a final line feed it is one line further down.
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
    // The caret is moved only to learn where the position is drawn and is then put back. A click
    // with Shift extends the selection from where the caret stood, so clicking at 1 and then at 4
    // with Shift must select characters 1 to 3.
    memo.setCursorPosition(position);
    const QPoint point = memo.cursorRect().center();
    memo.setCursorPosition(before);
    if (modifiers & Qt::ShiftModifier)
        memo.setSelection(memo.selectionStart(), before);
    // The click goes to the viewport because cursorRect() is given in the viewport's coordinates.
    QTest::mouseClick(memo.viewport(), Qt::LeftButton, modifiers, point);
}

// Character cells across the view, counted as the wrap counts them.
int columnsOf(const MonitorMemo &memo)
{
    return memo.viewport()->width() / memo.fontMetrics().horizontalAdvance(QLatin1Char('M'));
}

// The most a paint or a rewrap of what is in view may go through: every visible line full,
// with a hanging blank or tab each.
qsizetype screenful(const MonitorMemo &memo)
{
    // Depends only on the size of the view and of the font, not on the length of the text. That is
    // what makes it a limit for work that must not grow with the text.
    return (memo.visibleLineCapacity() + 2) * (columnsOf(memo) + 8);
}

// Repeats the pattern and cuts the last copy to fit: " \t" at size 12 gives six pairs, and a
// three-character pattern at size 10 ends after one character of its fourth copy. The pattern must
// not be empty, or the loop would not end.
QByteArray blankRun(const QByteArray &pattern, qsizetype size)
{
    QByteArray run;
    run.reserve(size);
    while (run.size() < size)
        run += pattern;
    run.truncate(size);
    return run;
}

// One pass of the event loop as a received byte brings it, without the timers.
void passWithoutTimers()
{
    // Delivers posted events but no timer timeouts. Work that the monitor has posted gets done,
    // while the frame timer cannot fire however slow the machine is.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents();
}

// The paint events a widget gets, with the area each one covers.
class PaintRecorder : public QObject
{
public:
    // Watches without owning the widget. Qt drops the filter by itself when either of the two
    // objects is destroyed.
    explicit PaintRecorder(QWidget *widget) { widget->installEventFilter(this); }
    // One entry per paint event, in order. A test that counts paints should create the recorder
    // only after earlier drawing has settled.
    QList<QRect> areas;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        // rect() is the rectangle around everything to be painted, so two distant strips painted
        // together would show up as one tall area.
        if (event->type() == QEvent::Paint)
            areas.append(static_cast<QPaintEvent *>(event)->rect());
        // Returning false passes the event on; returning true would swallow the paint and leave
        // the widget undrawn.
        return false;
    }
};

// Finds the action by object name among the monitor's descendants and gives null when there is
// none, for instance before a MonitorMenu has been made for it.
QAction *menuAction(MonitorMemo &memo, const char *name)
{
    return memo.findChild<QAction *>(QLatin1String(name));
}

// Opens the monitor's context menu as a right click does and hands it to inspect, which must
// close it or choose from it.
void withContextMenu(MonitorMemo &memo, std::function<void(QMenu *)> inspect,
                     QContextMenuEvent::Reason reason = QContextMenuEvent::Mouse)
{
    // Told apart from the result of inspect: it records only that a popup was open when the timer
    // fired.
    bool seen = false;
    // Has to be scheduled before the event is sent. The open menu holds sendEvent() in an event
    // loop of its own, and the timer fires inside that loop; set up afterwards, it would come only
    // once the menu had closed.
    QTimer::singleShot(0, &memo, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        seen = menu != nullptr;
        if (menu)
            inspect(menu);
    });
    // The centre of the view serves a right click. A keyboard request carries the same point, and
    // the monitor has to ignore it in favour of the caret.
    const QPoint at = memo.viewport()->rect().center();
    QContextMenuEvent event(reason, at, memo.viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(memo.viewport(), &event);
    // A failed check here returns from this helper only; the failure is recorded and the calling
    // test goes on.
    QVERIFY(seen);
}

// Picks an entry of an open menu with the menu's own keys, as a user does.
void choose(QMenu *menu, const QString &objectName)
{
    // The entry is made active by its object name, not by its visible text, so a changed label
    // does not matter here. The name must exist in the menu, because Return acts on whatever entry
    // is active.
    for (QAction *action : menu->actions()) {
        if (action->objectName() == objectName)
            menu->setActiveAction(action);
    }
    // Return triggers the entry and closes the menu, which lets withContextMenu go on.
    QTest::keyClick(menu, Qt::Key_Return);
}

bool caretInView(const MonitorMemo &memo)
{
    const qsizetype line = memo.lineOfPosition(memo.cursorPosition());
    return line >= memo.firstVisibleLine() && line < memo.firstVisibleLine() + memo.visibleLineCapacity();
}

// The interface belongs to Qt's accessibility cache, so callers must not delete it. Its text
// interfaces may be kept for as long as the monitor lives.
QAccessibleInterface *accessible(MonitorMemo &memo)
{
    return QAccessible::queryAccessibleInterface(&memo);
}

// A notice that the monitor sent to assistive technology, as the bridge would receive it.
struct Notice
{
    // Fields that a kind of notice does not use keep these defaults. Equality compares all of
    // them, so a recorded notice and an expected one match only if both leave the same fields
    // alone.
    QAccessible::Event type = QAccessible::InvalidEvent;
    int position = -1; // where the text changed, or the caret
    QString removed;
    QString inserted;
    // Set for selection notices only; the caret of such a notice goes into position.
    int selectionStart = -1;
    int selectionEnd = -1;

    friend bool operator==(const Notice &, const Notice &) = default;
};

// The state saver undoes nospace() at the end, so values printed after the notice keep their usual
// spacing. Parts that are not set are left out.
QDebug operator<<(QDebug debug, const Notice &notice)
{
    QDebugStateSaver saver(debug);
    debug.nospace() << "Notice(" << notice.type << " at " << notice.position;
    if (!notice.removed.isEmpty())
        debug << " removed " << notice.removed;
    if (!notice.inserted.isEmpty())
        debug << " inserted " << notice.inserted;
    if (notice.selectionStart >= 0)
        debug << " selection " << notice.selectionStart << ".." << notice.selectionEnd;
    return debug << ")";
}

// Builds an expected notice with the members in declaration order: type, position, removed,
// inserted. The neighbouring helpers do the same for the other kinds.
Notice insertNotice(int position, const QString &text)
{
    return {QAccessible::TextInserted, position, {}, text};
}

Notice removeNotice(int position, const QString &text)
{
    return {QAccessible::TextRemoved, position, text, {}};
}

// A replacement is one notice with both texts: the removed one is gone from position, and the
// inserted one now begins there.
Notice updateNotice(int position, const QString &removed, const QString &inserted)
{
    return {QAccessible::TextUpdated, position, removed, inserted};
}

Notice caretNotice(int position)
{
    return {QAccessible::TextCaretMoved, position, {}, {}};
}

// Takes the selection first and the caret last, but the caret is stored first, in position. For a
// selection made from right to left the caret is the smaller end, so it cannot be derived from the
// other two.
Notice selectionNotice(int start, int end, int caret)
{
    return {QAccessible::TextSelectionChanged, caret, {}, {}, start, end};
}

// Filled by recordNotice and emptied by Listening::take(). It is global because recordNotice is a
// plain function with no object to store into. Notices stay here until they are taken, even past
// the end of a Listening, so tests empty the list before the part they check.
QList<Notice> g_notices;

// Copies the contents out of the event, which is gone after the call. The event's type decides
// which subclass the cast may assume.
void recordNotice(QAccessibleEvent *event)
{
    Notice notice;
    notice.type = event->type();
    switch (event->type()) {
    case QAccessible::TextInserted: {
        auto *inserted = static_cast<QAccessibleTextInsertEvent *>(event);
        notice.position = inserted->changePosition();
        notice.inserted = inserted->textInserted();
        break;
    }
    case QAccessible::TextRemoved: {
        auto *removed = static_cast<QAccessibleTextRemoveEvent *>(event);
        notice.position = removed->changePosition();
        notice.removed = removed->textRemoved();
        break;
    }
    case QAccessible::TextUpdated: {
        auto *updated = static_cast<QAccessibleTextUpdateEvent *>(event);
        notice.position = updated->changePosition();
        notice.removed = updated->textRemoved();
        notice.inserted = updated->textInserted();
        break;
    }
    case QAccessible::TextSelectionChanged: {
        auto *selection = static_cast<QAccessibleTextSelectionEvent *>(event);
        notice.position = selection->cursorPosition();
        notice.selectionStart = selection->selectionStart();
        notice.selectionEnd = selection->selectionEnd();
        break;
    }
    case QAccessible::TextCaretMoved:
        notice.position = static_cast<QAccessibleTextCursorEvent *>(event)->cursorPosition();
        break;
    // Other events, such as those about focus or names, are dropped, so the lists that tests
    // compare hold just text, caret and selection notices.
    default:
        return;
    }
    g_notices.append(notice);
}

// Stands in for a listening screen reader while it lives: the notices go to g_notices.
class Listening
{
public:
    // Keeps the recorder it replaces, and the destructor puts that one back. Where there was none
    // before, the monitor has no listener again afterwards.
    Listening() { m_previous = MonitorMemoAccessible::setRecorder(recordNotice); }
    ~Listening() { MonitorMemoAccessible::setRecorder(m_previous); }
    Listening(const Listening &) = delete;
    Listening &operator=(const Listening &) = delete;

    // Hands over what has gathered and leaves an empty list, so each call returns only what was
    // told since the one before.
    QList<Notice> take() { return std::exchange(g_notices, {}); }

private:
    MonitorMemoAccessible::Recorder m_previous = nullptr;
};

// Leaves out caret and selection notices but keeps the order, which matters because each position
// is meant for the text as the notices before it left it.
QList<Notice> textNotices(const QList<Notice> &notices)
{
    QList<Notice> text;
    for (const Notice &notice : notices) {
        if (notice.type == QAccessible::TextInserted || notice.type == QAccessible::TextRemoved
            || notice.type == QAccessible::TextUpdated)
            text.append(notice);
    }
    return text;
}

enum class Side { Before, At, After };

// Turns the side of a table row into the matching call of the text interface. The offsets found
// come back through start and end.
QString textNear(QAccessibleTextInterface *text, Side side, int offset, QAccessible::TextBoundaryType type,
                 int *start, int *end)
{
    switch (side) {
    case Side::Before:
        return text->textBeforeOffset(offset, type, start, end);
    case Side::At:
        return text->textAtOffset(offset, type, start, end);
    case Side::After:
        return text->textAfterOffset(offset, type, start, end);
    }
    // Reached only with a value outside the enumeration; the switch handles its three values.
    return {};
}

} // namespace

// Each test builds its own monitor, so text, caret and wrap do not carry over. The clipboard, the
// environment and the list of notices are shared by the whole process; tests that use them set
// them up first.
class TestMonitor : public QObject
{
    Q_OBJECT

private slots:
    void typesReceivedBytes_data();
    void typesReceivedBytes();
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
    void wrapsBlanksOnceTheLineIsFull_data();
    void wrapsBlanksOnceTheLineIsFull();
    void costsWhatIsVisibleOfAnEndlessBlankLine_data();
    void costsWhatIsVisibleOfAnEndlessBlankLine();
    void drawsByteWiseArrivalsOnceAFrame();
    void drawsJustTheLinesThatChanged();
    void drawsBitByBitWhatAWholeDrawingShows_data();
    void drawsBitByBitWhatAWholeDrawingShows();
    void keepsTheNewestTextWithinItsBound_data();
    void keepsTheNewestTextWithinItsBound();
    void keepsTheCaretOnItsTextWhenTheOldestGoes();
    void keepsTheCaretInTheTextWhenItsPlaceGoes();
    void tellsTheOldestGoingAsOneRemoval();
    void offersTheUsualEntriesInItsContextMenu_data();
    void offersTheUsualEntriesInItsContextMenu();
    void opensItsMenuAtTheCaretFromTheKeyboard();
    void copiesSelectsAllAndClearsFromTheMenu();
    void savesTheTextAsShown();
    void saysWhenItCannotSave();
    void asksItsOwnerForWhatIsNotItsOwn_data();
    void asksItsOwnerForWhatIsNotItsOwn();

    void showsToAssistiveTechnologyAsAMultiLineText();
    void isFoundInTheWindowAsMemo1();
    void offersTheTextStraightAfterEachByte();
    void reportsCaretAndSelection();
    void readsTheTextByEveryKindOfBoundary_data();
    void readsTheTextByEveryKindOfBoundary();
    void mapsEveryCharacterToItsCellAndBack();
    void scrollsToASubstring();
    void takesEditsFromAssistiveTechnologyAsTyped();
    void tellsEachPassOfEditsInOneNotice_data();
    void tellsEachPassOfEditsInOneNotice();
    void typesARunAsItsBytesAndTellsItAtItsEnd_data();
    void typesARunAsItsBytesAndTellsItAtItsEnd();
    void tellsCaretAndSelectionOncePerPass();
    void tellsNothingOfEditsMadeWhileNobodyListened();
};

void TestMonitor::typesReceivedBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");
    QTest::newRow("CR adds nothing: two letters, CR, two more stay on one line")
        << QByteArray("ab\rcd") << QStringLiteral("abcd");
    // The length is given because the array would otherwise end at the NUL and the row would test
    // a single letter.
    QTest::newRow("NUL adds nothing") << QByteArray("a\0b", 3) << QStringLiteral("ab");
    QTest::newRow("LF starts a new line") << QByteArray("ab\ncd") << QStringLiteral("ab\ncd");
    QTest::newRow("CR LF is one line break") << QByteArray("ok\r\nok\r\n") << QStringLiteral("ok\nok\n");
    QTest::newRow("backspace deletes the character before the caret") << QByteArray("abc\bd") << QStringLiteral("abd");
    QTest::newRow("backspace joins a line to the one above") << QByteArray("ab\n\bc") << QStringLiteral("abc");
    QTest::newRow("backspace at the start deletes nothing") << QByteArray("\b\bx") << QStringLiteral("x");
    QTest::newRow("tab goes in as a tab") << QByteArray("a\tb") << QStringLiteral("a\tb");
    QTest::newRow("markup is shown as it came") << QByteArray("<b>x</b> &amp; <br>")
                                               << QStringLiteral("<b>x</b> &amp; <br>");
    // The literal is split before the b, which is a hexadecimal digit and would be read as part of
    // the escape for byte 0x7f.
    QTest::newRow("other control bytes add nothing") << QByteArray("a\x01\x07\x0b\x0c\x1b\x7f" "b")
                                                    << QStringLiteral("ab");
    // Six bytes give six characters: each is translated by itself and no sequences are decoded.
    // Invalid UTF-8 such as this must not turn into replacement characters.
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
    // The caret follows the last change. Counted in UTF-16 units, it equals the size of the string
    // because each character here takes one unit.
    QCOMPARE(memo->cursorPosition(), shown.size());
    QCoreApplication::processEvents();
    QCOMPARE(memo->toPlainText(), shown);
}

void TestMonitor::startsAtTheEndOfTheInitialText()
{
    auto memo = makeMemo();
    const QString initial = QStringLiteral("KAVEL system monitor\nkavel.example\n\n");
    memo->setPlainText(initial);
    // Setting the text puts the caret behind it, unlike QPlainTextEdit, which puts it at the
    // start. Bytes received next therefore continue the initial text.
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
    // The first line with its line feed takes positions 0 to 10, and "second" takes 11 to 16,
    // which puts the caret between the word and the blank.
    clickAt(*memo, 17); // "second| line"
    QCOMPARE(memo->cursorPosition(), 17);
    typeBytes(*memo, "XY\r");
    QCOMPARE(memo->toPlainText(), QStringLiteral("first line\nsecondXY line\n"));
    // X and Y move the caret on from 17 to 19. The CR after them neither adds a character nor
    // moves it.
    QCOMPARE(memo->cursorPosition(), 19);
    typeBytes(*memo, "Z");
    QCOMPARE(memo->toPlainText(), QStringLiteral("first line\nsecondXYZ line\n"));
}

// All rows start with "bcd" selected in "abcdef" and the caret at 4. The first byte that has an
// effect removes the selection; the CR row shows that a byte without one leaves both the text and
// the caret alone.
void TestMonitor::replacesASelectionWithTheFirstByte_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<qsizetype>("caret");
    QTest::newRow("a letter replaces it, the next follows it") << QByteArray("XY") << QStringLiteral("aXYef") << qsizetype(3);
    QTest::newRow("backspace deletes just the selection") << QByteArray("\b") << QStringLiteral("aef") << qsizetype(1);
    QTest::newRow("LF replaces it") << QByteArray("\n") << QStringLiteral("a\nef") << qsizetype(2);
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
    // The selection is made with the mouse, which ties the test to the way a user gets there: a
    // click sets the fixed end, and a second one with Shift the moving end.
    clickAt(*memo, 1);
    clickAt(*memo, 4, Qt::ShiftModifier);
    QCOMPARE(memo->selectedText(), QStringLiteral("bcd"));
    typeBytes(*memo, bytes);
    QCOMPARE(memo->toPlainText(), shown);
    QCOMPARE(memo->cursorPosition(), caret);
}

// Line breaks come into the text from received bytes or by pasting. Both the main Enter key and
// the one on the keypad are tried, as they are different keys to Qt.
void TestMonitor::takesNoLineBreakFromTheEnterKey()
{
    auto memo = makeMemo();
    memo->setPlainText(QStringLiteral("ab"));
    QTest::keyClick(memo.get(), Qt::Key_Return);
    QTest::keyClick(memo.get(), Qt::Key_Enter, Qt::KeypadModifier);
    QCOMPARE(memo->toPlainText(), QStringLiteral("ab"));
    QCOMPARE(memo->cursorPosition(), 2);
}

// Follows one text through typing, deleting, copying and pasting: abc becomes abcde, then abcd,
// then bcd after Home and Delete, and at last bcdx and y on two lines after the paste.
void TestMonitor::editsLikeATextBox()
{
    auto memo = makeMemo();
    memo->setPlainText(QStringLiteral("abc"));
    QTest::keyClicks(memo.get(), QStringLiteral("de"));
    QTest::keyClick(memo.get(), Qt::Key_Backspace);
    QCOMPARE(memo->toPlainText(), QStringLiteral("abcd"));
    QTest::keyClick(memo.get(), Qt::Key_Home);
    QTest::keyClick(memo.get(), Qt::Key_Delete);
    QTest::keyClick(memo.get(), Qt::Key_Right, Qt::ShiftModifier);
    QCOMPARE(memo->selectedText(), QStringLiteral("b"));
    QTest::keyClick(memo.get(), Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("b"));

    // The CR LF in the pasted text must become a single line break, just as it does when received.
    QGuiApplication::clipboard()->setText(QStringLiteral("x\r\ny"));
    // End also drops the selection of b; with it still there, the paste would replace that letter.
    QTest::keyClick(memo.get(), Qt::Key_End);
    QTest::keyClick(memo.get(), Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(memo->toPlainText(), QStringLiteral("bcdx\ny"));
    // Received bytes go on where the user left the caret.
    typeBytes(*memo, "!");
    QCOMPARE(memo->toPlainText(), QStringLiteral("bcdx\ny!"));
}

// Text fields commonly select everything when reached with the Tab key. Here the next received
// byte would then wipe the whole text, so focus must leave caret and selection as they were.
void TestMonitor::keepsTheSelectionWhenFocused()
{
    QWidget window;
    auto *other = new QWidget(&window);
    other->setFocusPolicy(Qt::StrongFocus);
    auto *memo = new MonitorMemo(&window);
    memo->setPlainText(QStringLiteral("KAVEL system monitor\n"));
    window.show();
    window.activateWindow();
    // Keyboard focus is given only inside an active window, so the test waits for activation
    // first.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    // The monitor must gain the focus from another widget, or setting it with the Tab reason might
    // change nothing and test nothing.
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
    // Words of 0 to 96 letters give both short and very long lines. The cut to 10000 bytes may
    // fall anywhere in a reply, even between its CR and LF.
    QByteArray burst;
    for (int i = 0; burst.size() < 10000; ++i)
        burst += "reply " + QByteArray::number(i) + " " + QByteArray(i % 97, char('a' + i % 26)) + "\r\n";
    burst.truncate(10000);
    // Removing the CRs is the only difference between the bytes and the text they should give.
    const QString expected = memo->toPlainText() + QString::fromLatin1(QByteArray(burst).replace('\r', ""));
    typeBytes(*memo, burst);
    QCOMPARE(memo->toPlainText(), expected);
    QCoreApplication::processEvents();
    QCOMPARE(memo->toPlainText(), expected);
    // The view has scrolled with the caret.
    const qsizetype caretLine = memo->lineOfPosition(memo->cursorPosition());
    // Makes sure that scrolling was needed at all; with a shorter text the two checks below would
    // hold trivially.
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
        // The character just before a start must still belong to the line above, so the boundary
        // is checked from both sides.
        if (starts[line] > 0)
            QCOMPARE(memo->lineOfPosition(starts[line] - 1), line - 1);
    }
}

// Edits rewrap only the lines they touch; the result must be what wrapping the whole text anew
// gives, wherever the caret stood and however the bytes came in runs.
void TestMonitor::keepsTheWrapInStepWithEdits()
{
    auto memo = makeMemoWithColumns(12);
    // The fixed seed makes each run go through the same edits, so a failure can be repeated.
    QRandomGenerator random(1234);
    // Four blanks make words short enough to wrap often. The backspace joins lines and pulls words
    // back, the CR must do nothing, and the last byte is one from above 0x7f.
    const QByteArray alphabet = "abcdefghij    \t\n\b\r\xb0";
    for (int run = 0; run < 300; ++run) {
        // In about one run of four the caret jumps somewhere else, the end included; otherwise
        // typing goes on where the last run left it.
        if (random.bounded(4) == 0)
            memo->setCursorPosition(random.bounded(int(memo->toPlainText().size()) + 1));
        const int length = random.bounded(1, 40);
        for (int i = 0; i < length; ++i)
            memo->typeChar(static_cast<unsigned char>(alphabet.at(random.bounded(int(alphabet.size())))));
        // Events run only now and then, so changes of several runs pile up before the view is
        // brought up to date.
        if (random.bounded(3) == 0)
            QCoreApplication::processEvents();
        // Compared after every thirtieth run, ten times in all. A second monitor wraps the same
        // text from nothing and serves as the reference.
        if (run % 30 == 29) {
            auto fresh = makeMemoWithColumns(12);
            fresh->setPlainText(memo->toPlainText());
            QCOMPARE(lineOfEveryPosition(*memo), lineOfEveryPosition(*fresh));
        }
    }
}

void TestMonitor::wrapsBlanksOnceTheLineIsFull_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QList<qsizetype>>("starts");
    QTest::newRow("a run of spaces wraps every ten") << QByteArray(25, ' ') << QList<qsizetype>{0, 10, 20};
    // The word takes cells 1 to 10. The first blank, at position 10, hangs past the edge; the two
    // others begin the next line at 11 together with the x.
    QTest::newRow("a word filling the line keeps one blank, the rest wrap")
        << QByteArray("abcdefghij   x") << QList<qsizetype>{0, 11};
    // A tab reaches to the next multiple of eight cells. The first ends at cell 8, and the next
    // would end at 16, past the ten that fit, so each tab gets a line of its own.
    QTest::newRow("tabs wrap when the next stop is past the edge") << QByteArray(5, '\t') << QList<qsizetype>{0, 1, 2, 3, 4};
    // On the first line a blank, a tab and a blank end at cells 1, 8 and 9; the next tab would
    // reach 16 and starts a line at position 3. From there a tab and a blank fill each line, which
    // gives 5, 7, 9 and 11.
    QTest::newRow("spaces and tabs") << blankRun(" \t", 12) << QList<qsizetype>{0, 3, 5, 7, 9, 11};
    // The line feed restarts the count: the run begins at 3, fills ten cells and wraps at 13.
    QTest::newRow("blanks after a line feed") << QByteArray("ab\n" + QByteArray(12, ' ')) << QList<qsizetype>{0, 3, 13};
}

void TestMonitor::wrapsBlanksOnceTheLineIsFull()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QList<qsizetype>, starts);
    auto memo = makeMemoWithColumns(10);
    typeBytes(*memo, bytes);
    QCoreApplication::processEvents();
    // Collects the start of each wrapped line, so a missing or extra line shows in the comparison
    // as well as a shifted one.
    QList<qsizetype> found;
    for (qsizetype line = 0; line < memo->visualLineCount(); ++line)
        found.append(memo->lineStart(line));
    QCOMPARE(found, starts);
}

void TestMonitor::costsWhatIsVisibleOfAnEndlessBlankLine_data()
{
    QTest::addColumn<QByteArray>("pattern");
    QTest::newRow("spaces") << QByteArray(" ");
    QTest::newRow("tabs") << QByteArray("\t");
    QTest::newRow("spaces and tabs") << QByteArray("  \t ");
}

// A noisy line sends blanks and never a line feed: what a byte, a paint or the caret's blink
// costs must stay what the screen holds while the line grows into megabytes.
void TestMonitor::costsWhatIsVisibleOfAnEndlessBlankLine()
{
    QFETCH(QByteArray, pattern);
    auto memo = makeMemo();
    QVERIFY(QTest::qWaitForWindowExposed(memo.get()));
    // Six rounds of this make 1,572,864 characters. The check at the end needs the monitor to hold
    // them all, so its limit on held text must not be lower than that.
    const QByteArray chunk = blankRun(pattern, 256 * 1024);
    for (int round = 0; round < 6; ++round) {
        typeBytes(*memo, chunk);
        QCoreApplication::processEvents();

        // The counters are cleared after the chunk has been dealt with, so they count the work for
        // a single further byte.
        memo->resetWork();
        memo->typeChar(' ');
        // The result is not used. Asking for the line count brings the wrap up to date, in case
        // the byte's share of it was still waiting, so that its cost is counted.
        memo->visualLineCount();
        QVERIFY2(memo->work().laidOut <= screenful(*memo), qPrintable(QString::number(memo->work().laidOut)));

        memo->resetWork();
        // repaint() draws at once and covers the whole viewport, the most expensive case of
        // drawing, without waiting for the frame timer.
        memo->viewport()->repaint();
        QCOMPARE(memo->work().paints, 1);
        QVERIFY2(memo->work().drawn <= screenful(*memo), qPrintable(QString::number(memo->work().drawn)));
    }
    QVERIFY(memo->textLength() >= 6 * chunk.size());
    // The blanks must really have wrapped; drawn as one endless line they could also stay under
    // the limits above.
    QVERIFY(memo->visualLineCount() > 1);
}

void TestMonitor::drawsByteWiseArrivalsOnceAFrame()
{
    auto memo = makeMemo();
    QVERIFY(QTest::qWaitForWindowExposed(memo.get()));
    memo->clearFocus(); // no caret blinking into the count
    // Looked up by object name, so the monitor's timer has to keep this one.
    auto *frame = memo->findChild<QTimer *>(QStringLiteral("frameTimer"));
    QVERIFY(frame);
    // The first drawing after showing the window may still be under way; it must be over before
    // the counters are cleared.
    QTRY_VERIFY(!frame->isActive());
    QCoreApplication::processEvents();
    memo->resetWork();

    for (const char byte : QByteArray("reply 42 ok\r\n")) {
        memo->typeChar(static_cast<unsigned char>(byte));
        // Plays the pass of the event loop that would follow each byte. The frame timer gets no
        // chance to fire, which keeps the count of paints at zero whatever the machine's speed.
        passWithoutTimers();
    }
    // Each byte is in the text at once; drawing waits for the frame.
    QVERIFY(memo->toPlainText().endsWith(QStringLiteral("reply 42 ok\n")));
    QCOMPARE(memo->work().paints, 0);
    // Keeps the event loop running until the paint arrives. All twelve bytes must come out in this
    // single one.
    QTRY_COMPARE(memo->work().paints, 1);
    // Once drawn, nothing is left to wake the monitor.
    QVERIFY(!frame->isActive());
    // Leaves time for a surplus frame to show itself; one that came late would raise the count.
    QTest::qWait(100);
    QCOMPARE(memo->work().paints, 1);
    QVERIFY(!frame->isActive());
}

void TestMonitor::drawsJustTheLinesThatChanged()
{
    auto memo = makeMemo();
    QVERIFY(QTest::qWaitForWindowExposed(memo.get()));
    memo->clearFocus();
    // Forty lines are more than the view holds, so the caret's line is near the bottom and a full
    // redraw would be clearly taller than the area allowed below.
    for (int i = 0; i < 40; ++i)
        typeBytes(*memo, "line " + QByteArray::number(i) + "\r\n");
    auto *frame = memo->findChild<QTimer *>(QStringLiteral("frameTimer"));
    QTRY_VERIFY(!frame->isActive());
    QCoreApplication::processEvents();

    // Installed only now, when earlier frames are done, so that the list holds just the paint
    // caused by the two letters.
    PaintRecorder paints(memo->viewport());
    typeBytes(*memo, "OK");
    // Two letters give one paint, and the wait ends as soon as it has come.
    QTRY_COMPARE(paints.areas.size(), 1);
    // The caret's line and the one above, which a rewrap may touch: not the whole view.
    const int lineHeight = memo->cursorRect().height();
    QVERIFY2(paints.areas.first().height() <= 2 * lineHeight,
             qPrintable(QStringLiteral("%1 px").arg(paints.areas.first().height())));
    // A small area alone would prove little; it must also be the one where the letters and the
    // caret are.
    QVERIFY(paints.areas.first().contains(memo->cursorRect()));
}

void TestMonitor::drawsBitByBitWhatAWholeDrawingShows_data()
{
    QTest::addColumn<int>("columns");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("replies, one line after another") << 40 << QByteArray("reply 0123456789 ok\r\nreply 42\r\nok\r\n");
    // Nine letters and a blank fill the ten cells. The j no longer fits, so "efghij" moves to the
    // second line; two backspaces make it fit again and it returns. Both lines change on screen
    // although only one character was typed or removed.
    QTest::newRow("a word pushed onto the next line, then pulled back")
        << 10 << QByteArray("abcd efghij\b\bx");
    QTest::newRow("a word longer than the line") << 10 << QByteArray("0123456789abcdefghij\b\b\b\b\b\b\b\b\b\b\b");
    QTest::newRow("tabs and blanks") << 12 << QByteArray("a\tb\tc\b\b  \t\td\b\b\b\be");
    QTest::newRow("high bytes") << 10 << QByteArray("\xb0\xb1\xb2\xdb x\xc9\xcd\xbb\b\b\b");
    QTest::newRow("line feeds and backspaces across them") << 20 << QByteArray("ab\n\ncd\b\b\b\bef\n");
}

// The monitor draws only what changed since its last frame; on screen that must add up to what
// drawing it whole shows, after every byte.
void TestMonitor::drawsBitByBitWhatAWholeDrawingShows()
{
    QFETCH(int, columns);
    QFETCH(QByteArray, bytes);
    auto memo = makeMemoWithColumns(columns);
    QVERIFY(QTest::qWaitForWindowExposed(memo.get()));
    memo->clearFocus(); // no caret blinking between the two pictures
    auto *frame = memo->findChild<QTimer *>(QStringLiteral("frameTimer"));
    // Takes the picture from the screen, that is, the sum of all partial paints so far, and cuts
    // out the viewport. Stale pixels that a paint failed to cover are still in it.
    const auto onScreen = [&] {
        const QImage window = memo->screen()->grabWindow(memo->winId()).toImage();
        return window.copy(QRect(memo->viewport()->mapTo(memo.get(), QPoint(0, 0)), memo->viewport()->size()))
            .convertToFormat(QImage::Format_RGB32);
    };
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        // One byte per step, so that a wrong partial paint is found at the byte that caused it and
        // not hidden by a later one.
        memo->typeChars(bytes.mid(i, 1));
        // The timer must have run out and its paint events must be delivered before the screen is
        // read, or the picture would show the frame before.
        QTRY_VERIFY(!frame->isActive());
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        const QImage drawn = onScreen();
        // grab() renders the whole viewport anew into a picture of its own, independent of what
        // was painted before. Both pictures are brought to one format so that they can be compared
        // pixel by pixel.
        const QImage whole = memo->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        QVERIFY2(drawn == whole, qPrintable(QStringLiteral("after byte %1 of %2").arg(i + 1).arg(bytes.size())));
    }
}

void TestMonitor::keepsTheNewestTextWithinItsBound_data()
{
    QTest::addColumn<QByteArray>("pattern");
    QTest::addColumn<qsizetype>("bytes");
    const qsizetype chars = 3 * MonitorMemo::kMaxHeldChars;
    QTest::newRow("replies in lines") << QByteArray("reply 0123456789 ok\r\n") << chars;
    QTest::newRow("one line of blanks") << QByteArray(" \t  ") << chars;
    // Line feeds alone reach the limit on lines long before the one on characters, so this row is
    // measured by lines.
    QTest::newRow("line feeds only") << QByteArray("\n") << 3 * MonitorMemo::kMaxHeldLines;
}

// Three times the bound fed in: what is held stays at the bound, and it is the newest text.
void TestMonitor::keepsTheNewestTextWithinItsBound()
{
    QFETCH(QByteArray, pattern);
    QFETCH(qsizetype, bytes);
    auto memo = makeMemo();
    memo->setPlainText(QString());
    // Numbered, so that what is kept can be told from what went.
    QByteArray fed;
    // The spare bytes leave room for the last pattern and its number, which may go past the wanted
    // size.
    fed.reserve(bytes + 64);
    // A number goes in front of every 64th pattern. Without the numbers the text would repeat
    // itself, and a wrong stretch of it could pass for the newest.
    for (qsizetype n = 0; fed.size() < bytes; ++n)
        fed += (n % 64 == 0 ? QByteArray::number(n) : QByteArray()) + pattern;
    // Fed in pieces with events in between, so that trimming, wrapping and scrolling take turns as
    // they do in real reception.
    for (qsizetype at = 0; at < fed.size(); at += 2048) {
        typeBytes(*memo, fed.mid(at, 2048));
        QCoreApplication::processEvents();
    }
    const QString expected = QString::fromLatin1(fed).remove(QLatin1Char('\r'));
    const qsizetype held = memo->textLength();
    QVERIFY2(held <= MonitorMemo::kMaxHeldChars, qPrintable(QString::number(held)));
    QVERIFY(memo->visualLineCount() <= MonitorMemo::kMaxHeldLines);
    // The oldest text goes in blocks, not character by character, so the held amount moves between
    // the limit and about one block below it. The lower bound catches a trim that throws away too
    // much.
    if (pattern != "\n")
        QVERIFY2(held >= MonitorMemo::kMaxHeldChars - MonitorMemo::kTrimChars - 1024, qPrintable(QString::number(held)));
    else
        QVERIFY(memo->visualLineCount() >= MonitorMemo::kMaxHeldLines - MonitorMemo::kMaxHeldLines / 8);
    // Whatever its length, the held text must be the tail of what was fed, with no gap and nothing
    // altered.
    QVERIFY(memo->toPlainText() == expected.right(held));
    // The caret still ends the text and is in view.
    QCOMPARE(memo->cursorPosition(), held);
    QVERIFY(caretInView(*memo));
}

void TestMonitor::keepsTheCaretOnItsTextWhenTheOldestGoes()
{
    auto memo = makeMemo();
    QString text;
    // Stops less than 1000 characters short of the limit, so the bytes typed later are sure to go
    // over it.
    for (int i = 0; text.size() < MonitorMemo::kMaxHeldChars - 1000; ++i)
        text += QStringLiteral("reply %1 from the unit, all well so far\n").arg(i);
    const QString marker = QStringLiteral("<here>");
    // Far enough from the start that a trim of the oldest text does not reach the marker.
    const qsizetype at = text.size() - 50'000;
    text.insert(at, marker);
    memo->setPlainText(text);
    memo->setCursorPosition(at + marker.size());
    QCoreApplication::processEvents();

    // Bytes typed in at the caret push the text over the bound.
    const QByteArray typed = blankRun("abc ", MonitorMemo::kTrimChars / 2);
    for (int round = 0; round < 3; ++round) {
        typeBytes(*memo, typed);
        QCoreApplication::processEvents();
    }
    QVERIFY(memo->textLength() <= MonitorMemo::kMaxHeldChars);
    QVERIFY(memo->textLength() < text.size()); // the oldest went
    const qsizetype caret = memo->cursorPosition();
    const QString all = memo->toPlainText();
    // All typed bytes lie between the marker and the caret, so the marker must be found exactly
    // that far back, although its position from the start has changed with the trim.
    QCOMPARE(all.mid(caret - 3 * typed.size() - marker.size(), marker.size()), marker);
    // The text behind the caret must be untouched, right to its end.
    QCOMPARE(all.mid(caret), text.mid(at + marker.size()));
    QVERIFY(caretInView(*memo));
}

// The caret stood in the oldest text: it goes to the start of what is kept, and the bytes after
// the trim go in there, as they would at any caret.
void TestMonitor::keepsTheCaretInTheTextWhenItsPlaceGoes()
{
    auto memo = makeMemo();
    // Ten characters below the limit, all in one line without a break, so the trim finds no line
    // end to cut at.
    memo->setPlainText(QString(MonitorMemo::kMaxHeldChars - 10, QLatin1Char('x')));
    memo->setCursorPosition(5);
    QCoreApplication::processEvents();
    // Ten bytes reach the limit and the eleventh exceeds it by one. The caret has moved from 5 to
    // 16 by then, still inside the oldest text.
    typeBytes(*memo, QByteArray(11, 'a')); // the last one tips it over
    QVERIFY(memo->textLength() <= MonitorMemo::kMaxHeldChars);
    QCOMPARE(memo->cursorPosition(), 0);
    typeBytes(*memo, "ok");
    QCoreApplication::processEvents();
    QVERIFY(memo->toPlainText().startsWith(QStringLiteral("okxxx")));
    QCOMPARE(memo->cursorPosition(), 2);
    // The view has to follow the caret to the top instead of staying at the end of the text.
    QCOMPARE(memo->firstVisibleLine(), 0);
}

// A reader that keeps its own copy of the text has to learn of the trim, or all positions told
// afterwards would be off by the length that went.
void TestMonitor::tellsTheOldestGoingAsOneRemoval()
{
    Listening listening;
    auto memo = makeMemo();
    QString text;
    for (int i = 0; text.size() < MonitorMemo::kMaxHeldChars - 10; ++i)
        text += QStringLiteral("reply %1 from the unit, all well so far\n").arg(i);
    // Cut to the exact length, because the test depends on which byte goes over the limit.
    text.truncate(MonitorMemo::kMaxHeldChars - 10);
    memo->setPlainText(text);
    QCoreApplication::processEvents();
    // Throws away what filling the monitor has caused.
    listening.take();

    typeBytes(*memo, "0123456789ok");
    QCoreApplication::processEvents();
    const QList<Notice> told = textNotices(listening.take());
    // The trim splits the pass in three: what was typed up to it, the removal, and what was typed
    // after it. A removal in the middle of one insertion could not be told in a single notice.
    QCOMPARE(told.size(), 3);
    // Ten characters fill the room that is left and the eleventh, the o, sets off the trim, so the
    // first notice ends with it.
    QCOMPARE(told[0], insertNotice(int(text.size()), QStringLiteral("0123456789ok").left(11)));
    QCOMPARE(told[1].type, QAccessible::TextRemoved);
    QCOMPARE(told[1].position, 0);
    // The k is told at its place after the removal, which is the last position of the shortened
    // text.
    QCOMPARE(told[2], insertNotice(memo->textLength() - 1, QStringLiteral("k")));
    // Applies the notices in order to the text known before, as a screen reader would; the result
    // must be the monitor's text.
    QString applied = text;
    for (const Notice &notice : told)
        applied.replace(notice.position, notice.removed.size(), notice.inserted);
    QVERIFY(applied == memo->toPlainText());
}

void TestMonitor::offersTheUsualEntriesInItsContextMenu_data()
{
    QTest::addColumn<bool>("selected");
    QTest::newRow("nothing selected: no copy") << false;
    QTest::newRow("text selected: copy") << true;
}

void TestMonitor::offersTheUsualEntriesInItsContextMenu()
{
    QFETCH(bool, selected);
    auto memo = makeMemo();
    new MonitorMenu(memo.get());
    memo->setPlainText(QStringLiteral("reply ok\n"));
    if (selected)
        memo->setSelection(0, 5);
    QStringList entries;
    QList<bool> enabled;
    // The entries are read while the menu is open, since their state may be brought up to date
    // only on opening. Separators and hidden entries are passed over.
    withContextMenu(*memo, [&](QMenu *menu) {
        for (QAction *action : menu->actions()) {
            if (!action->isSeparator() && action->isVisible()) {
                entries << action->text();
                enabled << action->isEnabled();
            }
        }
        // The menu has to be closed here, or withContextMenu would wait in it for ever.
        menu->close();
    });
    QCOMPARE(entries, (QStringList{QStringLiteral("Copy"), QStringLiteral("Select All"), QStringLiteral("Clear"),
                                   QStringLiteral("Save As\u2026"), QStringLiteral("Log to File\u2026"),
                                   QStringLiteral("Stop Logging"), QStringLiteral("Record to Script\u2026"),
                                   QStringLiteral("Port\u2026")}));
    // Nothing is logged: there is nothing to stop.
    QCOMPARE(enabled, (QList<bool>{selected, true, true, true, true, false, true, true}));
}

// A menu opened by key has no mouse position to go by, so it belongs just below the caret. The
// event sent carries the centre of the view, which shows that its position is not used.
void TestMonitor::opensItsMenuAtTheCaretFromTheKeyboard()
{
    auto memo = makeMemo();
    new MonitorMenu(memo.get());
    memo->setPlainText(QStringLiteral("reply ok\nsecond line"));
    memo->setCursorPosition(3);
    QCoreApplication::processEvents();
    // Read before the menu opens, in screen coordinates, since that is what a popup's position is
    // given in.
    const QPoint caret = memo->viewport()->mapToGlobal(memo->cursorRect().bottomLeft());
    QPoint opened;
    withContextMenu(
        *memo,
        [&](QMenu *menu) {
            opened = menu->pos();
            menu->close();
        },
        QContextMenuEvent::Keyboard);
    QCOMPARE(opened, caret);
}

void TestMonitor::copiesSelectsAllAndClearsFromTheMenu()
{
    Listening listening;
    auto memo = makeMemo();
    new MonitorMenu(memo.get());
    memo->setPlainText(QStringLiteral("first\nsecond\n"));
    // "first" and its line feed take positions 0 to 5, so 6 to 12 is the word "second".
    memo->setSelection(6, 12);
    // Emptied first, so that text left by an earlier test cannot pass for the copy.
    QApplication::clipboard()->clear();
    // Triggered directly, without opening the menu: the action has to look at the selection by
    // itself.
    menuAction(*memo, "copyAction")->trigger();
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("second"));

    menuAction(*memo, "selectAllAction")->trigger();
    QCOMPARE(memo->selectedText(), QStringLiteral("first\nsecond\n"));
    QCoreApplication::processEvents();
    listening.take();

    // Chosen through the open menu with everything selected. Clearing must remove the whole text
    // and tell it as one removal from position 0.
    withContextMenu(*memo, [](QMenu *menu) { choose(menu, QStringLiteral("clearAction")); });
    QCOMPARE(memo->toPlainText(), QString());
    QCOMPARE(memo->cursorPosition(), 0);
    QVERIFY(!memo->hasSelectedText());
    QCoreApplication::processEvents();
    QCOMPARE(textNotices(listening.take()), QList<Notice>{removeNotice(0, QStringLiteral("first\nsecond\n"))});
    // Received bytes start anew at the top.
    typeBytes(*memo, "ok");
    QCOMPARE(memo->toPlainText(), QStringLiteral("ok"));
}

void TestMonitor::savesTheTextAsShown()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    auto memo = makeMemo();
    auto *menu = new MonitorMenu(memo.get());
    // The literal is split because C is a hexadecimal digit and would be read as part of the
    // escape before it.
    typeBytes(*memo, "KAVEL \xf8" "C\r\n\tok\n");
    memo->setSelection(0, 3); // a selection does not narrow what is saved
    const QString fileName = dir.filePath(QStringLiteral("monitor.txt"));
    int asked = 0;
    // Takes the place of the file dialog. The counter shows that the action asks once; an empty
    // name, as further below, stands for a cancelled dialog.
    menu->setSaveFileChooser([&](QWidget *) {
        ++asked;
        return fileName;
    });
    menuAction(*memo, "saveAsAction")->trigger();
    QCOMPARE(asked, 1);
    QFile file(fileName);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Read back as UTF-8: the degree sign arrived as one byte and must be two in the file, while
    // line feed and tab stay as they are.
    QCOMPARE(QString::fromUtf8(file.readAll()), QStringLiteral("KAVEL \u00b0C\n\tok\n"));
    file.close();

    // Long enough to be written in parts, with pairs of surrogates across some of the seams.
    QString pasted;
    // Each repeat is three UTF-16 units, an x and a pair of surrogates. A seam whose offset leaves
    // 2 when divided by 3 falls inside a pair; encoding the parts separately would turn both
    // halves into replacement characters.
    while (pasted.size() < 300'000)
        pasted += QStringLiteral("x\U0001F600");
    memo->setPlainText(pasted);
    menuAction(*memo, "saveAsAction")->trigger();
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(QString::fromUtf8(file.readAll()) == pasted);
    file.close();
    // A short text saved over the long one: what remained of the old contents would show in the
    // comparison after the cancelled save.
    memo->setPlainText(QStringLiteral("KAVEL \u00b0C\n\tok\n"));
    menuAction(*memo, "saveAsAction")->trigger();

    // Cancelled: nothing written.
    menu->setSaveFileChooser([](QWidget *) { return QString(); });
    // The text now differs from the file, so a save carried out in spite of the cancelling would
    // be noticed.
    typeBytes(*memo, "more");
    menuAction(*memo, "saveAsAction")->trigger();
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(file.readAll()), QStringLiteral("KAVEL \u00b0C\n\tok\n"));
}

void TestMonitor::saysWhenItCannotSave()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    auto memo = makeMemo();
    auto *menu = new MonitorMenu(memo.get());
    typeBytes(*memo, "reply");
    // The folder "missing" does not exist and the monitor is not expected to create it, which
    // makes opening the file fail for any user, root included.
    const QString fileName = dir.filePath(QStringLiteral("missing/monitor.txt"));
    menu->setSaveFileChooser([&](QWidget *) { return fileName; });
    QList<SeenBox> seen;
    // Arranged before the save, because the message box appears while the action is still running
    // and has to be answered there.
    acceptMessageBoxes(&seen);
    menuAction(*memo, "saveAsAction")->trigger();
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen[0].icon, QMessageBox::Warning);
    QVERIFY2(seen[0].text.contains(fileName), qPrintable(seen[0].text));
    // A failed save must leave neither a file nor a changed text behind.
    QVERIFY(!QFile::exists(fileName));
    QCOMPARE(memo->toPlainText(), QStringLiteral("reply"));
}

// The columns count the requests for the log and the port; stopping has no column and is worked
// out from the action's name in the test.
void TestMonitor::asksItsOwnerForWhatIsNotItsOwn_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("logRequests");
    QTest::addColumn<int>("portRequests");
    QTest::newRow("Log to File: the log") << QStringLiteral("logToFileAction") << 1 << 0;
    QTest::newRow("Port: the port") << QStringLiteral("portAction") << 0 << 1;
    QTest::newRow("Stop Logging: the log") << QStringLiteral("stopLoggingAction") << 0 << 0;
}

void TestMonitor::asksItsOwnerForWhatIsNotItsOwn()
{
    QFETCH(QString, action);
    QFETCH(int, logRequests);
    QFETCH(int, portRequests);
    auto memo = makeMemo();
    auto *menu = new MonitorMenu(memo.get());
    // Watching all three signals shows both that the chosen entry sends its own and that it sends
    // no other.
    QSignalSpy log(menu, &MonitorMenu::logToFileRequested);
    QSignalSpy port(menu, &MonitorMenu::portRequested);
    QSignalSpy stop(menu, &MonitorMenu::stopLoggingRequested);
    // The menu asks this function for the state of the log. A file name in the answer means that
    // logging is on, which is what makes Stop Logging available to choose.
    menu->setLogState([] { return MonitorMenu::LogState{QStringLiteral("/var/log/a&b.log"), {}}; });
    withContextMenu(*memo, [&](QMenu *menu) { choose(menu, action); });
    QCOMPARE(log.count(), logRequests);
    QCOMPARE(port.count(), portRequests);
    // Exactly one stop request for its own row and none for the two others.
    QCOMPARE(stop.count(), int(action == QLatin1String("stopLoggingAction")));
    // An ampersand in the file's name shows as itself.
    QCOMPARE(memo->findChild<QAction *>(QStringLiteral("stopLoggingAction"))->text(),
             QStringLiteral("Stop Logging to /var/log/a&&b.log"));
}

// Checks what a screen reader is told about the widget as a whole: one editable text of several
// lines, with a name and without children.
void TestMonitor::showsToAssistiveTechnologyAsAMultiLineText()
{
    auto memo = makeMemo();
    QAccessibleInterface *iface = accessible(*memo);
    QVERIFY(iface);
    QVERIFY(iface->isValid());
    QCOMPARE(iface->object(), memo.get());
    QCOMPARE(iface->role(), QAccessible::EditableText);
    const QAccessible::State state = iface->state();
    QVERIFY(state.multiLine);
    QVERIFY(state.editable);
    QVERIFY(!state.readOnly);
    QVERIFY(state.focusable);
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Monitor"));
    QVERIFY(iface->textInterface());
    QVERIFY(iface->editableTextInterface());
    // The viewport and the hidden scroll bars are no separate things to the reader.
    QCOMPARE(iface->childCount(), 0);

    // A name set by the application replaces the built-in one, and the same interface object must
    // answer with it at once.
    memo->setAccessibleName(QStringLiteral("Replies"));
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Replies"));
}

void TestMonitor::isFoundInTheWindowAsMemo1()
{
    // Set before the form is made, so that it finds no real serial port to open. The variable
    // stays set for the rest of the process.
    qputenv("KAVEL_COM2", "/nonexistent");
    TForm1::Platform platform;
    // The process number makes the key differ between test runs that go on at the same time.
    platform.instanceKey = QStringLiteral("tst_monitor-%1").arg(QCoreApplication::applicationPid());
    // The platform is moved into the form, so its contents must not be relied on after this line.
    TForm1 form(std::move(platform));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto *memo = form.findChild<MonitorMemo *>(QStringLiteral("Memo1"));
    QVERIFY(memo);

    // Walk the window's tree the way a screen reader does, from the top.
    QList<QAccessibleInterface *> pending{QAccessible::queryAccessibleInterface(&form)};
    QAccessibleInterface *found = nullptr;
    while (!pending.isEmpty() && !found) {
        QAccessibleInterface *node = pending.takeFirst();
        if (node->object() == memo)
            found = node;
        for (int i = 0; i < node->childCount(); ++i) {
            // An interface may report a child and still return null for it, so the pointer is
            // checked before it is queued.
            if (QAccessibleInterface *child = node->child(i))
                pending.append(child);
        }
    }
    QVERIFY(found);
    QCOMPARE(found->role(), QAccessible::EditableText);
    QVERIFY(found->state().multiLine);
    QVERIFY(found->textInterface());
    // An end of -1 means the end of the text.
    const QString text = found->textInterface()->text(0, -1);
    QVERIFY2(text.startsWith(QStringLiteral("KAVEL system monitor\n")), qPrintable(text));
    QCOMPARE(text, memo->toPlainText());
    QCOMPARE(found->textInterface()->cursorPosition(), text.size());
}

void TestMonitor::offersTheTextStraightAfterEachByte()
{
    auto memo = makeMemo();
    memo->setPlainText(QStringLiteral("KAVEL system monitor\n"));
    QAccessibleTextInterface *text = accessible(*memo)->textInterface();
    // A mix of cases: CR LF, a high byte, a tab and a letter that a backspace takes back.
    QByteArray typed = "OK\r\n\x82t\tA\bB";
    QString expected = memo->toPlainText();
    for (const char byte : typed) {
        memo->typeChar(static_cast<unsigned char>(byte));
        expected = memo->toPlainText();
        // Checked after each byte with no event loop in between. The interface must read the live
        // text, not a copy that is brought up to date later.
        QCOMPARE(text->characterCount(), expected.size());
        QCOMPARE(text->text(0, text->characterCount()), expected);
        QCOMPARE(text->text(0, -1), expected);
        QCOMPARE(text->cursorPosition(), memo->cursorPosition());
    }
    QCOMPARE(expected, QStringLiteral(u"KAVEL system monitor\nOK\nét\tB"));
    // "KAVEL system monitor" with its line feed takes 21 characters, so 21 to 24 are the first
    // ones received.
    QCOMPARE(text->text(21, 24), QStringLiteral("OK\n"));
    // Out of range asks get what there is, never more.
    QCOMPARE(text->text(-5, 2), QStringLiteral("KA"));
    QCOMPARE(text->text(expected.size() - 1, expected.size() + 10), QStringLiteral("B"));
    // A start behind the end gives an empty text; the two offsets are not swapped.
    QCOMPARE(text->text(8, 3), QString());
}

void TestMonitor::reportsCaretAndSelection()
{
    auto memo = makeMemo();
    memo->setPlainText(QStringLiteral("abcdef\nghi"));
    QCoreApplication::processEvents();
    QAccessibleTextInterface *text = accessible(*memo)->textInterface();
    QCOMPARE(text->selectionCount(), 0);
    int start = -1;
    int end = -1;
    // Without a selection both ends come back as 0 and not as the caret's position, which is 10
    // here. Starting from -1 shows that they were written at all.
    text->selection(0, &start, &end);
    QCOMPARE(std::pair(start, end), std::pair(0, 0));

    clickAt(*memo, 1);
    QCOMPARE(text->cursorPosition(), 1);
    clickAt(*memo, 4, Qt::ShiftModifier);
    QCOMPARE(text->selectionCount(), 1);
    text->selection(0, &start, &end);
    QCOMPARE(std::pair(start, end), std::pair(1, 4));
    QCOMPARE(text->cursorPosition(), 4);

    // A selection made by the reader is the user's selection, the caret at its end.
    text->setSelection(0, 2, 9);
    QCOMPARE(memo->selectedText(), QStringLiteral("cdef\ngh"));
    QCOMPARE(memo->cursorPosition(), 9);
    text->removeSelection(0);
    QVERIFY(!memo->hasSelectedText());
    // Taking the selection away leaves the caret at 9 instead of sending it back to where the
    // selection began.
    QCOMPARE(memo->cursorPosition(), 9);

    // Moving the caret from the reader moves where received bytes go.
    text->setCursorPosition(3);
    typeBytes(*memo, "X");
    QCOMPARE(memo->toPlainText(), QStringLiteral("abcXdef\nghi"));
    QCOMPARE(text->cursorPosition(), 4);
}

// Where each boundary lies is the core's to find; here each kind of boundary the bridge asks
// for reaches it, over the lines as the monitor wraps them, with the offsets that stand for the
// caret and the end.
void TestMonitor::readsTheTextByEveryKindOfBoundary_data()
{
    // Side and boundary travel as int because neither enumeration is registered as a type for test
    // columns; the test casts them back.
    QTest::addColumn<int>("side");
    QTest::addColumn<int>("boundary");
    QTest::addColumn<int>("offset");
    QTest::addColumn<QString>("found");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");
    // Wrapped at 10 cells: "hello " | "world foo\n" | "abcdefghij" | "klmno"; the caret at the end.
    auto row = [](const char *name, Side side, int boundary, int offset, const char *found, int start, int end) {
        QTest::newRow(name) << int(side) << boundary << offset << QString::fromLatin1(found) << start << end;
    };
    row("character", Side::At, QAccessible::CharBoundary, 0, "h", 0, 1);
    // Offset 8 is inside "world", which runs from 6 to 11. The end is exclusive and the blank or
    // line feed after a word is not part of it.
    row("word", Side::At, QAccessible::WordBoundary, 8, "world", 6, 11);
    // The sentence reaches over the wrap and ends after the line feed, so a wrapped line does not
    // break it.
    row("sentence", Side::At, QAccessible::SentenceBoundary, 3, "hello world foo\n", 0, 16);
    row("line as wrapped", Side::At, QAccessible::LineBoundary, 6, "world foo\n", 6, 16);
    // Offset 7 lies on the second wrapped line. Before and after mean the neighbouring lines, not
    // the text on either side of the offset.
    row("line before", Side::Before, QAccessible::LineBoundary, 7, "hello ", 0, 6);
    row("line after", Side::After, QAccessible::LineBoundary, 7, "abcdefghij", 16, 26);
    row("paragraph", Side::At, QAccessible::ParagraphBoundary, 3, "hello world foo\n", 0, 16);
    row("whole text without boundary", Side::At, QAccessible::NoBoundary, 9,
        "hello world foo\nabcdefghijklmno", 0, 31);
    // The caret stands at 31, the end of the text, and the word before it begins at 16. The wrap
    // at 26 does not split the word.
    row("-2 is the caret", Side::Before, QAccessible::WordBoundary, -2, "abcdefghijklmno", 16, 31);
    row("-2 is the caret's line", Side::At, QAccessible::LineBoundary, -2, "klmno", 26, 31);
    row("-1 is the end's line", Side::At, QAccessible::LineBoundary, -1, "klmno", 26, 31);
    // The text has 31 characters, so 32 is past even the end position. Nothing is found, and both
    // offsets come back as -1.
    row("offset past the end", Side::At, QAccessible::LineBoundary, 32, "", -1, -1);
    row("offset before the start", Side::At, QAccessible::WordBoundary, -3, "", -1, -1);
}

void TestMonitor::readsTheTextByEveryKindOfBoundary()
{
    QFETCH(int, side);
    QFETCH(int, boundary);
    QFETCH(int, offset);
    QFETCH(QString, found);
    QFETCH(int, start);
    QFETCH(int, end);
    auto memo = makeMemoWithColumns(10);
    typeBytes(*memo, "hello world foo\nabcdefghijklmno");
    QAccessibleTextInterface *text = accessible(*memo)->textInterface();
    // A value that no row expects, so that offsets left unwritten are noticed.
    int gotStart = -7;
    int gotEnd = -7;
    // Asked straight after typing, without a pass of the event loop: the line boundaries must
    // already be those of the new text.
    const QString got = textNear(text, Side(side), offset, QAccessible::TextBoundaryType(boundary), &gotStart, &gotEnd);
    QCOMPARE(got, found);
    QCOMPARE(std::pair(gotStart, gotEnd), std::pair(start, end));
}

void TestMonitor::mapsEveryCharacterToItsCellAndBack()
{
    auto memo = makeMemoWithColumns(12);
    // Holds a tab in mid-line, a word longer than the line, an empty line, two tabs in a row and
    // characters from high bytes, so that the mapping is tried where cells and characters do not
    // go one to one.
    typeBytes(*memo, "ab\tcd efgh ijklmnopqrstu\n\nx\t\ty \xdb\xb0 end");
    QCoreApplication::processEvents();
    QAccessibleTextInterface *text = accessible(*memo)->textInterface();
    const QString shown = memo->toPlainText();
    // The accessibility interface speaks in screen coordinates, so the viewport's corner is needed
    // to get back to the view's own.
    const QPoint origin = memo->viewport()->mapToGlobal(QPoint(0, 0));
    const int cell = memo->fontMetrics().horizontalAdvance(QLatin1Char('M'));
    for (int i = 0; i < shown.size(); ++i) {
        const QRect rect = text->characterRect(i);
        // Also holds for a line feed, which has no picture of its own but must still have a cell
        // for a reader to point at.
        QVERIFY2(rect.width() >= cell && rect.height() > 0, qPrintable(QString::number(i)));
        // The character stands on the line the caret says it is on.
        QCOMPARE((rect.top() - origin.y()) / rect.height(), int(memo->lineOfPosition(i) - memo->firstVisibleLine()));
        // The way back from the cell must lead to the same character; here the corner is used even
        // when part of the cell is out of view.
        QCOMPARE(text->offsetAtPoint(rect.topLeft()), i);
        // A blank may hang past the right edge, where nothing can be pointed at.
        const QRect shownPart = rect & QRect(origin, memo->viewport()->size());
        QCOMPARE(text->offsetAtPoint(shownPart.center()), i);
        // QRect's bottom right is the last pixel inside, so a cell must own its area up to its
        // edges.
        QCOMPARE(text->offsetAtPoint(shownPart.bottomRight()), i);
    }
    // A tab is as wide as the cells it fills.
    QCOMPARE(text->characterRect(2).width(), 6 * cell);
    // Points left of the view or below the last line belong to no character and must not be
    // rounded to the nearest one.
    QCOMPARE(text->offsetAtPoint(origin + QPoint(-5, 5)), -1);
    QCOMPARE(text->offsetAtPoint(origin + QPoint(memo->viewport()->width() / 2, memo->viewport()->height() - 1)), -1);
}

void TestMonitor::scrollsToASubstring()
{
    auto memo = makeMemo();
    QByteArray burst;
    // No line is long enough to wrap, so the number in the text is also the number of the line in
    // the view, counted from 0.
    for (int i = 0; i < 200; ++i)
        burst += "line " + QByteArray::number(i) + "\r\n";
    typeBytes(*memo, burst);
    QCoreApplication::processEvents();
    QVERIFY(memo->firstVisibleLine() > 0);
    QAccessibleTextInterface *text = accessible(*memo)->textInterface();
    const int line42 = int(memo->toPlainText().indexOf(QStringLiteral("line 42\n")));
    text->scrollToSubstring(line42, line42 + 7);
    // A place above the view becomes its first line.
    QCOMPARE(memo->firstVisibleLine(), 42);
    // The caret is still at the end of the text. Work left for the event loop must not scroll the
    // view back to it.
    QCoreApplication::processEvents();
    QCOMPARE(memo->firstVisibleLine(), 42);
    const QRect cell = memo->characterRect(line42);
    QVERIFY(memo->viewport()->rect().contains(cell));
    // The last character lies below the view, so this time the text's last line ends up at the
    // bottom.
    text->scrollToSubstring(text->characterCount() - 1, text->characterCount());
    QCOMPARE(memo->firstVisibleLine() + memo->visibleLineCapacity() - 1, memo->visualLineCount() - 1);
}

void TestMonitor::takesEditsFromAssistiveTechnologyAsTyped()
{
    auto memo = makeMemo();
    memo->setPlainText(QStringLiteral("abcdef"));
    QAccessibleEditableTextInterface *edit = accessible(*memo)->editableTextInterface();
    // The CR LF becomes one line break, so three characters go in and the caret moves from 3 to 6.
    edit->insertText(3, QStringLiteral("x\r\ny"));
    QCOMPARE(memo->toPlainText(), QStringLiteral("abcx\nydef"));
    QCOMPARE(memo->cursorPosition(), 6);
    edit->deleteText(0, 2);
    QCOMPARE(memo->toPlainText(), QStringLiteral("cx\nydef"));
    // Offsets 4 to 6 are "def"; the end at 99 is cut back to the end of the text instead of the
    // edit being refused.
    edit->replaceText(4, 99, QStringLiteral("Z"));
    QCOMPARE(memo->toPlainText(), QStringLiteral("cx\nyZ"));
    // Received bytes go on where the edit left the caret.
    typeBytes(*memo, "!");
    QCOMPARE(memo->toPlainText(), QStringLiteral("cx\nyZ!"));
}

void TestMonitor::tellsEachPassOfEditsInOneNotice_data()
{
    QTest::addColumn<QString>("initial");
    QTest::addColumn<qsizetype>("anchor");
    QTest::addColumn<qsizetype>("caret");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QList<Notice>>("told");
    // 400 replies, so that a notice per byte or per line would be impossible to miss.
    QByteArray replies;
    for (int i = 0; i < 400; ++i)
        replies += "reply " + QByteArray::number(i) + "\r\n";
    QTest::newRow("a run of received bytes: one insertion of all of it")
        << QStringLiteral("KAVEL\n") << qsizetype(6) << qsizetype(6) << replies
        << QList<Notice>{insertNotice(6, QString::fromLatin1(QByteArray(replies).replace('\r', "")))};
    QTest::newRow("backspaces: one removal of what they took")
        << QStringLiteral("abcdef") << qsizetype(6) << qsizetype(6) << QByteArray("\b\b\b")
        << QList<Notice>{removeNotice(3, QStringLiteral("def"))};
    // Position 1 and the removed "bcd" are those of the text before the pass. The second letter
    // joins the replacement instead of making a notice of its own.
    QTest::newRow("bytes over a selection: one replacement")
        << QStringLiteral("abcdef") << qsizetype(1) << qsizetype(4) << QByteArray("XY")
        << QList<Notice>{updateNotice(1, QStringLiteral("bcd"), QStringLiteral("XY"))};
    // Four backspaces take back y and x and then the old c and b. The z goes in at 1, so only "bc"
    // and "z" are told; the x and y that came and went are not mentioned.
    QTest::newRow("backspaces past the start of the run: the old text they took")
        << QStringLiteral("abc") << qsizetype(3) << qsizetype(3) << QByteArray("xy\b\b\b\bz")
        << QList<Notice>{updateNotice(1, QStringLiteral("bc"), QStringLiteral("z"))};
    QTest::newRow("typed and taken back in the same pass: nothing changed")
        << QStringLiteral("abc") << qsizetype(3) << qsizetype(3) << QByteArray("xy\b\b") << QList<Notice>{};
    // The length is given because of the NUL in the middle. There is neither a text notice nor a
    // caret notice to expect.
    QTest::newRow("CR and NUL: nothing changed")
        << QStringLiteral("abc") << qsizetype(3) << qsizetype(3) << QByteArray("\r\0\r", 3) << QList<Notice>{};
}

void TestMonitor::tellsEachPassOfEditsInOneNotice()
{
    QFETCH(QString, initial);
    QFETCH(qsizetype, anchor);
    QFETCH(qsizetype, caret);
    QFETCH(QByteArray, bytes);
    QFETCH(QList<Notice>, told);
    // Must exist before the text is set: the monitor keeps no account of edits for listeners that
    // come later.
    Listening listening;
    auto memo = makeMemo();
    memo->setPlainText(initial);
    memo->setSelection(anchor, caret);
    QCoreApplication::processEvents();
    // Drops what setting the text and the selection has caused, so the rest concerns the typed
    // bytes alone.
    listening.take();

    const QString before = memo->toPlainText();
    typeBytes(*memo, bytes);
    // Gathered while the bytes come in, told when the event loop next runs.
    QCOMPARE(listening.take(), QList<Notice>{});
    QCoreApplication::processEvents();
    const QList<Notice> notices = listening.take();
    QCOMPARE(textNotices(notices), told);
    const int caretNotices = int(std::count_if(notices.begin(), notices.end(), [](const Notice &notice) {
        return notice.type == QAccessible::TextCaretMoved;
    }));
    // The caret is told only if it ends elsewhere than it began. Over the selection it goes from 4
    // to 3 and is told once; typed and taken back, it is at 3 again and nothing is said.
    QCOMPARE(caretNotices, memo->cursorPosition() != caret ? 1 : 0);
    // The caret notice comes after the text, so that its position is valid in the text the reader
    // knows by then.
    if (caretNotices)
        QCOMPARE(notices.last(), caretNotice(int(memo->cursorPosition())));
    // What was told, applied to what the reader knew, is the text now.
    QString applied = before;
    for (const Notice &notice : told)
        applied.replace(notice.position, notice.removed.size(), notice.inserted);
    QCOMPARE(applied, memo->toPlainText());

    // A further pass must have nothing left to tell; otherwise the reader would apply a change
    // twice.
    QCoreApplication::processEvents();
    QCOMPARE(listening.take(), QList<Notice>{});
}

void TestMonitor::typesARunAsItsBytesAndTellsItAtItsEnd_data()
{
    // The same rows and expected notices serve both tests, so a run and single bytes cannot come
    // to be told differently without one of them failing.
    tellsEachPassOfEditsInOneNotice_data();
}

// The receive handler hands over each run it reads: the run shows and is told as its bytes one
// by one would be a pass later, but at once.
void TestMonitor::typesARunAsItsBytesAndTellsItAtItsEnd()
{
    QFETCH(QString, initial);
    QFETCH(qsizetype, anchor);
    QFETCH(qsizetype, caret);
    QFETCH(QByteArray, bytes);
    QFETCH(QList<Notice>, told);
    Listening listening;
    auto byRun = makeMemo();
    auto byByte = makeMemo();
    // Both monitors start out alike. The focus is taken away so that a blinking caret does not
    // make their pictures differ.
    for (MonitorMemo *memo : {byRun.get(), byByte.get()}) {
        memo->clearFocus();
        memo->setPlainText(initial);
        memo->setSelection(anchor, caret);
    }
    QCoreApplication::processEvents();
    listening.take();

    // The notices of this monitor are taken before the other one gets its bytes, because both
    // record into the same list.
    byRun->typeChars(bytes);
    // Told straight after the call, with no event loop in between.
    QCOMPARE(textNotices(listening.take()), told);
    typeBytes(*byByte, bytes);
    QCoreApplication::processEvents();
    QCOMPARE(textNotices(listening.take()), told);

    QCOMPARE(byRun->toPlainText(), byByte->toPlainText());
    QCOMPARE(byRun->cursorPosition(), byByte->cursorPosition());
    QCOMPARE(byRun->visualLineCount(), byByte->visualLineCount());
    QCOMPARE(byRun->firstVisibleLine(), byByte->firstVisibleLine());
    auto *frame = byRun->findChild<QTimer *>(QStringLiteral("frameTimer"));
    // The picture of the whole view is compared only after the pending frame is done.
    QTRY_VERIFY(!frame->isActive());
    QCOMPARE(byRun->viewport()->grab().toImage(), byByte->viewport()->grab().toImage());
}

// A key held down or a fast series of moves must not flood the reader: what counts is where the
// caret is when the pass ends.
void TestMonitor::tellsCaretAndSelectionOncePerPass()
{
    Listening listening;
    auto memo = makeMemo();
    memo->setPlainText(QStringLiteral("abcdef\nghi"));
    QCoreApplication::processEvents();
    listening.take();

    // Six moves within one pass leave a single notice, with the last position.
    for (int position = 0; position < 6; ++position)
        memo->setCursorPosition(position);
    QCoreApplication::processEvents();
    QCOMPARE(listening.take(), QList<Notice>{caretNotice(5)});

    QTest::keyClick(memo.get(), Qt::Key_Right, Qt::ShiftModifier);
    // When both change, the selection is told before the caret. The selection runs from the fixed
    // end 5 to the caret at 6.
    QCOMPARE(listening.take(), (QList<Notice>{selectionNotice(5, 6, 6), caretNotice(6)}));
    QTest::keyClick(memo.get(), Qt::Key_Right, Qt::ShiftModifier);
    QCOMPARE(listening.take(), (QList<Notice>{selectionNotice(5, 7, 7), caretNotice(7)}));
    // Left without Shift goes one step back from the caret, from 7 to 6, and ends the selection.
    // This is told as an empty selection at the caret.
    QTest::keyClick(memo.get(), Qt::Key_Left);
    QCOMPARE(listening.take(), (QList<Notice>{selectionNotice(6, 6, 6), caretNotice(6)}));
    QTest::keyClick(memo.get(), Qt::Key_Left);
    // No selection existed before this key, so only the caret is told.
    QCOMPARE(listening.take(), QList<Notice>{caretNotice(5)});
}

void TestMonitor::tellsNothingOfEditsMadeWhileNobodyListened()
{
    // Needs a session without running assistive technology; with one attached, the monitor would
    // have a listener from the start.
    QVERIFY(!QAccessible::isActive());
    QVERIFY(!MonitorMemoAccessible::active());
    auto memo = makeMemo();
    // These 23 characters are never told. A reader that arrives later reads the whole text anyway,
    // and being told of them as new would make it count them twice.
    typeBytes(*memo, "before anybody listened");
    {
        Listening listening;
        // The pass of events comes due only now, with a listener present, and must still not tell
        // of the edits made before.
        QCoreApplication::processEvents();
        QCOMPARE(textNotices(listening.take()), QList<Notice>{});
        typeBytes(*memo, "!");
        QCoreApplication::processEvents();
        // The first edit made under the listener is told at its true place, 23, behind the text it
        // was never told about.
        QCOMPARE(textNotices(listening.take()), QList<Notice>{insertNotice(23, QStringLiteral("!"))});
    }
    // With the listener gone, the monitor must be back to keeping no account of its edits.
    QVERIFY(!MonitorMemoAccessible::active());
}

// Brings up a full QApplication, which widgets, the clipboard and accessibility need, unlike the
// address tests.
QTEST_MAIN(TestMonitor)
#include "tst_monitor.moc"
