// SPDX-License-Identifier: GPL-3.0-or-later
#include "MonitorMemoAccessible.h"

#include "MonitorText.h"
#include "TextBoundaries.h"

#include <QAbstractScrollArea>

#include <algorithm>
#include <mutex>
#include <utility>

namespace {

using Source = MonitorMemoAccessible::Source;
using TextBoundaries::Side;
using TextBoundaries::Span;

// Every scroll area that offers itself as a monitor's source gets this interface.
QAccessibleInterface *monitorFactory(const QString &, QObject *object)
{
    // Both casts must succeed: the object has to offer the Source interface, which its class
    // declares with Q_INTERFACES, and be a scroll area, since the viewport is needed for
    // coordinates. A null result tells Qt that this factory has nothing for the object, so other
    // widgets keep their usual interface.
    auto *source = qobject_cast<Source *>(object);
    auto *monitor = qobject_cast<QAbstractScrollArea *>(object);
    return source && monitor ? new MonitorMemoAccessible(monitor, source) : nullptr;
}

// NoBoundary shares the paragraph result only to complete the switch; textNear answers that case
// itself and does not ask for a unit.
TextBoundaries::Unit unitOf(QAccessible::TextBoundaryType boundaryType)
{
    using TextBoundaries::Unit;
    switch (boundaryType) {
    case QAccessible::CharBoundary:
        return Unit::Character;
    case QAccessible::WordBoundary:
        return Unit::Word;
    case QAccessible::SentenceBoundary:
        return Unit::Sentence;
    case QAccessible::LineBoundary:
        return Unit::Line;
    case QAccessible::ParagraphBoundary:
    case QAccessible::NoBoundary:
        break;
    }
    return Unit::Paragraph;
}

// Offset -2 stands for the caret and -1 for the end of the text; no boundary is the whole text.
QString textNear(const Source &m, Side side, int offset, QAccessible::TextBoundaryType boundaryType,
                 int *startOffset, int *endOffset)
{
    const MonitorText &text = m.text();
    const qsizetype length = text.size();
    // An offset equal to the length is valid, as the caret can stand behind the last character:
    // with 10 characters, 10 is accepted, while 11 gives an empty string and -1 for both ends.
    const qsizetype at = offset == -2 ? text.cursor() : offset == -1 ? length : offset;
    if (at < 0 || at > length) {
        *startOffset = *endOffset = -1;
        return {};
    }
    // The wrapped lines are asked for only when a boundary is given, so a request for the whole
    // text does not bring the layout up to date.
    const Span span = boundaryType == QAccessible::NoBoundary
                          ? Span{0, length}
                          : TextBoundaries::spanNear(text, m.lines(), side, at, unitOf(boundaryType));
    *startOffset = int(span.from);
    *endOffset = int(span.to);
    return text.range(span.from, span.to);
}

} // namespace

// Follows the bridge switching accessibility on and off, so the monitor need not ask Qt on
// every byte. Lives as long as the process; Qt keeps a plain pointer to it.
class MonitorMemoAccessible::Activation : public QAccessible::ActivationObserver
{
public:
    void accessibilityActiveChanged(bool active) override
    {
        // The platform's state is kept apart from the combined flag, so switching accessibility
        // off does not silence a recorder that is still set.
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
        // The observer hears only of later switches, so the present state is read once as well,
        // after the observer is in place.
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
    // The events sent by Notices live on the stack of the sending method, so a recorder must copy
    // whatever it wants to keep after it returns.
    if (s_recorder)
        s_recorder(event);
    else
        QAccessible::updateAccessibility(event);
}

MonitorMemoAccessible::Recorder MonitorMemoAccessible::setRecorder(Recorder recorder)
{
    // Passing null takes the recorder away, and the platform's state alone then decides whether
    // changes are gathered.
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
    // Must run before the edit, because the old characters are read from the text here. The tail
    // is counted from the end, so it stays valid while the text between head and tail grows or
    // shrinks.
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
    // Head and tail only ever shrink until the next tell. Example: in "abcdef" the "c" is replaced
    // by "X", giving head 2, tail 3 and old text "c". Removing the "e" of "abXdef" then leaves a
    // tail of 1, so "de" is appended and the old text becomes "cde".
    if (suffix < m_suffix) {
        m_oldText.append(text.mid(length - m_suffix, m_suffix - suffix));
        m_suffix = suffix;
    }
}

void MonitorMemoAccessible::Notices::tell(const MonitorText &text)
{
    // Edits made while nobody listens are not noted, so a span kept from before would no longer
    // fit the text; it is dropped.
    if (!active()) {
        m_dirty = false;
        m_oldText.clear();
        return;
    }
    if (m_dirty) {
        // The pending state is cleared before anything is sent, so an edit made while a notice is
        // being delivered starts a span of its own.
        m_dirty = false;
        const qsizetype from = m_prefix;
        const QString now = text.mid(from, text.size() - m_suffix - from);
        const QString before = std::exchange(m_oldText, QString());
        // Text typed and removed again within one pass leaves both strings empty, and a span
        // rewritten with the same characters compares equal; neither sends a notice.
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
    // The ends are compared in sorted order, so swapping anchor and caret over the same range, 3
    // to 7 becoming 7 to 3, sends only the caret notice. Checking the told selection too lets a
    // dropped selection be reported, while plain caret moves skip this.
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
    // Pending edits go out first, while their offsets still match the text. The call must come
    // before the characters are removed, and that removal must not also be passed to textChanging,
    // or it would be told twice.
    tell(text);
    QAccessibleTextRemoveEvent removed(m_monitor, 0, text.mid(0, count));
    send(&removed);
}

// Where the monitor shows its cells: the viewport of the scroll area it is.
QWidget *MonitorMemoAccessible::viewport() const
{
    // The constructor accepts only a QAbstractScrollArea, so the cast holds.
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
    // A name set on the widget wins; the fixed word is used only when there is none.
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
    // Each text interface is a base subobject with its own address, so the pointer must be
    // converted to that base before it becomes a void pointer.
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
    // The monitor holds a single selection, so adding one replaces whatever was selected.
    setSelection(0, startOffset, endOffset);
}

void MonitorMemoAccessible::removeSelection(int selectionIndex)
{
    // Collapses the selection onto the caret; text and caret stay where they are.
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
    // A negative end means the end of the text.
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
    // Only the corner is moved to screen coordinates; the size of the cell is kept.
    return {viewport()->mapToGlobal(cell.topLeft()), cell.size()};
}

int MonitorMemoAccessible::offsetAtPoint(const QPoint &point) const
{
    const QPoint local = viewport()->mapFromGlobal(point);
    // Points on the frame or elsewhere outside the viewport are turned away before the monitor is
    // asked for a cell.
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
    // The position behind the last character belongs to the run too, as it does in textNear.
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
    // An empty range at offset replaces nothing, which makes this a pure insertion.
    m_source->replaceRange(offset, offset, text);
}

void MonitorMemoAccessible::replaceText(int startOffset, int endOffset, const QString &text)
{
    m_source->replaceRange(startOffset, endOffset, text);
}
