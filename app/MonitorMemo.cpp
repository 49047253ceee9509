// SPDX-License-Identifier: GPL-3.0-or-later
#include "MonitorMemo.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleHints>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace {

// Shows a growing text as a grid of equal character cells, wrapped to the viewport's width, and
// edits it at a caret. Insertions and removals go through replaceText(), which records the
// earliest changed position and tells the notices and the layout before the text itself changes.
// refresh() then brings wrap, scroll range and caret up to date and gathers what must be redrawn
// into one dirty rectangle, which a single-shot timer hands to the viewport. Received single bytes
// and setters post that refresh for the next pass of the event loop, while byte batches and user
// input run it at once.
constexpr int kLeftMargin = 2;
constexpr int kCaretWidth = 2;
// Received text is drawn at most once a frame, however the bytes trickle in.
constexpr std::chrono::milliseconds kFrameInterval{16};

// Only blanks and line breaks part words, so punctuation belongs to them: "S1=20" is one word to a
// double click or a word move.
bool isWordChar(char16_t c)
{
    return !MonitorLayout::isBlank(c) && c != u'\n';
}

} // namespace

// --- Editing -----------------------------------------------------------------------------------

MonitorMemo::MonitorMemo(QWidget *parent)
    : QAbstractScrollArea(parent)
    , m_frameTimer(new QTimer(this))
{
    // Both bars stay hidden, yet the vertical one still holds the scroll position: its value is
    // the first line shown.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    viewport()->setCursor(Qt::IBeamCursor);
    // Cell width and line height must be set before any wrap or hit test divides by them.
    updateMetrics();

    // Armed only by a change, so an idle monitor wakes for nothing but the caret's blink.
    m_frameTimer->setObjectName(QStringLiteral("frameTimer"));
    m_frameTimer->setSingleShot(true);
    m_frameTimer->setTimerType(Qt::CoarseTimer);
    m_frameTimer->setInterval(kFrameInterval);
    // The rectangle is emptied in the same step that hands it over, so whatever is marked
    // afterwards begins a new one and arms the timer again.
    connect(m_frameTimer, &QTimer::timeout, this, [this] { viewport()->update(std::exchange(m_dirty, QRect())); });
    MonitorMemoAccessible::install();
}

MonitorMemo::~MonitorMemo() = default;

// The text decides what a byte means, and this carries it out: a non-null character goes in at the
// caret, over any selection; otherwise a non-empty range is removed. False means the byte stands
// for no edit at all.
bool MonitorMemo::typeEdit(unsigned char byte)
{
    const std::optional<MonitorText::Edit> edit = m_text.typedEdit(byte);
    if (!edit)
        return false;
    if (!edit->inserted.isNull())
        insertAtCaret(QStringView(&edit->inserted, 1));
    else if (edit->to > edit->from)
        removeRange(edit->from, edit->to);
    // -1 means that no column is remembered, so the next vertical move starts from the caret's own
    // column.
    m_goalColumn = -1;
    return true;
}

void MonitorMemo::typeChar(unsigned char byte)
{
    if (typeEdit(byte))
        scheduleRefresh();
}

void MonitorMemo::typeChars(QByteArrayView bytes)
{
    bool changed = false;
    // typeEdit() stands on the left so that it runs for every byte; the other way round, || would
    // skip all bytes after the first edit.
    for (const char byte : bytes)
        changed = typeEdit(quint8(byte)) || changed;
    if (!changed)
        return;
    // A line at its pace brings one byte a pass: a pass of its own to catch up would double
    // the event loop's work for each.
    m_followCaret = true;
    refresh();
}

void MonitorMemo::setPlainText(const QString &text)
{
    // Told first, while the old text and its length can still be read.
    m_notices.textChanging(m_text, 0, m_text.size());
    m_text.setText(text);
    m_goalColumn = -1;
    m_layout.reset(); // a full wrap on the next look
    m_changedFrom = 0;
    // Only the length is checked here. A text that is over the bounds by its line count is trimmed
    // in refresh(), where the wrap is known.
    if (m_text.size() > kMaxHeldChars)
        trimOldest();
    scheduleRefresh();
}

void MonitorMemo::setCursorPosition(qsizetype position)
{
    setSelection(position, position);
}

void MonitorMemo::setSelection(qsizetype anchor, qsizetype position)
{
    m_text.setSelection(anchor, position);
    m_goalColumn = -1;
    scheduleRefresh();
}

