// SPDX-License-Identifier: GPL-3.0-or-later
#include "MonitorMemo.h"

#include "Application.h"
#include "MonitorMemoAccessible.h"

#include <QAccessible>
#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileDialog>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QSaveFile>
#include <QScrollBar>
#include <QStyleHints>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace {

constexpr int kTabWidth = 8;
constexpr int kLeftMargin = 2;
constexpr int kCaretWidth = 2;
// Received text is drawn at most once a frame, however the bytes trickle in.
constexpr std::chrono::milliseconds kFrameInterval{16};

// What the Terminal font drew for bytes 128..255.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

bool isBlank(char16_t c)
{
    return c == u' ' || c == u'\t';
}

bool isWordChar(char16_t c)
{
    return !isBlank(c) && c != u'\n';
}

int cellWidth(char16_t c, int column)
{
    return c == u'\t' ? kTabWidth - column % kTabWidth : 1;
}

// Text from the keyboard, the clipboard or an input method, held to what typing could enter.
QString typeable(QStringView text)
{
    QString kept;
    kept.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'\n' || c == u'\t' || c.isPrint() || c.isSurrogate())
            kept.append(c);
    }
    return kept;
}

} // namespace

// --- MonitorText -------------------------------------------------------------------------------

void MonitorText::moveGap(qsizetype position)
{
    char16_t *data = m_data.get();
    if (position < m_gapStart) {
        const qsizetype count = m_gapStart - position;
        std::memmove(data + m_gapEnd - count, data + position, size_t(count) * sizeof(char16_t));
        m_gapStart -= count;
        m_gapEnd -= count;
    } else if (position > m_gapStart) {
        const qsizetype count = position - m_gapStart;
        std::memmove(data + m_gapStart, data + m_gapEnd, size_t(count) * sizeof(char16_t));
        m_gapStart += count;
        m_gapEnd += count;
    }
}

void MonitorText::reserveGap(qsizetype count)
{
    if (m_gapEnd - m_gapStart >= count)
        return;
    // A quarter again as much room. A large block grows in place by remapping its pages, so
    // growing copies nothing but the text behind the gap and never holds the text twice.
    const qsizetype needed = size() + count;
    const qsizetype capacity = std::max<qsizetype>(4096, needed + needed / 4);
    auto *data = static_cast<char16_t *>(std::realloc(m_data.get(), size_t(capacity) * sizeof(char16_t)));
    if (!data)
        throw std::bad_alloc();
    (void)m_data.release();
    m_data.reset(data);
    const qsizetype tail = m_size - m_gapEnd;
    if (tail > 0)
        std::memmove(data + capacity - tail, data + m_gapEnd, size_t(tail) * sizeof(char16_t));
    m_size = capacity;
    m_gapEnd = capacity - tail;
}

void MonitorText::insert(qsizetype position, QStringView text)
{
    const qsizetype count = text.size();
    if (count == 0)
        return;
    reserveGap(count);
    moveGap(position);
    if (count == 1)
        m_data.get()[m_gapStart] = text.front().unicode();
    else
        std::memcpy(m_data.get() + m_gapStart, text.utf16(), size_t(count) * sizeof(char16_t));
    m_gapStart += count;
}

void MonitorText::remove(qsizetype position, qsizetype count)
{
    if (count <= 0)
        return;
    moveGap(position);
    m_gapEnd += count;
}

QString MonitorText::mid(qsizetype position, qsizetype count) const
{
    QString result(count, Qt::Uninitialized);
    auto *out = reinterpret_cast<char16_t *>(result.data());
    const qsizetype before = std::clamp<qsizetype>(m_gapStart - position, 0, count);
    if (before > 0)
        std::memcpy(out, m_data.get() + position, size_t(before) * sizeof(char16_t));
    if (count > before) {
        const qsizetype from = position + before + (m_gapEnd - m_gapStart);
        std::memcpy(out + before, m_data.get() + from, size_t(count - before) * sizeof(char16_t));
    }
    return result;
}

void MonitorText::clear()
{
    m_data.reset();
    m_size = m_gapStart = m_gapEnd = 0;
}

// --- MonitorMemo -------------------------------------------------------------------------------

