// SPDX-License-Identifier: GPL-3.0-or-later
#include "MonitorMemoAccessible.h"

#include "MonitorText.h"

#include <QAbstractScrollArea>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

namespace {

// How far either side of an offset a character, word or sentence is looked for.
constexpr qsizetype kBoundaryReach = 2048;

using Source = MonitorMemoAccessible::Source;

// Every scroll area that offers itself as a monitor's source gets this interface.
QAccessibleInterface *monitorFactory(const QString &, QObject *object)
{
    auto *source = qobject_cast<Source *>(object);
    auto *monitor = qobject_cast<QAbstractScrollArea *>(object);
    return source && monitor ? new MonitorMemoAccessible(monitor, source) : nullptr;
}

struct Span
{
    qsizetype from;
    qsizetype to;
};

enum class Side { Before, At, After };

bool isItemBoundary(const QTextBoundaryFinder &finder)
{
    return finder.boundaryReasons() & (QTextBoundaryFinder::StartOfItem | QTextBoundaryFinder::EndOfItem);
}

// The ends of the text count as item boundaries, wherever the finder puts its reasons.
qsizetype itemBoundaryAtOrBefore(QTextBoundaryFinder &finder, qsizetype position)
{
    finder.setPosition(position);
    while (finder.position() > 0 && !isItemBoundary(finder)) {
        if (finder.toPreviousBoundary() < 0)
            return 0;
    }
    return finder.position();
}

qsizetype itemBoundaryBefore(QTextBoundaryFinder &finder, qsizetype position)
{
    finder.setPosition(position);
    do {
        if (finder.toPreviousBoundary() <= 0)
            return 0;
    } while (!isItemBoundary(finder));
    return finder.position();
}

qsizetype itemBoundaryAfter(QTextBoundaryFinder &finder, qsizetype position, qsizetype length)
{
    finder.setPosition(position);
    do {
        if (finder.toNextBoundary() < 0 || finder.position() >= length)
            return length;
    } while (!isItemBoundary(finder));
    return finder.position();
}

// A character, word or sentence by Unicode's rules, looked for in a stretch of the text around
// the offset, so a long text is never copied whole. The stretch starts and ends at a line
// break where one lies in its outer half, so no word is cut at its edges.
Span itemNear(const MonitorText &text, Side side, qsizetype offset, QAccessible::TextBoundaryType boundaryType)
{
    const qsizetype length = text.size();
    qsizetype from = std::max<qsizetype>(0, offset - kBoundaryReach);
    qsizetype to = std::min(length, offset + kBoundaryReach);
    for (qsizetype i = from; i < offset - kBoundaryReach / 2; ++i) {
        if (text.at(i) == u'\n') {
            from = i + 1;
            break;
        }
    }
    for (qsizetype i = to; i > offset + kBoundaryReach / 2; --i) {
        if (text.at(i - 1) == u'\n') {
            to = i;
            break;
        }
    }
    if (from > 0 && from < offset && QChar::isLowSurrogate(text.at(from)))
        ++from;
    const QString stretch = text.range(from, to);
    const qsizetype at = offset - from;
    const qsizetype end = stretch.size();
    const auto type = boundaryType == QAccessible::CharBoundary   ? QTextBoundaryFinder::Grapheme
                      : boundaryType == QAccessible::WordBoundary ? QTextBoundaryFinder::Word
                                                                  : QTextBoundaryFinder::Sentence;
    QTextBoundaryFinder finder(type, stretch);
    Span item{at, at};
    switch (side) {
    case Side::Before:
        if (at > 0) {
            item.to = itemBoundaryAtOrBefore(finder, at);
            item.from = item.to > 0 ? itemBoundaryBefore(finder, item.to) : 0;
        }
        break;
    case Side::At:
        if (at < end) {
            item.from = itemBoundaryAtOrBefore(finder, at);
            item.to = itemBoundaryAfter(finder, at, end);
        }
        break;
    case Side::After:
        if (at < end) {
            item.from = itemBoundaryAfter(finder, at, end);
            item.to = item.from < end ? itemBoundaryAfter(finder, item.from, end) : end;
        }
        break;
    }
    return {from + item.from, from + item.to};
}

Span lineSpan(const Source &monitor, qsizetype line)
{
    const qsizetype next =
        line + 1 < monitor.visualLineCount() ? monitor.lineStart(line + 1) : monitor.text().size();
    return {monitor.lineStart(line), next};
}

// A paragraph runs up to and with its line feed.
Span paragraphSpan(const MonitorText &text, qsizetype offset)
{
    const qsizetype length = text.size();
    qsizetype from = offset;
    while (from > 0 && text.at(from - 1) != u'\n')
        --from;
    qsizetype to = offset;
    while (to < length && text.at(to) != u'\n')
        ++to;
    return {from, std::min(length, to + 1)};
}

// Lines are the lines as wrapped on screen, each with the line feed or blank it ends in;
// paragraphs end at line feeds. Offset -2 stands for the caret and -1 for the end of the text.
QString textNear(const Source &m, Side side, int offset, QAccessible::TextBoundaryType boundaryType,
                 int *startOffset, int *endOffset)
{
    const MonitorText &text = m.text();
    const qsizetype length = text.size();
    const qsizetype at = offset == -2 ? text.cursor() : offset == -1 ? length : offset;
    if (at < 0 || at > length) {
        *startOffset = *endOffset = -1;
        return {};
    }

    std::optional<Span> span;
    switch (boundaryType) {
    case QAccessible::CharBoundary:
    case QAccessible::WordBoundary:
    case QAccessible::SentenceBoundary:
        span = itemNear(text, side, at, boundaryType);
        break;
    case QAccessible::LineBoundary: {
        const qsizetype line = m.lineOfPosition(at) + (side == Side::Before ? -1 : side == Side::After ? 1 : 0);
        if (line >= 0 && line < m.visualLineCount())
            span = lineSpan(m, line);
        break;
    }
    case QAccessible::ParagraphBoundary: {
        const Span here = paragraphSpan(text, at);
        if (side == Side::At)
            span = here;
        else if (side == Side::Before && here.from > 0)
            span = paragraphSpan(text, here.from - 1);
        else if (side == Side::After && here.to < length)
            span = paragraphSpan(text, here.to);
        break;
    }
    case QAccessible::NoBoundary:
        span = Span{0, length};
        break;
    }
    if (!span)
        span = side == Side::After ? Span{length, length} : Span{0, 0};
    *startOffset = int(span->from);
    *endOffset = int(span->to);
    return text.range(span->from, span->to);
}

} // namespace