// Called for each edit before it is made: the wrap and assistive technology widen the span they
// know to have changed, and the next frame draws from there.
void MonitorMemo::replaceText(qsizetype from, qsizetype to, QStringView text)
{
    // The range is given in positions of the old text, so the notices and the layout must hear of
    // it before m_text changes.
    m_notices.textChanging(m_text, from, to - from);
    // The smallest start since the last refresh wins: edits at 40, 12 and 90 leave 12.
    m_changedFrom = m_changedFrom < 0 ? from : std::min(m_changedFrom, from);
    m_layout.textChanging(from, to - from);
    m_text.replace(from, to, text);
}

void MonitorMemo::insertAtCaret(QStringView text)
{
    // With nothing selected both ends are the caret, and the replacement is a plain insertion.
    replaceText(selectionStart(), selectionEnd(), text);
    // The line count may lag by what came since the last wrap; that much over is harmless.
    if (MonitorText::isOverBound(m_text.size(), m_layout.lineCount()))
        trimOldest();
}

void MonitorMemo::removeRange(qsizetype from, qsizetype to)
{
    replaceText(from, to, {});
}

// Drops the oldest text down to a slice below the bounds. The cut falls on the start of a
// wrapped line, and lines wrap by what follows their start alone, so every kept line stays as
// it was and only their positions move.
void MonitorMemo::trimOldest()
{
    // The cut needs a wrap that includes the latest edits, and the bounds are tested again because
    // a caller may have judged by an older line count.
    ensureLayout();
    if (!MonitorText::isOverBound(m_text.size(), m_layout.lineCount()))
        return;
    const MonitorLayout::Cut cut = m_layout.cutFor(MonitorText::trimFor(m_text.size(), m_layout.lineCount()));
    if (cut.position <= 0)
        return;

    // Told while the text about to go is still there. Text and layout then drop the same front
    // part, so that line starts keep matching the text.
    m_notices.tellOldestGoing(m_text, cut.position);
    m_text.dropOldest(cut.position);
    m_layout.dropOldest(cut);
    // A change at 500 lies at 300 once 200 characters are cut; one inside the part that went
    // becomes 0.
    if (m_changedFrom >= 0)
        m_changedFrom = std::max<qsizetype>(0, m_changedFrom - cut.position);
    // The view stays on the text it showed, while that text is kept.
    QScrollBar *bar = verticalScrollBar();
    bar->setValue(int(std::max<qsizetype>(0, bar->value() - cut.lines)));
    markDirty(viewport()->rect());
}

void MonitorMemo::scheduleRefresh()
{
    // Set before the early return, so that a call which finds a refresh already posted still
    // brings the caret into view.
    m_followCaret = true;
    if (m_refreshPosted)
        return;
    m_refreshPosted = true;
    // Drawing and scrolling once per pass of the event loop, not once per byte.
    QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection);
}

// The layout, the scroll position and assistive technology catch up once a pass; drawing
// waits for the next frame and covers only what changed.
void MonitorMemo::refresh()
{
    // Cleared on entry, so that changes made from here on can post a pass of their own.
    m_refreshPosted = false;
    ensureLayout();
    if (MonitorText::isOverBound(m_text.size(), m_layout.lineCount()))
        trimOldest();
    // Comes after the trim, so that scroll range and caret are worked out from the lines that
    // stay.
    syncLayout();
    restartBlink();
    const qsizetype lines = m_layout.lineCount();
    const qsizetype first = firstVisibleLine();
    const qsizetype capacity = visibleLineCapacity();
    if (m_changedFrom >= 0) {
        // A change may pull a word back onto the line above, and move every line below it down
        // to the last one, of now or of the last pass, whichever is further. Where the lines
        // still break where they did, the text before the change stands where it stood.
        const qsizetype changed = std::min(m_changedFrom, m_text.size());
        const qsizetype line = lineOfPosition(changed);
        // Both the changed line and the one above must start where they did at the last pass. Only
        // then can drawing begin at the changed cell; otherwise it begins a line higher and takes
        // the full width.
        const bool sameBreaks = breaksAsBefore(line - 1) && breaksAsBefore(line);
        const qsizetype from = (sameBreaks ? line : line - 1) - first;
        const qsizetype to = std::max(lines, m_shownLines) - first;
        m_changedFrom = -1;
        if (from <= capacity && to >= 0) {
            const int top = int(std::max<qsizetype>(0, from)) * m_lineHeight;
            // The capacity counts whole rows only; the extra one is the row that the bottom edge
            // cuts through.
            const int bottom = int(std::min(to, capacity + 1)) * m_lineHeight;
            // The first row is drawn from its left end unless the changed line itself is that row.
            // When that line lies above the view, its column says nothing about the top row, hence
            // the test for from >= 0 below.
            int left = 0;
            // A cell to spare on the left, for a glyph that reaches into the one before it.
            if (sameBreaks && from >= 0)
                left = kLeftMargin + std::max(0, m_layout.columnOf(line, changed) - 1) * m_charWidth;
            // The first row may begin part of the way along, but the rows under it are taken
            // whole, as their text may have shifted.
            markDirty(QRect(left, top, viewport()->width() - left, m_lineHeight));
            if (bottom > top + m_lineHeight)
                markDirty(QRect(0, top + m_lineHeight, viewport()->width(), bottom - top - m_lineHeight));
        }
    }
    m_shownLines = lines;
    m_breaksFirst = std::max<qsizetype>(0, first - 1);
    m_breaks.clear();
    for (qsizetype line = m_breaksFirst; line < std::min(lines, first + capacity + 2); ++line)
        m_breaks.push_back(m_layout.lineStart(line));
    // Changes of the selection are not tracked by range, so the whole view is redrawn while there
    // is one, and once more after it goes, to wipe its band.
    if (hasSelectedText() || m_hadSelection)
        markDirty(viewport()->rect());
    m_hadSelection = hasSelectedText();
    // The caret's former place is marked to wipe it, then its new place to draw it.
    markDirty(m_caretDrawn);
    m_caretDrawn = cursorRect();
    markDirty(m_caretDrawn);
    // Comes last, when text, wrap and scroll position agree again.
    m_notices.tell(m_text);
}