MonitorMemo::MonitorMemo(QWidget *parent)
    : QAbstractScrollArea(parent)
    , m_frameTimer(new QTimer(this))
    , m_copyAction(new QAction(tr("Copy"), this))
    , m_selectAllAction(new QAction(tr("Select All"), this))
    , m_clearAction(new QAction(tr("Clear"), this))
    , m_saveAsAction(new QAction(tr("Save As\u2026"), this))
    , m_logToFileAction(new QAction(tr("Log to File\u2026"), this))
    , m_portAction(new QAction(tr("Port\u2026"), this))
{
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    viewport()->setCursor(Qt::IBeamCursor);
    updateMetrics();

    // Armed only by a change, so an idle monitor wakes for nothing but the caret's blink.
    m_frameTimer->setObjectName(QStringLiteral("frameTimer"));
    m_frameTimer->setSingleShot(true);
    m_frameTimer->setTimerType(Qt::CoarseTimer);
    m_frameTimer->setInterval(kFrameInterval);
    connect(m_frameTimer, &QTimer::timeout, this, [this] { viewport()->update(std::exchange(m_dirty, QRect())); });
    createActions();

    static std::once_flag installed;
    std::call_once(installed, &MonitorMemoAccessible::install);
}

MonitorMemo::~MonitorMemo() = default;

QChar MonitorMemo::fromCp437(unsigned char byte)
{
    return byte < 128 ? QChar(char16_t(byte)) : QChar(kCp437High[byte - 128]);
}

void MonitorMemo::typeChar(unsigned char byte)
{
    switch (byte) {
    case 0:
    case 13:
        return;
    case 8:
        if (hasSelectedText())
            removeRange(selectionStart(), selectionEnd());
        else if (m_cursor > 0)
            removeRange(m_cursor - (m_cursor > 1 && QChar::isLowSurrogate(m_text.at(m_cursor - 1))
                                            && QChar::isHighSurrogate(m_text.at(m_cursor - 2)) ? 2 : 1),
                        m_cursor);
        break;
    default: {
        // Typing a control key other than these puts nothing into a text box.
        if ((byte < 32 && byte != 9 && byte != 10) || byte == 127)
            return;
        const QChar c = fromCp437(byte);
        insertAtCaret(QStringView(&c, 1));
        break;
    }
    }
    m_goalColumn = -1;
    scheduleRefresh();
}

void MonitorMemo::setPlainText(const QString &text)
{
    if (MonitorMemoAccessible::active())
        noteAccessibleChange(0, m_text.size());
    m_text.clear();
    m_text.insert(0, text);
    m_cursor = m_anchor = m_text.size();
    m_goalColumn = -1;
    m_lineStarts.assign(1, 0);
    m_laidOutLength = 0;
    m_laidOutColumns = 0; // a full wrap on the next look
    m_layoutDirty = false;
    m_changedFrom = 0;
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
    const qsizetype length = m_text.size();
    m_anchor = std::clamp<qsizetype>(anchor, 0, length);
    m_cursor = std::clamp<qsizetype>(position, 0, length);
    m_goalColumn = -1;
    scheduleRefresh();
}

void MonitorMemo::insertAtCaret(QStringView text)
{
    if (hasSelectedText())
        removeRange(selectionStart(), selectionEnd());
    textChanged(m_cursor, 0);
    m_text.insert(m_cursor, text);
    m_cursor += text.size();
    m_anchor = m_cursor;
    // The line count may lag by what came since the last wrap; that much over is harmless.
    if (m_text.size() > kMaxHeldChars || qsizetype(m_lineStarts.size()) > kMaxHeldLines)
        trimOldest();
}

// Drops the oldest text down to a slice below the bounds. The cut falls on the start of a
// wrapped line, and lines wrap by what follows their start alone, so every kept line stays as
// it was and only their positions move.
void MonitorMemo::trimOldest()
{
    ensureLayout();
    const qsizetype length = m_text.size();
    const qsizetype lines = qsizetype(m_lineStarts.size());
    if (length <= kMaxHeldChars && lines <= kMaxHeldLines)
        return;
    const qsizetype charsToDrop = length > kMaxHeldChars ? length - (kMaxHeldChars - kTrimChars) : 0;
    const qsizetype linesToDrop = lines > kMaxHeldLines ? lines - (kMaxHeldLines - kMaxHeldLines / 16) : 0;
    const auto firstKept = std::lower_bound(m_lineStarts.begin(), m_lineStarts.end(), charsToDrop);
    const qsizetype dropLines =
        std::min(lines - 1, std::max<qsizetype>(linesToDrop, firstKept - m_lineStarts.begin()));
    const qsizetype cut = m_lineStarts[size_t(dropLines)];
    if (cut <= 0)
        return;

    if (MonitorMemoAccessible::active()) {
        // Told on its own, after what came before it: merged with the edits at the caret it
        // would make one notice that spans all the text.
        sendAccessibleUpdates();
        QAccessibleTextRemoveEvent removed(this, 0, m_text.mid(0, cut));
        MonitorMemoAccessible::send(&removed);
    }
    m_text.remove(0, cut);
    m_lineStarts.erase(m_lineStarts.begin(), m_lineStarts.begin() + dropLines);
    for (qsizetype &start : m_lineStarts)
        start -= cut;
    m_laidOutLength = m_text.size();
    m_cursor = std::max<qsizetype>(0, m_cursor - cut);
    m_anchor = std::max<qsizetype>(0, m_anchor - cut);
    if (m_changedFrom >= 0)
        m_changedFrom = std::max<qsizetype>(0, m_changedFrom - cut);
    // The view stays on the text it showed, while that text is kept.
    QScrollBar *bar = verticalScrollBar();
    bar->setValue(int(std::max<qsizetype>(0, bar->value() - dropLines)));
    markDirty(viewport()->rect());
}