// Follows the bridge switching accessibility on and off, so the monitor need not ask Qt on
// every byte. Lives as long as the process; Qt keeps a plain pointer to it.
class MonitorMemoAccessible::Activation : public QAccessible::ActivationObserver
{
public:
    void accessibilityActiveChanged(bool active) override
    {
        MonitorMemoAccessible::s_platformActive = active;
        MonitorMemoAccessible::updateActive();
    }
};

MonitorMemoAccessible::MonitorMemoAccessible(QAbstractScrollArea *monitor, Source *source)
    : QAccessibleWidget(monitor, QAccessible::EditableText)
    , m_source(source)
{
}

void MonitorMemoAccessible::install()
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        QAccessible::installFactory(monitorFactory);
        QAccessible::installActivationObserver(new Activation);
        s_platformActive = QAccessible::isActive();
        updateActive();
    });
}

void MonitorMemoAccessible::updateActive()
{
    s_active = s_platformActive || s_recorder;
}

void MonitorMemoAccessible::send(QAccessibleEvent *event)
{
    if (s_recorder)
        s_recorder(event);
    else
        QAccessible::updateAccessibility(event);
}

MonitorMemoAccessible::Recorder MonitorMemoAccessible::setRecorder(Recorder recorder)
{
    const Recorder previous = s_recorder;
    s_recorder = recorder;
    updateActive();
    return previous;
}