// Tells whether a line starts where it did at the last refresh. The line above the first counts as
// unchanged, for there is none to redraw; a line outside the kept span counts as changed, because
// nothing is known of it.
bool MonitorMemo::breaksAsBefore(qsizetype line) const
{
    if (line < 0)
        return true;
    const qsizetype kept = line - m_breaksFirst;
    return kept >= 0 && kept < qsizetype(m_breaks.size()) && line < m_layout.lineCount()
           && m_breaks[size_t(kept)] == m_layout.lineStart(line);
}

void MonitorMemo::markDirty(const QRect &rect)
{
    const QRect area = rect & viewport()->rect();
    if (area.isEmpty())
        return;
    // The union is one bounding rectangle: a mark at the top and another at the bottom take in all
    // between them.
    m_dirty |= area;
    // A running timer is left alone. Starting it again with each mark would put the frame off for
    // as long as bytes keep coming.
    if (!m_frameTimer->isActive())
        m_frameTimer->start();
}

void MonitorMemo::syncLayout()
{
    ensureLayout();
    QScrollBar *bar = verticalScrollBar();
    const qsizetype capacity = visibleLineCapacity();
    // The highest value still fills the view: 100 lines with room for 30 give 0 to 70. When all
    // lines fit, the range is 0 to 0.
    bar->setRange(0, int(std::max<qsizetype>(0, m_layout.lineCount() - capacity)));
    bar->setPageStep(int(capacity));
    if (m_followCaret) {
        // Used up here, so that a later scroll by the user stays put until an edit or a caret move
        // asks to follow again.
        m_followCaret = false;
        ensureCaretVisible();
    }
}

void MonitorMemo::ensureCaretVisible()
{
    const qsizetype line = lineOfPosition(m_text.cursor());
    const qsizetype first = firstVisibleLine();
    const qsizetype capacity = visibleLineCapacity();
    if (line < first)
        verticalScrollBar()->setValue(int(line));
    else if (line >= first + capacity)
        verticalScrollBar()->setValue(int(line - capacity + 1));
}

// --- The wrapped view ------------------------------------------------------------------------

int MonitorMemo::wrapColumns() const
{
    // Whole cells between the two margins: a width of 404 with cells of 8 gives 50 columns. A
    // viewport narrower than one cell still gets a column, so the wrap can go on.
    return std::max(1, (viewport()->width() - 2 * kLeftMargin) / m_charWidth);
}

void MonitorMemo::updateMetrics()
{
    const QFontMetrics metrics(font());
    // One advance serves as the cell width for every character, and the lower bound of 1 here and
    // for the height keeps later divisions from dividing by zero.
    m_charWidth = std::max(1, metrics.horizontalAdvance(QLatin1Char('M')));
    m_lineHeight = std::max(1, metrics.height());
    m_ascent = metrics.ascent();
    m_fixedPitch = QFontInfo(font()).fixedPitch();
    // The number of columns follows from the cell width, so the old wrap no longer holds.
    m_layout.invalidate();
}

qsizetype MonitorMemo::lineStart(qsizetype line) const
{
    ensureLayout();
    // A line out of range gives the start of the nearest one. The clamp needs at least one line in
    // the layout, even for an empty text, or its upper bound would fall below its lower one.
    return m_layout.lineStart(std::clamp<qsizetype>(line, 0, m_layout.lineCount() - 1));
}