void MonitorMemo::removeRange(qsizetype from, qsizetype to)
{
    textChanged(from, to - from);
    m_text.remove(from, to - from);
    m_cursor = m_anchor = from;
}

// Called before each edit: widens the changed span to cover it. The span is kept as the lengths
// of the untouched head and tail, which later edits never shift.
void MonitorMemo::textChanged(qsizetype position, qsizetype removed)
{
    if (MonitorMemoAccessible::active())
        noteAccessibleChange(position, removed);
    m_changedFrom = m_changedFrom < 0 ? position : std::min(m_changedFrom, position);
    const qsizetype suffix = m_text.size() - position - removed;
    if (!m_layoutDirty) {
        m_layoutDirty = true;
        m_cleanPrefix = position;
        m_cleanSuffix = suffix;
    } else {
        m_cleanPrefix = std::min(m_cleanPrefix, position);
        m_cleanSuffix = std::min(m_cleanSuffix, suffix);
    }
}

// Like the wrap, called before each edit. The text the span held is kept as it was when
// assistive technology was last told, so a removal can say what went.
void MonitorMemo::noteAccessibleChange(qsizetype position, qsizetype removed)
{
    const qsizetype length = m_text.size();
    const qsizetype suffix = length - position - removed;
    if (!m_accessibleDirty) {
        m_accessibleDirty = true;
        m_accessiblePrefix = position;
        m_accessibleSuffix = suffix;
        m_accessibleOldText = m_text.mid(position, removed);
        return;
    }
    // Whatever the span takes in from outside it has not changed since then.
    if (position < m_accessiblePrefix) {
        m_accessibleOldText.prepend(m_text.mid(position, m_accessiblePrefix - position));
        m_accessiblePrefix = position;
    }
    if (suffix < m_accessibleSuffix) {
        m_accessibleOldText.append(m_text.mid(length - m_accessibleSuffix, m_accessibleSuffix - suffix));
        m_accessibleSuffix = suffix;
    }
}

// One notice per kind and pass, however many bytes came in.
void MonitorMemo::sendAccessibleUpdates()
{
    if (!MonitorMemoAccessible::active()) {
        m_accessibleDirty = false;
        m_accessibleOldText.clear();
        return;
    }
    if (m_accessibleDirty) {
        m_accessibleDirty = false;
        const qsizetype from = m_accessiblePrefix;
        const QString now = m_text.mid(from, m_text.size() - m_accessibleSuffix - from);
        const QString before = std::exchange(m_accessibleOldText, QString());
        if (before.isEmpty() && !now.isEmpty()) {
            QAccessibleTextInsertEvent inserted(this, int(from), now);
            MonitorMemoAccessible::send(&inserted);
        } else if (now.isEmpty() && !before.isEmpty()) {
            QAccessibleTextRemoveEvent removed(this, int(from), before);
            MonitorMemoAccessible::send(&removed);
        } else if (before != now) {
            QAccessibleTextUpdateEvent updated(this, int(from), before, now);
            MonitorMemoAccessible::send(&updated);
        }
    }
    const bool wasSelected = m_toldAnchor != m_toldCursor;
    if ((wasSelected || hasSelectedText())
        && (std::minmax(m_toldAnchor, m_toldCursor) != std::minmax(m_anchor, m_cursor))) {
        QAccessibleTextSelectionEvent selection(this, int(selectionStart()), int(selectionEnd()));
        selection.setCursorPosition(int(m_cursor));
        MonitorMemoAccessible::send(&selection);
    }
    if (m_cursor != m_toldCursor) {
        QAccessibleTextCursorEvent caret(this, int(m_cursor));
        MonitorMemoAccessible::send(&caret);
    }
    m_toldCursor = m_cursor;
    m_toldAnchor = m_anchor;
}