// --- What the monitor has not told yet ---------------------------------------------------------

// The text the span held is kept as it was when assistive technology was last told, so a
// removal can say what went.
void MonitorMemoAccessible::Notices::noteChange(const MonitorText &text, qsizetype position, qsizetype removed)
{
    const qsizetype length = text.size();
    const qsizetype suffix = length - position - removed;
    if (!m_dirty) {
        m_dirty = true;
        m_prefix = position;
        m_suffix = suffix;
        m_oldText = text.mid(position, removed);
        return;
    }
    // Whatever the span takes in from outside it has not changed since then.
    if (position < m_prefix) {
        m_oldText.prepend(text.mid(position, m_prefix - position));
        m_prefix = position;
    }
    if (suffix < m_suffix) {
        m_oldText.append(text.mid(length - m_suffix, m_suffix - suffix));
        m_suffix = suffix;
    }
}

void MonitorMemoAccessible::Notices::tell(const MonitorText &text)
{
    if (!active()) {
        m_dirty = false;
        m_oldText.clear();
        return;
    }
    if (m_dirty) {
        m_dirty = false;
        const qsizetype from = m_prefix;
        const QString now = text.mid(from, text.size() - m_suffix - from);
        const QString before = std::exchange(m_oldText, QString());
        if (before.isEmpty() && !now.isEmpty()) {
            QAccessibleTextInsertEvent inserted(m_monitor, int(from), now);
            send(&inserted);
        } else if (now.isEmpty() && !before.isEmpty()) {
            QAccessibleTextRemoveEvent removed(m_monitor, int(from), before);
            send(&removed);
        } else if (before != now) {
            QAccessibleTextUpdateEvent updated(m_monitor, int(from), before, now);
            send(&updated);
        }
    }
    const qsizetype cursor = text.cursor();
    const bool wasSelected = m_toldAnchor != m_toldCursor;
    if ((wasSelected || text.hasSelection())
        && (std::minmax(m_toldAnchor, m_toldCursor) != std::minmax(text.anchor(), cursor))) {
        QAccessibleTextSelectionEvent selection(m_monitor, int(text.selectionStart()), int(text.selectionEnd()));
        selection.setCursorPosition(int(cursor));
        send(&selection);
    }
    if (cursor != m_toldCursor) {
        QAccessibleTextCursorEvent caret(m_monitor, int(cursor));
        send(&caret);
    }
    m_toldCursor = cursor;
    m_toldAnchor = text.anchor();
}

void MonitorMemoAccessible::Notices::tellOldestGoing(const MonitorText &text, qsizetype count)
{
    if (!active())
        return;
    tell(text);
    QAccessibleTextRemoveEvent removed(m_monitor, 0, text.mid(0, count));
    send(&removed);
}

// Where the monitor shows its cells: the viewport of the scroll area it is.
QWidget *MonitorMemoAccessible::viewport() const
{
    return static_cast<QAbstractScrollArea *>(widget())->viewport();
}

QAccessible::Role MonitorMemoAccessible::role() const
{
    return QAccessible::EditableText;
}

QAccessible::State MonitorMemoAccessible::state() const
{
    QAccessible::State state = QAccessibleWidget::state();
    state.editable = true;
    state.multiLine = true;
    state.selectableText = true;
    return state;
}

QString MonitorMemoAccessible::text(QAccessible::Text t) const
{
    const QString text = QAccessibleWidget::text(t);
    if (t == QAccessible::Name && text.isEmpty())
        return QStringLiteral("Monitor");
    return text;
}

// The viewport and the hidden scroll bars are the widget's business, not the reader's.
int MonitorMemoAccessible::childCount() const
{
    return 0;
}

QAccessibleInterface *MonitorMemoAccessible::child(int) const
{
    return nullptr;
}

int MonitorMemoAccessible::indexOfChild(const QAccessibleInterface *) const
{
    return -1;
}