void MonitorMemo::ensureVisible(qsizetype from, qsizetype to)
{
    // This also uses up a pending wish to follow the caret; left for the next refresh, it could
    // scroll the range out of view again.
    syncLayout();
    from = std::clamp<qsizetype>(from, 0, m_text.size());
    to = std::clamp<qsizetype>(to, from, m_text.size());
    const qsizetype first = lineOfPosition(from);
    const qsizetype last = lineOfPosition(to);
    qsizetype top = firstVisibleLine();
    if (last >= top + visibleLineCapacity())
        top = last - visibleLineCapacity() + 1;
    top = std::min(top, first);
    verticalScrollBar()->setValue(int(top));
}

// Takes the same way as typed text: the range becomes the selection and is replaced, so the new
// text is filtered too and the view follows the caret.
void MonitorMemo::replaceRange(qsizetype from, qsizetype to, const QString &text)
{
    setSelection(from, to);
    insertUserText(text);
}

qsizetype MonitorMemo::visualLineCount() const
{
    ensureLayout();
    return m_layout.lineCount();
}

qsizetype MonitorMemo::firstVisibleLine() const
{
    return verticalScrollBar()->value();
}

qsizetype MonitorMemo::visibleLineCapacity() const
{
    // A row that only partly fits is not counted, and a viewport lower than one line still counts
    // as one, so page moves always advance.
    return std::max(1, viewport()->height() / m_lineHeight);
}

qsizetype MonitorMemo::lineOfPosition(qsizetype position) const
{
    ensureLayout();
    return m_layout.lineOfPosition(position);
}

// Makes a line's text ready for drawing, without its line break. The caller must have brought the
// layout up to date, since nothing here does.
QString MonitorMemo::displayText(qsizetype line) const
{
    const qsizetype start = m_layout.lineStart(line);
    qsizetype end = m_layout.nextLineStart(line);
    if (end > start && m_text.at(end - 1) == u'\n')
        --end;
    m_work.drawn += end - start;
    QString shown;
    shown.reserve(end - start);
    for (qsizetype i = start; i < end; ++i) {
        const char16_t c = m_text.at(i);
        // A tab becomes as many spaces as it takes cells from its column, so an index into the
        // result is also a column; paintEvent() cuts its pieces by that.
        if (c == u'\t')
            shown.append(QString(MonitorLayout::cellWidth(c, int(shown.size())), QLatin1Char(' ')));
        else
            shown.append(QChar(c));
    }
    return shown;
}

QRect MonitorMemo::cursorRect() const
{
    const qsizetype line = lineOfPosition(m_text.cursor());
    const int column = m_layout.columnOf(line, m_text.cursor());
    // After a full line the caret would stand past the right edge, so it is held just inside. The
    // row may still lie outside the view when the user has scrolled away.
    const int x = std::min(kLeftMargin + column * m_charWidth, viewport()->width() - kCaretWidth);
    return {x, int(line - firstVisibleLine()) * m_lineHeight, kCaretWidth, m_lineHeight};
}

QRect MonitorMemo::characterRect(qsizetype position) const
{
    position = std::clamp<qsizetype>(position, 0, m_text.size());
    const qsizetype line = lineOfPosition(position);
    const int column = m_layout.columnOf(line, position);
    // A tab is as wide as the cells it fills. A line break or the end of the text counts as one
    // cell, so the rectangle is never empty.
    const int cells = position < m_text.size() && m_text.at(position) != u'\n'
                          ? MonitorLayout::cellWidth(m_text.at(position), column)
                          : 1;
    return {kLeftMargin + column * m_charWidth, int(line - firstVisibleLine()) * m_lineHeight, cells * m_charWidth,
            m_lineHeight};
}

// A strict hit test, unlike positionAt(): a point above the viewport or below the last line gives
// -1 instead of the nearest place.
qsizetype MonitorMemo::characterIndexAt(const QPoint &viewportPoint) const
{
    ensureLayout();
    if (viewportPoint.y() < 0)
        return -1;
    const qsizetype line = firstVisibleLine() + viewportPoint.y() / m_lineHeight;
    if (line >= m_layout.lineCount())
        return -1;
    const qsizetype end = m_layout.lineEnd(line);
    if (viewportPoint.x() < kLeftMargin)
        return m_layout.lineStart(line) < m_text.size() ? m_layout.lineStart(line) : -1;
    const int column = (viewportPoint.x() - kLeftMargin) / m_charWidth;
    int at = 0;
    for (qsizetype i = m_layout.lineStart(line); i < end; ++i) {
        // Here at is the column just after character i. One that spans columns 3 to 7 brings it to
        // 8, and a point in column 5 finds that character.
        at += MonitorLayout::cellWidth(m_text.at(i), at);
        if (column < at)
            return i;
    }
    return end < m_text.size() ? end : -1;
}

