// SPDX-License-Identifier: GPL-3.0-or-later
#include "MonitorMemoAccessible.h"

#include "MonitorMemo.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <optional>

namespace {

// How far either side of an offset a character, word or sentence is looked for.
constexpr qsizetype kBoundaryReach = 2048;

QAccessibleInterface *monitorFactory(const QString &key, QObject *object)
{
    if (key == QLatin1String("MonitorMemo")) {
        if (auto *memo = qobject_cast<MonitorMemo *>(object))
            return new MonitorMemoAccessible(memo);
    }
    return nullptr;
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
Span itemNear(const MonitorMemo &memo, Side side, qsizetype offset, QAccessible::TextBoundaryType boundaryType)
{
    const qsizetype length = memo.textLength();
    qsizetype from = std::max<qsizetype>(0, offset - kBoundaryReach);
    qsizetype to = std::min(length, offset + kBoundaryReach);
    for (qsizetype i = from; i < offset - kBoundaryReach / 2; ++i) {
        if (memo.characterAt(i) == u'\n') {
            from = i + 1;
            break;
        }
    }
    for (qsizetype i = to; i > offset + kBoundaryReach / 2; --i) {
        if (memo.characterAt(i - 1) == u'\n') {
            to = i;
            break;
        }
    }
    if (from > 0 && from < offset && memo.characterAt(from).isLowSurrogate())
        ++from;
    const QString stretch = memo.textRange(from, to);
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

Span lineSpan(const MonitorMemo &memo, qsizetype line)
{
    const qsizetype next = line + 1 < memo.visualLineCount() ? memo.lineStart(line + 1) : memo.textLength();
    return {memo.lineStart(line), next};
}

// A paragraph runs up to and with its line feed.
Span paragraphSpan(const MonitorMemo &memo, qsizetype offset)
{
    const qsizetype length = memo.textLength();
    qsizetype from = offset;
    while (from > 0 && memo.characterAt(from - 1) != u'\n')
        --from;
    qsizetype to = offset;
    while (to < length && memo.characterAt(to) != u'\n')
        ++to;
    return {from, std::min(length, to + 1)};
}

// Lines are the lines as wrapped on screen, each with the line feed or blank it ends in;
// paragraphs end at line feeds. Offset -2 stands for the caret and -1 for the end of the text.
QString textNear(const MonitorMemo &m, Side side, int offset, QAccessible::TextBoundaryType boundaryType,
                 int *startOffset, int *endOffset)
{
    const qsizetype length = m.textLength();
    const qsizetype at = offset == -2 ? m.cursorPosition() : offset == -1 ? length : offset;
    if (at < 0 || at > length) {
        *startOffset = *endOffset = -1;
        return {};
    }

    std::optional<Span> span;
    switch (boundaryType) {
    case QAccessible::CharBoundary:
    case QAccessible::WordBoundary:
    case QAccessible::SentenceBoundary:
        span = itemNear(m, side, at, boundaryType);
        break;
    case QAccessible::LineBoundary: {
        const qsizetype line = m.lineOfPosition(at) + (side == Side::Before ? -1 : side == Side::After ? 1 : 0);
        if (line >= 0 && line < m.visualLineCount())
            span = lineSpan(m, line);
        break;
    }
    case QAccessible::ParagraphBoundary: {
        const Span here = paragraphSpan(m, at);
        if (side == Side::At)
            span = here;
        else if (side == Side::Before && here.from > 0)
            span = paragraphSpan(m, here.from - 1);
        else if (side == Side::After && here.to < length)
            span = paragraphSpan(m, here.to);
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
    return m.textRange(span->from, span->to);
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

MonitorMemoAccessible::MonitorMemoAccessible(MonitorMemo *memo)
    : QAccessibleWidget(memo, QAccessible::EditableText)
{
}

void MonitorMemoAccessible::install()
{
    QAccessible::installFactory(monitorFactory);
    QAccessible::installActivationObserver(new Activation);
    s_platformActive = QAccessible::isActive();
    updateActive();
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

MonitorMemo *MonitorMemoAccessible::memo() const
{
    return static_cast<MonitorMemo *>(widget());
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
    if (selectionIndex == 0 && memo()->hasSelectedText()) {
        *startOffset = int(memo()->selectionStart());
        *endOffset = int(memo()->selectionEnd());
    }
}

int MonitorMemoAccessible::selectionCount() const
{
    return memo()->hasSelectedText() ? 1 : 0;
}

void MonitorMemoAccessible::addSelection(int startOffset, int endOffset)
{
    setSelection(0, startOffset, endOffset);
}

void MonitorMemoAccessible::removeSelection(int selectionIndex)
{
    if (selectionIndex == 0)
        memo()->setCursorPosition(memo()->cursorPosition());
}

void MonitorMemoAccessible::setSelection(int selectionIndex, int startOffset, int endOffset)
{
    if (selectionIndex == 0)
        memo()->setSelection(startOffset, endOffset);
}

int MonitorMemoAccessible::cursorPosition() const
{
    return int(memo()->cursorPosition());
}

void MonitorMemoAccessible::setCursorPosition(int position)
{
    memo()->setCursorPosition(position);
}

QString MonitorMemoAccessible::text(int startOffset, int endOffset) const
{
    if (endOffset < 0)
        endOffset = characterCount();
    return memo()->textRange(startOffset, endOffset);
}

int MonitorMemoAccessible::characterCount() const
{
    return int(memo()->textLength());
}

QString MonitorMemoAccessible::textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                                int *startOffset, int *endOffset) const
{
    return textNear(*memo(), Side::Before, offset, boundaryType, startOffset, endOffset);
}

QString MonitorMemoAccessible::textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                               int *startOffset, int *endOffset) const
{
    return textNear(*memo(), Side::After, offset, boundaryType, startOffset, endOffset);
}

QString MonitorMemoAccessible::textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                            int *startOffset, int *endOffset) const
{
    return textNear(*memo(), Side::At, offset, boundaryType, startOffset, endOffset);
}

QRect MonitorMemoAccessible::characterRect(int offset) const
{
    const QRect cell = memo()->characterRect(offset);
    return {memo()->viewport()->mapToGlobal(cell.topLeft()), cell.size()};
}

int MonitorMemoAccessible::offsetAtPoint(const QPoint &point) const
{
    const QWidget *viewport = memo()->viewport();
    const QPoint local = viewport->mapFromGlobal(point);
    if (!viewport->rect().contains(local))
        return -1;
    return int(memo()->characterIndexAt(local));
}

void MonitorMemoAccessible::scrollToSubstring(int startIndex, int endIndex)
{
    memo()->ensureVisible(startIndex, endIndex);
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
    memo()->replaceRange(startOffset, endOffset, QString());
}

void MonitorMemoAccessible::insertText(int offset, const QString &text)
{
    memo()->replaceRange(offset, offset, text);
}

void MonitorMemoAccessible::replaceText(int startOffset, int endOffset, const QString &text)
{
    memo()->replaceRange(startOffset, endOffset, text);
}