void MonitorMemo::scheduleRefresh()
{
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
    m_refreshPosted = false;
    ensureLayout();
    if (m_text.size() > kMaxHeldChars || qsizetype(m_lineStarts.size()) > kMaxHeldLines)
        trimOldest();
    syncLayout();
    restartBlink();
    const qsizetype lines = qsizetype(m_lineStarts.size());
    if (m_changedFrom >= 0) {
        // A change may pull a word back onto the line above, and move every line below it down
        // to the last one, of now or of the last pass, whichever is further.
        const qsizetype first = firstVisibleLine();
        const qsizetype capacity = visibleLineCapacity();
        const qsizetype from = lineOfPosition(std::min(m_changedFrom, m_text.size())) - 1 - first;
        const qsizetype to = std::max(lines, m_shownLines) - first;
        m_changedFrom = -1;
        if (from <= capacity && to >= 0) {
            const int top = int(std::max<qsizetype>(0, from)) * m_lineHeight;
            const int bottom = int(std::min(to, capacity + 1)) * m_lineHeight;
            markDirty(QRect(0, top, viewport()->width(), bottom - top));
        }
    }
    m_shownLines = lines;
    if (hasSelectedText() || m_hadSelection)
        markDirty(viewport()->rect());
    m_hadSelection = hasSelectedText();
    markDirty(m_caretDrawn);
    m_caretDrawn = cursorRect();
    markDirty(m_caretDrawn);
    if (m_accessibleDirty || MonitorMemoAccessible::active())
        sendAccessibleUpdates();
}

void MonitorMemo::markDirty(const QRect &rect)
{
    const QRect area = rect & viewport()->rect();
    if (area.isEmpty())
        return;
    m_dirty |= area;
    if (!m_frameTimer->isActive())
        m_frameTimer->start();
}

void MonitorMemo::syncLayout()
{
    ensureLayout();
    QScrollBar *bar = verticalScrollBar();
    const qsizetype capacity = visibleLineCapacity();
    bar->setRange(0, int(std::max<qsizetype>(0, qsizetype(m_lineStarts.size()) - capacity)));
    bar->setPageStep(int(capacity));
    if (m_followCaret) {
        m_followCaret = false;
        ensureCaretVisible();
    }
}

void MonitorMemo::ensureCaretVisible()
{
    const qsizetype line = lineOfPosition(m_cursor);
    const qsizetype first = firstVisibleLine();
    const qsizetype capacity = visibleLineCapacity();
    if (line < first)
        verticalScrollBar()->setValue(int(line));
    else if (line >= first + capacity)
        verticalScrollBar()->setValue(int(line - capacity + 1));
}

// --- Wrapping ----------------------------------------------------------------------------------

int MonitorMemo::wrapColumns() const
{
    return std::max(1, (viewport()->width() - 2 * kLeftMargin) / m_charWidth);
}

void MonitorMemo::updateMetrics()
{
    const QFontMetrics metrics(font());
    m_charWidth = std::max(1, metrics.horizontalAdvance(QLatin1Char('M')));
    m_lineHeight = std::max(1, metrics.height());
    m_ascent = metrics.ascent();
    m_fixedPitch = QFontInfo(font()).fixedPitch();
    m_laidOutColumns = 0;
}

void MonitorMemo::ensureLayout() const
{
    const int columns = wrapColumns();
    if (columns != m_laidOutColumns) {
        m_laidOutColumns = columns;
        m_lineStarts.assign(1, 0);
        m_laidOutLength = m_text.size();
        relayout(0, 0);
    } else if (m_layoutDirty) {
        relayout(m_cleanPrefix, m_cleanSuffix);
    }
    m_layoutDirty = false;
}

// Greedy word wrap by character cells: a line breaks after the last blank that fits, or inside
// a word longer than the line. A word that fills its line keeps one blank hanging past the
// edge; more blanks wrap like any other character, so no line outgrows the view. So the lines
// from any line start on depend only on the text from there, which lets a change rewrap just
// the lines it touches.
// Returns the start of the line after the one at start, or -1 when that line runs to the end.
qsizetype MonitorMemo::nextLineStart(qsizetype start) const
{
    const qsizetype length = m_text.size();
    const int columns = m_laidOutColumns;
    int column = 0;
    qsizetype breakAfter = -1;
    for (qsizetype i = start; i < length; ++i) {
        const char16_t c = m_text.at(i);
        if (c == u'\n') {
            m_work.laidOut += i + 1 - start;
            return i + 1;
        }
        const bool blank = isBlank(c);
        const int width = cellWidth(c, column);
        if (column + width > columns && i > start) {
            m_work.laidOut += i + 1 - start;
            if (blank)
                return isBlank(m_text.at(i - 1)) ? i : i + 1;
            return breakAfter >= 0 ? breakAfter : i;
        }
        if (blank)
            breakAfter = i + 1;
        column += width;
    }
    m_work.laidOut += length - start;
    return -1;
}