qsizetype MonitorMemo::positionAt(const QPoint &viewportPoint) const
{
    ensureLayout();
    // Rounded down, not towards zero: with lines of 16, a y of -5 is row -1. Dragging above the
    // view thus reaches the line before it and scrolls there.
    const qsizetype row = qsizetype(std::floor(double(viewportPoint.y()) / m_lineHeight));
    const qsizetype line = std::clamp<qsizetype>(firstVisibleLine() + row, 0, m_layout.lineCount() - 1);
    // Rounds to the nearest cell border: in cells of 8, a click 3 into a character lands before it
    // and one 5 into it lands after.
    const int column = std::max(0, int(std::lround(double(viewportPoint.x() - kLeftMargin) / m_charWidth)));
    return m_layout.positionAtColumn(line, column);
}

// --- Drawing -----------------------------------------------------------------------------------

void MonitorMemo::paintEvent(QPaintEvent *event)
{
    // A paint may come before the refresh that follows a change; drawing from an outdated wrap
    // would use line starts that no longer fit the text.
    if (!m_layout.isCurrent(wrapColumns()))
        syncLayout();
    QPainter painter(viewport());
    painter.setFont(font());
    const QPalette &colours = palette();
    const QRect area = event->rect();
    const qsizetype lines = m_layout.lineCount();
    const qsizetype first = firstVisibleLine();
    const qsizetype from = first + std::max(0, area.top() / m_lineHeight);
    const qsizetype to = std::min(lines - 1, first + area.bottom() / m_lineHeight);
    const qsizetype selFrom = selectionStart();
    const qsizetype selTo = selectionEnd();
    ++m_work.paints;

    auto drawCells = [&](int y, const QString &cells, int fromColumn) {
        if (m_fixedPitch) {
            // One call for the whole run relies on each character advancing by exactly one cell.
            painter.drawText(QPointF(kLeftMargin + fromColumn * m_charWidth, y + m_ascent), cells);
            return;
        }
        // Any other font still keeps to the cells that caret and wrap count with.
        for (qsizetype i = 0; i < cells.size(); ++i) {
            if (cells.at(i) == u' ')
                continue;
            const QPointF at(kLeftMargin + (fromColumn + int(i)) * m_charWidth, y + m_ascent);
            painter.drawText(at, QString(cells.at(i)));
        }
    };

    // Only the cells the area covers, and one to spare on each side for a glyph reaching past
    // its cell: a byte at a line's end need not shape and draw the whole line again.
    const int fromColumn = std::max(0, (area.left() - kLeftMargin) / m_charWidth - 1);
    // One past the last column to draw. With cells of 8, an area from x 42 to 57 covers columns 5
    // and 6, so drawing takes 4 up to, but not including, 8.
    const int toColumn = std::max(0, (area.right() - kLeftMargin) / m_charWidth + 2);
    for (qsizetype line = from; line <= to; ++line) {
        const int y = int(line - first) * m_lineHeight;
        const QString cells = displayText(line);
        painter.setPen(colours.color(QPalette::Text));
        if (fromColumn < cells.size())
            drawCells(y, QStringView(cells).mid(fromColumn, toColumn - fromColumn).toString(), fromColumn);

        const qsizetype start = m_layout.lineStart(line);
        const qsizetype next = m_layout.nextLineStart(line);
        if (selFrom < next && selTo > start) {
            const int c0 = m_layout.columnOf(line, std::max(selFrom, start));
            const int c1 = m_layout.columnOf(line, std::min(selTo, next));
            // A selected part that takes up no columns still gets a band one cell wide, so that it
            // can be seen.
            const QRect band(kLeftMargin + c0 * m_charWidth, y, std::max(1, c1 - c0) * m_charWidth, m_lineHeight);
            painter.fillRect(band, colours.color(QPalette::Highlight));
            painter.setPen(colours.color(QPalette::HighlightedText));
            // The selected cells are drawn a second time, over the band that has just covered
            // them.
            drawCells(y, cells.mid(c0, c1 - c0), c0);
        }
    }
    if (m_caretShown && hasFocus())
        painter.fillRect(cursorRect(), colours.color(QPalette::Text));
}

void MonitorMemo::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    // A new size changes the columns or the room for lines, which could leave the caret outside
    // the view.
    m_followCaret = true;
    refresh();
}