QAccessibleInterface *MonitorMemoAccessible::childAt(int, int) const
{
    return nullptr;
}

void *MonitorMemoAccessible::interface_cast(QAccessible::InterfaceType type)
{
    if (type == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface *>(this);
    if (type == QAccessible::EditableTextInterface)
        return static_cast<QAccessibleEditableTextInterface *>(this);
    return QAccessibleWidget::interface_cast(type);
}

void MonitorMemoAccessible::selection(int selectionIndex, int *startOffset, int *endOffset) const
{
    *startOffset = *endOffset = 0;
    const MonitorText &text = m_source->text();
    if (selectionIndex == 0 && text.hasSelection()) {
        *startOffset = int(text.selectionStart());
        *endOffset = int(text.selectionEnd());
    }
}

int MonitorMemoAccessible::selectionCount() const
{
    return m_source->text().hasSelection() ? 1 : 0;
}

void MonitorMemoAccessible::addSelection(int startOffset, int endOffset)
{
    setSelection(0, startOffset, endOffset);
}

void MonitorMemoAccessible::removeSelection(int selectionIndex)
{
    if (selectionIndex == 0)
        setCursorPosition(cursorPosition());
}

void MonitorMemoAccessible::setSelection(int selectionIndex, int startOffset, int endOffset)
{
    if (selectionIndex == 0)
        m_source->setSelection(startOffset, endOffset);
}

int MonitorMemoAccessible::cursorPosition() const
{
    return int(m_source->text().cursor());
}

void MonitorMemoAccessible::setCursorPosition(int position)
{
    m_source->setSelection(position, position);
}

QString MonitorMemoAccessible::text(int startOffset, int endOffset) const
{
    if (endOffset < 0)
        endOffset = characterCount();
    return m_source->text().range(startOffset, endOffset);
}

int MonitorMemoAccessible::characterCount() const
{
    return int(m_source->text().size());
}

QString MonitorMemoAccessible::textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                                int *startOffset, int *endOffset) const
{
    return textNear(*m_source, Side::Before, offset, boundaryType, startOffset, endOffset);
}

QString MonitorMemoAccessible::textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                               int *startOffset, int *endOffset) const
{
    return textNear(*m_source, Side::After, offset, boundaryType, startOffset, endOffset);
}

QString MonitorMemoAccessible::textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                            int *startOffset, int *endOffset) const
{
    return textNear(*m_source, Side::At, offset, boundaryType, startOffset, endOffset);
}

QRect MonitorMemoAccessible::characterRect(int offset) const
{
    const QRect cell = m_source->characterRect(offset);
    return {viewport()->mapToGlobal(cell.topLeft()), cell.size()};
}

int MonitorMemoAccessible::offsetAtPoint(const QPoint &point) const
{
    const QPoint local = viewport()->mapFromGlobal(point);
    if (!viewport()->rect().contains(local))
        return -1;
    return int(m_source->characterIndexAt(local));
}

void MonitorMemoAccessible::scrollToSubstring(int startIndex, int endIndex)
{
    m_source->ensureVisible(startIndex, endIndex);
}

// One font and one colour throughout: the whole text is a single run without attributes.
QString MonitorMemoAccessible::attributes(int offset, int *startOffset, int *endOffset) const
{
    if (offset < 0 || offset > characterCount()) {
        *startOffset = *endOffset = -1;
        return {};
    }
    *startOffset = 0;
    *endOffset = characterCount();
    return {};
}

void MonitorMemoAccessible::deleteText(int startOffset, int endOffset)
{
    m_source->replaceRange(startOffset, endOffset, QString());
}

void MonitorMemoAccessible::insertText(int offset, const QString &text)
{
    m_source->replaceRange(offset, offset, text);
}

void MonitorMemoAccessible::replaceText(int startOffset, int endOffset, const QString &text)
{
    m_source->replaceRange(startOffset, endOffset, text);
}