void MonitorMemo::relayout(qsizetype cleanPrefix, qsizetype cleanSuffix) const
{
    std::vector<qsizetype> &starts = m_lineStarts;
    const qsizetype length = m_text.size();
    const qsizetype delta = length - m_laidOutLength;
    const qsizetype tailStart = length - cleanSuffix;

    // A change can also pull its line's first word back onto the line before.
    auto firstIt = std::upper_bound(starts.begin(), starts.end(), cleanPrefix) - 1;
    if (firstIt != starts.begin())
        --firstIt;
    const qsizetype first = firstIt - starts.begin();

    // Rewrap until a new line start meets an old one inside the untouched tail: from there on
    // the old lines hold, moved by the change in length.
    std::vector<qsizetype> fresh;
    qsizetype resumeAt = qsizetype(starts.size());
    qsizetype oldIndex = first + 1;
    for (qsizetype start = starts[size_t(first)];;) {
        start = nextLineStart(start);
        if (start < 0)
            break;
        if (start >= tailStart) {
            const qsizetype oldStart = start - delta;
            oldIndex = std::lower_bound(starts.begin() + oldIndex, starts.end(), oldStart) - starts.begin();
            if (oldIndex < qsizetype(starts.size()) && starts[size_t(oldIndex)] == oldStart) {
                resumeAt = oldIndex;
                break;
            }
        }
        fresh.push_back(start);
    }
    if (delta != 0) {
        for (auto it = starts.begin() + resumeAt; it != starts.end(); ++it)
            *it += delta;
    }
    starts.erase(starts.begin() + first + 1, starts.begin() + resumeAt);
    starts.insert(starts.begin() + first + 1, fresh.begin(), fresh.end());
    m_laidOutLength = length;
}

qsizetype MonitorMemo::lineStart(qsizetype line) const
{
    ensureLayout();
    return m_lineStarts[size_t(std::clamp<qsizetype>(line, 0, qsizetype(m_lineStarts.size()) - 1))];
}

QString MonitorMemo::textRange(qsizetype from, qsizetype to) const
{
    from = std::clamp<qsizetype>(from, 0, m_text.size());
    to = std::clamp<qsizetype>(to, from, m_text.size());
    return m_text.mid(from, to - from);
}