void MonitorMemo::changeEvent(QEvent *event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        updateMetrics();
        // Every cell changes size though no text has changed, so refresh() alone would find
        // nothing but the caret to redraw.
        markDirty(viewport()->rect());
        scheduleRefresh();
    }
}

void MonitorMemo::scrollContentsBy(int, int)
{
    // Reached whenever the scroll bar's value changes; the view is drawn anew instead of shifting
    // its pixels.
    markDirty(viewport()->rect());
}

void MonitorMemo::restartBlink()
{
    if (!hasFocus())
        return;
    // Each refresh begins with the caret shown and a full phase ahead, so it does not blink out
    // during steady typing.
    m_caretShown = true;
    const int flashTime = QGuiApplication::styleHints()->cursorFlashTime();
    // The flash time covers one phase on and one off: 1000 ms gives 500 for each. Below 2 the half
    // would be no usable interval, so the caret stays on.
    if (flashTime >= 2)
        m_blinkTimer.start(flashTime / 2, this);
    else
        m_blinkTimer.stop();
}

void MonitorMemo::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_blinkTimer.timerId()) {
        QAbstractScrollArea::timerEvent(event);
        return;
    }
    m_caretShown = !m_caretShown;
    viewport()->update(cursorRect());
}

void MonitorMemo::focusInEvent(QFocusEvent *event)
{
    // Unlike a line edit, the monitor keeps the caret and selection it had: no select-all.
    QAbstractScrollArea::focusInEvent(event);
    restartBlink();
    viewport()->update();
}

void MonitorMemo::focusOutEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusOutEvent(event);
    m_blinkTimer.stop();
    m_caretShown = false;
    viewport()->update();
}

// --- Keyboard, mouse, clipboard ----------------------------------------------------------------

qsizetype MonitorMemo::movedPosition(Move move) const
{
    const qsizetype length = m_text.size();
    const qsizetype line = lineOfPosition(m_text.cursor());
    const qsizetype lastLine = m_layout.lineCount() - 1;
    // In a run of vertical moves the column where it began is kept: from column 30 through a line
    // of 5 characters to a long one, the caret ends at 30 again.
    const int goal = m_goalColumn >= 0 ? m_goalColumn : m_layout.columnOf(line, m_text.cursor());
    auto toLine = [&](qsizetype target) {
        return m_layout.positionAtColumn(std::clamp<qsizetype>(target, 0, lastLine), goal);
    };
    qsizetype at = m_text.cursor();
    switch (move) {
    case Move::Left:
        return std::max<qsizetype>(0, at - 1);
    case Move::Right:
        return std::min(length, at + 1);
    case Move::WordLeft:
        // Blanks first, then the word, so the caret ends at a word's start: from the end of "ab cd
        // " it goes to 3.
        while (at > 0 && !isWordChar(m_text.at(at - 1)))
            --at;
        while (at > 0 && isWordChar(m_text.at(at - 1)))
            --at;
        return at;
    case Move::WordRight:
        // The word first, then the blanks, which ends at the next word's start: from 0 in "ab  cd"
        // it goes to 4.
        while (at < length && isWordChar(m_text.at(at)))
            ++at;
        while (at < length && !isWordChar(m_text.at(at)))
            ++at;
        return at;
    case Move::Up:
        // On the first line the caret stays where it is. Page moves instead stop at the first or
        // last line and still look for the goal column there.
        return line == 0 ? at : toLine(line - 1);
    case Move::Down:
        return line == lastLine ? at : toLine(line + 1);
    case Move::PageUp:
        return toLine(line - visibleLineCapacity());
    case Move::PageDown:
        return toLine(line + visibleLineCapacity());
    case Move::LineStart:
        return m_layout.lineStart(line);
    case Move::LineEnd:
        return m_layout.lineEnd(line);
    case Move::Start:
        return 0;
    case Move::End:
        return length;
    }
    return at;
}

// Leaves the refresh to the callers; until one runs, neither the screen nor the scroll position
// shows the move.
void MonitorMemo::moveCaret(qsizetype position, bool keepAnchor)
{
    m_text.moveCursor(position, keepAnchor);
    m_followCaret = true;
}

bool MonitorMemo::handleEditKey(QKeyEvent *event)
{
    using K = QKeySequence;
    struct MoveKey
    {
        K::StandardKey key;
        Move move;
        bool select;
    };
    // Standard keys follow the bindings of each platform. Every move has a twin that keeps the
    // anchor and so extends the selection.
    static const MoveKey moves[] = {
        {K::MoveToNextChar, Move::Right, false}, {K::SelectNextChar, Move::Right, true},
        {K::MoveToPreviousChar, Move::Left, false}, {K::SelectPreviousChar, Move::Left, true},
        {K::MoveToNextWord, Move::WordRight, false}, {K::SelectNextWord, Move::WordRight, true},
        {K::MoveToPreviousWord, Move::WordLeft, false}, {K::SelectPreviousWord, Move::WordLeft, true},
        {K::MoveToNextLine, Move::Down, false}, {K::SelectNextLine, Move::Down, true},
        {K::MoveToPreviousLine, Move::Up, false}, {K::SelectPreviousLine, Move::Up, true},
        {K::MoveToNextPage, Move::PageDown, false}, {K::SelectNextPage, Move::PageDown, true},
        {K::MoveToPreviousPage, Move::PageUp, false}, {K::SelectPreviousPage, Move::PageUp, true},
        {K::MoveToStartOfLine, Move::LineStart, false}, {K::SelectStartOfLine, Move::LineStart, true},
        {K::MoveToEndOfLine, Move::LineEnd, false}, {K::SelectEndOfLine, Move::LineEnd, true},
        {K::MoveToStartOfDocument, Move::Start, false}, {K::SelectStartOfDocument, Move::Start, true},
        {K::MoveToEndOfDocument, Move::End, false}, {K::SelectEndOfDocument, Move::End, true},
    };
    for (const MoveKey &binding : moves) {
        if (!event->matches(binding.key))
            continue;
        const Move move = binding.move;
        const bool vertical = move == Move::Up || move == Move::Down || move == Move::PageUp || move == Move::PageDown;
        const qsizetype caret = m_text.cursor();
        // Taken before the caret moves; read afterwards, a shorter line would give its own end as
        // the column and the goal would be lost.
        const int goal = vertical && m_goalColumn < 0 ? m_layout.columnOf(lineOfPosition(caret), caret) : m_goalColumn;
        moveCaret(movedPosition(move), binding.select);
        m_goalColumn = vertical ? goal : -1;
        return true;
    }
    m_goalColumn = -1;
    if (event->matches(K::SelectAll)) {
        setSelection(0, m_text.size());
        return true;
    }
    if (event->matches(K::Copy)) {
        copySelection();
        return true;
    }
    if (event->matches(K::Cut)) {
        // Without a selection this leaves the clipboard as it was, and the cut does nothing.
        copySelection();
        if (hasSelectedText())
            removeRange(selectionStart(), selectionEnd());
        return true;
    }
    if (event->matches(K::Paste)) {
        insertUserText(QGuiApplication::clipboard()->text());
        return true;
    }
    if (event->matches(K::Delete)) {
        if (hasSelectedText())
            removeRange(selectionStart(), selectionEnd());
        else if (m_text.cursor() < m_text.size())
            removeRange(m_text.cursor(), m_text.cursor() + 1);
        return true;
    }
    // Shift and the keypad flag do not change what Backspace means; with any other modifier the
    // key is left to the code after this.
    if (event->key() == Qt::Key_Backspace && !(event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier))) {
        // Taken as the received byte 8, so one rule in the text decides what both of them delete.
        typeChar(8);
        return true;
    }
    return false;
}