void MonitorMemo::ensureVisible(qsizetype from, qsizetype to)
{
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

void MonitorMemo::replaceRange(qsizetype from, qsizetype to, const QString &text)
{
    setSelection(from, to);
    insertUserText(text);
}

qsizetype MonitorMemo::visualLineCount() const
{
    ensureLayout();
    return qsizetype(m_lineStarts.size());
}

qsizetype MonitorMemo::firstVisibleLine() const
{
    return verticalScrollBar()->value();
}

qsizetype MonitorMemo::visibleLineCapacity() const
{
    return std::max(1, viewport()->height() / m_lineHeight);
}

qsizetype MonitorMemo::lineOfPosition(qsizetype position) const
{
    ensureLayout();
    return std::upper_bound(m_lineStarts.begin(), m_lineStarts.end(), position) - m_lineStarts.begin() - 1;
}

// The last caret position shown on a line: before its line feed, before the character at which
// it wraps, or the end of the text.
qsizetype MonitorMemo::lineEnd(qsizetype line) const
{
    if (line + 1 >= qsizetype(m_lineStarts.size()))
        return m_text.size();
    return m_lineStarts[size_t(line + 1)] - 1;
}

int MonitorMemo::columnOf(qsizetype line, qsizetype position) const
{
    int column = 0;
    for (qsizetype i = m_lineStarts[size_t(line)]; i < position; ++i)
        column += cellWidth(m_text.at(i), column);
    return column;
}

qsizetype MonitorMemo::positionAtColumn(qsizetype line, int column) const
{
    const qsizetype end = lineEnd(line);
    int at = 0;
    for (qsizetype i = m_lineStarts[size_t(line)]; i < end; ++i) {
        if (at >= column)
            return i;
        const int next = at + cellWidth(m_text.at(i), at);
        if (column < next)
            return column - at <= next - column ? i : i + 1;
        at = next;
    }
    return end;
}

QString MonitorMemo::displayText(qsizetype line) const
{
    const qsizetype start = m_lineStarts[size_t(line)];
    qsizetype end = line + 1 < qsizetype(m_lineStarts.size()) ? m_lineStarts[size_t(line + 1)] : m_text.size();
    if (end > start && m_text.at(end - 1) == u'\n')
        --end;
    m_work.drawn += end - start;
    QString shown;
    shown.reserve(end - start);
    for (qsizetype i = start; i < end; ++i) {
        const char16_t c = m_text.at(i);
        if (c == u'\t')
            shown.append(QString(cellWidth(c, int(shown.size())), QLatin1Char(' ')));
        else
            shown.append(QChar(c));
    }
    return shown;
}

QRect MonitorMemo::cursorRect() const
{
    const qsizetype line = lineOfPosition(m_cursor);
    const int x = std::min(kLeftMargin + columnOf(line, m_cursor) * m_charWidth, viewport()->width() - kCaretWidth);
    return {x, int(line - firstVisibleLine()) * m_lineHeight, kCaretWidth, m_lineHeight};
}

QRect MonitorMemo::characterRect(qsizetype position) const
{
    position = std::clamp<qsizetype>(position, 0, m_text.size());
    const qsizetype line = lineOfPosition(position);
    const int column = columnOf(line, position);
    const int cells = position < m_text.size() && m_text.at(position) != u'\n' ? cellWidth(m_text.at(position), column) : 1;
    return {kLeftMargin + column * m_charWidth, int(line - firstVisibleLine()) * m_lineHeight, cells * m_charWidth,
            m_lineHeight};
}

qsizetype MonitorMemo::characterIndexAt(const QPoint &viewportPoint) const
{
    ensureLayout();
    if (viewportPoint.y() < 0)
        return -1;
    const qsizetype line = firstVisibleLine() + viewportPoint.y() / m_lineHeight;
    if (line >= qsizetype(m_lineStarts.size()))
        return -1;
    const qsizetype end = lineEnd(line);
    if (viewportPoint.x() < kLeftMargin)
        return m_lineStarts[size_t(line)] < m_text.size() ? m_lineStarts[size_t(line)] : -1;
    const int column = (viewportPoint.x() - kLeftMargin) / m_charWidth;
    int at = 0;
    for (qsizetype i = m_lineStarts[size_t(line)]; i < end; ++i) {
        at += cellWidth(m_text.at(i), at);
        if (column < at)
            return i;
    }
    return end < m_text.size() ? end : -1;
}

qsizetype MonitorMemo::positionAt(const QPoint &viewportPoint) const
{
    ensureLayout();
    const qsizetype row = qsizetype(std::floor(double(viewportPoint.y()) / m_lineHeight));
    const qsizetype line = std::clamp<qsizetype>(firstVisibleLine() + row, 0, qsizetype(m_lineStarts.size()) - 1);
    const int column = std::max(0, int(std::lround(double(viewportPoint.x() - kLeftMargin) / m_charWidth)));
    return positionAtColumn(line, column);
}

// --- Drawing -----------------------------------------------------------------------------------

void MonitorMemo::paintEvent(QPaintEvent *event)
{
    if (m_layoutDirty || m_laidOutColumns != wrapColumns())
        syncLayout();
    QPainter painter(viewport());
    painter.setFont(font());
    const QPalette &colours = palette();
    const QRect area = event->rect();
    const qsizetype lines = qsizetype(m_lineStarts.size());
    const qsizetype first = firstVisibleLine();
    const qsizetype from = first + std::max(0, area.top() / m_lineHeight);
    const qsizetype to = std::min(lines - 1, first + area.bottom() / m_lineHeight);
    const qsizetype selFrom = selectionStart();
    const qsizetype selTo = selectionEnd();
    ++m_work.paints;

    auto drawCells = [&](int y, const QString &cells, int fromColumn) {
        if (m_fixedPitch) {
            painter.drawText(QPointF(kLeftMargin + fromColumn * m_charWidth, y + m_ascent), cells);
            return;
        }
        // Any other font still keeps to the cells that caret and wrap count with.
        for (qsizetype i = 0; i < cells.size(); ++i) {
            if (cells.at(i) != u' ')
                painter.drawText(QPointF(kLeftMargin + (fromColumn + int(i)) * m_charWidth, y + m_ascent), QString(cells.at(i)));
        }
    };

    for (qsizetype line = from; line <= to; ++line) {
        const int y = int(line - first) * m_lineHeight;
        const QString cells = displayText(line);
        painter.setPen(colours.color(QPalette::Text));
        drawCells(y, cells, 0);

        const qsizetype start = m_lineStarts[size_t(line)];
        const qsizetype next = line + 1 < lines ? m_lineStarts[size_t(line + 1)] : m_text.size();
        if (selFrom < next && selTo > start) {
            const int c0 = columnOf(line, std::max(selFrom, start));
            const int c1 = columnOf(line, std::min(selTo, next));
            const QRect band(kLeftMargin + c0 * m_charWidth, y, std::max(1, c1 - c0) * m_charWidth, m_lineHeight);
            painter.fillRect(band, colours.color(QPalette::Highlight));
            painter.setPen(colours.color(QPalette::HighlightedText));
            drawCells(y, cells.mid(c0, c1 - c0), c0);
        }
    }
    if (m_caretShown && hasFocus())
        painter.fillRect(cursorRect(), colours.color(QPalette::Text));
}

void MonitorMemo::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    m_followCaret = true;
    refresh();
}