bool MonitorMemo::event(QEvent *event)
{
    // Editing keys belong to the monitor while it has focus, not to shortcuts of the window.
    if (event->type() == QEvent::ShortcutOverride) {
        auto *key = static_cast<QKeyEvent *>(event);
        const bool control = key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
        const QString text = key->text();
        if (key->matches(QKeySequence::Copy) || key->matches(QKeySequence::Cut) || key->matches(QKeySequence::Paste)
            || key->matches(QKeySequence::SelectAll) || key->matches(QKeySequence::Delete)
            || key->key() == Qt::Key_Backspace || (!control && !text.isEmpty() && text.at(0).isPrint())) {
            // Accepting the override makes Qt deliver an ordinary key press instead of setting off
            // a shortcut.
            event->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

void MonitorMemo::keyPressEvent(QKeyEvent *event)
{
    // The monitor takes no line break from the keyboard.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    if (handleEditKey(event)) {
        event->accept();
        // Removals made in handleEditKey() ask for no refresh themselves and rely on this one.
        refresh();
        return;
    }
    const QString text = event->text();
    const auto modifiers = event->modifiers();
    // On some platforms AltGr arrives as Control with Alt, so that pair may still type a
    // character.
    const bool controlKey = (modifiers & Qt::ControlModifier) && !(modifiers & Qt::AltModifier);
    if (!controlKey && !text.isEmpty() && text.at(0).isPrint()) {
        insertUserText(text);
        event->accept();
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void MonitorMemo::insertUserText(const QString &text)
{
    const QString kept = MonitorText::typeable(text);
    // When the filter leaves nothing, a selection is still removed, as replacing it with an empty
    // text would do; with no selection there is nothing to change.
    if (kept.isEmpty() && !hasSelectedText())
        return;
    insertAtCaret(kept);
    m_goalColumn = -1;
    m_followCaret = true;
    refresh();
}

void MonitorMemo::copySelection(bool toSelectionClipboard) const
{
    if (!hasSelectedText())
        return;
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (toSelectionClipboard) {
        // The separate selection clipboard exists only on some platforms; elsewhere finishing a
        // selection with the mouse copies nothing.
        if (clipboard->supportsSelection())
            clipboard->setText(selectedText(), QClipboard::Selection);
    } else {
        clipboard->setText(selectedText());
    }
}

void MonitorMemo::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    // With Shift held the anchor stays, so the click extends the selection instead of starting a
    // new one.
    moveCaret(positionAt(event->position().toPoint()), event->modifiers() & Qt::ShiftModifier);
    m_goalColumn = -1;
    m_selecting = true;
    refresh();
}

void MonitorMemo::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_selecting || !(event->buttons() & Qt::LeftButton)) {
        QAbstractScrollArea::mouseMoveEvent(event);
        return;
    }
    moveCaret(positionAt(event->position().toPoint()), true);
    refresh();
}

void MonitorMemo::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && m_selecting) {
        // Ends the drag begun by a press or double click; later moves leave the selection alone.
        m_selecting = false;
        copySelection(true);
        return;
    }
    QAbstractScrollArea::mouseReleaseEvent(event);
}

void MonitorMemo::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mouseDoubleClickEvent(event);
        return;
    }
    qsizetype from = positionAt(event->position().toPoint());
    qsizetype to = from;
    // Both ends grow from the click: in "ab cd", position 4 gives 3 to 5. Between two blanks
    // neither end moves, and the selection is empty.
    while (from > 0 && isWordChar(m_text.at(from - 1)))
        --from;
    while (to < m_text.size() && isWordChar(m_text.at(to)))
        ++to;
    // The anchor is set at the word's start and the caret at its end, so a drag that follows
    // extends from the start.
    m_text.moveCursor(from, false);
    moveCaret(to, true);
    m_selecting = true;
    refresh();
}

void MonitorMemo::inputMethodEvent(QInputMethodEvent *event)
{
    // Only committed text goes in; what is still being composed is not shown.
    if (!event->commitString().isEmpty())
        insertUserText(event->commitString());
    event->accept();
}

QVariant MonitorMemo::inputMethodQuery(Qt::InputMethodQuery query) const
{
    switch (query) {
    case Qt::ImEnabled:
        return true;
    case Qt::ImCursorRectangle:
        return cursorRect();
    case Qt::ImFont:
        return font();
    case Qt::ImSurroundingText: {
        // The surrounding text is the caret's wrapped line alone, so cursor and anchor positions
        // are counted from that line's start.
        const qsizetype line = lineOfPosition(m_text.cursor());
        return m_text.mid(m_layout.lineStart(line), m_layout.lineEnd(line) - m_layout.lineStart(line));
    }
    case Qt::ImCursorPosition:
        return int(m_text.cursor() - m_layout.lineStart(lineOfPosition(m_text.cursor())));
    case Qt::ImAnchorPosition: {
        const qsizetype line = lineOfPosition(m_text.cursor());
        const qsizetype start = m_layout.lineStart(line);
        // An anchor on another line is held to this line's ends: on a line from 100 to 140, an
        // anchor at 60 gives 0 and one at 200 gives 40.
        return int(std::clamp(m_text.anchor() - start, qsizetype(0), m_layout.lineEnd(line) - start));
    }
    case Qt::ImCurrentSelection:
        return selectedText();
    default:
        return QAbstractScrollArea::inputMethodQuery(query);
    }
}

// --- Context menu ------------------------------------------------------------------------------

void MonitorMemo::contextMenuEvent(QContextMenuEvent *event)
{
    // A menu asked for by key has no pointer position to go by, so it opens just under the caret.
    emit menuRequested(event->reason() == QContextMenuEvent::Keyboard
                           ? viewport()->mapToGlobal(cursorRect().bottomLeft())
                           : event->globalPos());
    event->accept();
}

void MonitorMemo::clear()
{
    if (m_text.size() == 0)
        return;
    // Removed as an ordinary edit, so that the notices and the layout hear of it.
    removeRange(0, m_text.size());
    m_goalColumn = -1;
    scheduleRefresh();
}