void MonitorMemo::changeEvent(QEvent *event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        updateMetrics();
        markDirty(viewport()->rect());
        scheduleRefresh();
    }
}

void MonitorMemo::scrollContentsBy(int, int)
{
    markDirty(viewport()->rect());
}

void MonitorMemo::restartBlink()
{
    if (!hasFocus())
        return;
    m_caretShown = true;
    const int flashTime = QGuiApplication::styleHints()->cursorFlashTime();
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
    const qsizetype line = lineOfPosition(m_cursor);
    const qsizetype lastLine = qsizetype(m_lineStarts.size()) - 1;
    const int goal = m_goalColumn >= 0 ? m_goalColumn : columnOf(line, m_cursor);
    auto toLine = [&](qsizetype target) {
        return positionAtColumn(std::clamp<qsizetype>(target, 0, lastLine), goal);
    };
    qsizetype at = m_cursor;
    switch (move) {
    case Move::Left:
        return std::max<qsizetype>(0, at - 1);
    case Move::Right:
        return std::min(length, at + 1);
    case Move::WordLeft:
        while (at > 0 && !isWordChar(m_text.at(at - 1)))
            --at;
        while (at > 0 && isWordChar(m_text.at(at - 1)))
            --at;
        return at;
    case Move::WordRight:
        while (at < length && isWordChar(m_text.at(at)))
            ++at;
        while (at < length && !isWordChar(m_text.at(at)))
            ++at;
        return at;
    case Move::Up:
        return line == 0 ? at : toLine(line - 1);
    case Move::Down:
        return line == lastLine ? at : toLine(line + 1);
    case Move::PageUp:
        return toLine(line - visibleLineCapacity());
    case Move::PageDown:
        return toLine(line + visibleLineCapacity());
    case Move::LineStart:
        return m_lineStarts[size_t(line)];
    case Move::LineEnd:
        return lineEnd(line);
    case Move::Start:
        return 0;
    case Move::End:
        return length;
    }
    return at;
}

void MonitorMemo::moveCaret(qsizetype position, bool keepAnchor)
{
    m_cursor = position;
    if (!keepAnchor)
        m_anchor = position;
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
        const int goal = vertical && m_goalColumn < 0 ? columnOf(lineOfPosition(m_cursor), m_cursor) : m_goalColumn;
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
        else if (m_cursor < m_text.size())
            removeRange(m_cursor, m_cursor + 1);
        return true;
    }
    if (event->key() == Qt::Key_Backspace && !(event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier))) {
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
        refresh();
        return;
    }
    const QString text = event->text();
    const auto modifiers = event->modifiers();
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
    // A pasted CR LF is one line break; any other CR is dropped as a received one would be.
    QString plain = text;
    plain.remove(QLatin1Char('\r'));
    const QString kept = typeable(plain);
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
    while (from > 0 && isWordChar(m_text.at(from - 1)))
        --from;
    while (to < m_text.size() && isWordChar(m_text.at(to)))
        ++to;
    m_anchor = from;
    moveCaret(to, true);
    m_selecting = true;
    refresh();
}

void MonitorMemo::inputMethodEvent(QInputMethodEvent *event)
{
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
        const qsizetype line = lineOfPosition(m_cursor);
        return m_text.mid(m_lineStarts[size_t(line)], lineEnd(line) - m_lineStarts[size_t(line)]);
    }
    case Qt::ImCursorPosition:
        return int(m_cursor - m_lineStarts[size_t(lineOfPosition(m_cursor))]);
    case Qt::ImAnchorPosition: {
        const qsizetype start = m_lineStarts[size_t(lineOfPosition(m_cursor))];
        return int(std::clamp(m_anchor - start, qsizetype(0), lineEnd(lineOfPosition(m_cursor)) - start));
    }
    case Qt::ImCurrentSelection:
        return selectedText();
    default:
        return QAbstractScrollArea::inputMethodQuery(query);
    }
}

// --- Context menu ------------------------------------------------------------------------------

void MonitorMemo::createActions()
{
    m_copyAction->setObjectName(QStringLiteral("copyAction"));
    m_selectAllAction->setObjectName(QStringLiteral("selectAllAction"));
    m_clearAction->setObjectName(QStringLiteral("clearAction"));
    m_saveAsAction->setObjectName(QStringLiteral("saveAsAction"));
    m_logToFileAction->setObjectName(QStringLiteral("logToFileAction"));
    m_portAction->setObjectName(QStringLiteral("portAction"));
    // Shown in the menu only; the keys themselves are handled with the other editing keys.
    m_copyAction->setShortcut(QKeySequence::Copy);
    m_selectAllAction->setShortcut(QKeySequence::SelectAll);
    for (QAction *action : {m_copyAction, m_selectAllAction})
        action->setShortcutContext(Qt::WidgetShortcut);

    connect(m_copyAction, &QAction::triggered, this, [this] { copySelection(); });
    connect(m_selectAllAction, &QAction::triggered, this, [this] { setSelection(0, m_text.size()); });
    connect(m_clearAction, &QAction::triggered, this, &MonitorMemo::clearAll);
    connect(m_saveAsAction, &QAction::triggered, this, &MonitorMemo::saveAs);
    connect(m_logToFileAction, &QAction::triggered, this, &MonitorMemo::logToFileRequested);
    connect(m_portAction, &QAction::triggered, this, &MonitorMemo::portRequested);
}

void MonitorMemo::contextMenuEvent(QContextMenuEvent *event)
{
    m_copyAction->setEnabled(hasSelectedText());
    m_selectAllAction->setEnabled(m_text.size() > 0);
    m_clearAction->setEnabled(m_text.size() > 0);
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("monitorMenu"));
    menu.addAction(m_copyAction);
    menu.addAction(m_selectAllAction);
    menu.addSeparator();
    menu.addAction(m_clearAction);
    menu.addSeparator();
    menu.addAction(m_saveAsAction);
    menu.addAction(m_logToFileAction);
    // Where the eye is when nothing comes back: the way to the unit's port.
    menu.addSeparator();
    menu.addAction(m_portAction);
    // From the keyboard the menu opens at the caret, as in any text box.
    const QPoint at = event->reason() == QContextMenuEvent::Keyboard
                          ? viewport()->mapToGlobal(cursorRect().bottomLeft())
                          : event->globalPos();
    menu.exec(at);
    event->accept();
}

void MonitorMemo::clearAll()
{
    if (m_text.size() == 0)
        return;
    removeRange(0, m_text.size());
    m_goalColumn = -1;
    scheduleRefresh();
}

bool MonitorMemo::saveTo(const QString &fileName, QString *error) const
{
    QSaveFile file(fileName);
    if (file.open(QIODevice::WriteOnly)) {
        // Written in slices, so saving a full monitor never holds a second copy of it.
        // A slice never ends between the halves of a surrogate pair, which would each come out
        // as a replacement character.
        constexpr qsizetype kSlice = 64 * 1024;
        for (qsizetype at = 0, end = 0; at < m_text.size(); at = end) {
            end = std::min(at + kSlice, m_text.size());
            if (end < m_text.size() && QChar::isHighSurrogate(m_text.at(end - 1)))
                ++end;
            if (file.write(m_text.mid(at, end - at).toUtf8()) < 0)
                break;
        }
        if (file.error() == QFileDevice::NoError && file.commit())
            return true;
    }
    if (error)
        *error = file.errorString();
    return false;
}

void MonitorMemo::saveAs()
{
    QString fileName;
    if (m_chooseSaveFile) {
        fileName = m_chooseSaveFile(this);
    } else {
        fileName = QFileDialog::getSaveFileName(window(), tr("Save As"), QDir::current().filePath(QStringLiteral("monitor.txt")),
                                                tr("Text files (*.txt);;All files (*)"), nullptr,
                                                QFileDialog::DontUseNativeDialog);
    }
    if (fileName.isEmpty())
        return;
    QString error;
    if (saveTo(fileName, &error))
        return;
    QMessageBox box(QMessageBox::Warning, ApplicationTitle.left(63),
                    tr("The monitor could not be saved to %1: %2.").arg(QDir::toNativeSeparators(fileName), error),
                    QMessageBox::Ok, window());
    box.exec();
}
