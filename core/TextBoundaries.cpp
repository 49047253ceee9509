// SPDX-License-Identifier: GPL-3.0-or-later
#include "TextBoundaries.h"

#include "MonitorLayout.h"
#include "MonitorText.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <optional>

namespace TextBoundaries {
namespace {

// Turns a position in the monitor's text into the span of a unit before, at or after it.
// Characters, words and sentences go through itemNear(), which copies a stretch around the
// position and walks a boundary finder over it with the helpers here; lines come from the layout,
// paragraphs from a scan for line feeds. Spans are half-open, and one item's end is the next one's
// start.
bool isItemBoundary(const QTextBoundaryFinder &finder)
{
    return finder.boundaryReasons() & (QTextBoundaryFinder::StartOfItem | QTextBoundaryFinder::EndOfItem);
}

// The ends of the text count as item boundaries, wherever the finder puts its reasons.
qsizetype itemBoundaryAtOrBefore(QTextBoundaryFinder &finder, qsizetype position)
{
    finder.setPosition(position);
    // A position inside an item has neither reason set, so the walk steps back to where that item
    // starts.
    while (finder.position() > 0 && !isItemBoundary(finder)) {
        if (finder.toPreviousBoundary() < 0)
            return 0;
    }
    return finder.position();
}

// Steps before it tests, so the result lies before position even when that is a boundary itself;
// itemBoundaryAfter() mirrors this.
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

// The stretch starts and ends at a line break where one lies in its outer half, so no word is
// cut at its edges.
Span itemNear(const MonitorText &text, Side side, qsizetype offset, QTextBoundaryFinder::BoundaryType type)
{
    const qsizetype length = text.size();
    qsizetype from = std::max<qsizetype>(0, offset - kReach);
    qsizetype to = std::min(length, offset + kReach);
    // With offset 5000 the stretch starts at 2952, and a line feed at 3000 moves that to 3001. The
    // search ends at 3976, so at least 1024 units before the offset stay.
    for (qsizetype i = from; i < offset - kReach / 2; ++i) {
        if (text.at(i) == u'\n') {
            from = i + 1;
            break;
        }
    }
    for (qsizetype i = to; i > offset + kReach / 2; --i) {
        if (text.at(i - 1) == u'\n') {
            to = i;
            break;
        }
    }
    // Starting on the second half of a surrogate pair would leave a broken character at the edge.
    if (from > 0 && from < offset && QChar::isLowSurrogate(text.at(from)))
        ++from;
    const QString stretch = text.range(from, to);
    const qsizetype at = offset - from;
    const qsizetype end = stretch.size();
    QTextBoundaryFinder finder(type, stretch);
    Span item{at, at};
    switch (side) {
    case Side::Before:
        if (at > 0) {
            // In "foo bar" at 5, the item holding the position starts at 4, so the word before is
            // 3..4, the blank.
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

// The line feed belongs to the paragraph it ends: in "ab\ncd", offsets 0 to 2 give 0..3. The last
// paragraph may have none, hence the cap at length.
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

} // namespace

Span spanNear(const MonitorText &text, const MonitorLayout &lines, Side side, qsizetype position, Unit unit)
{
    const qsizetype length = text.size();
    std::optional<Span> span;
    switch (unit) {
    case Unit::Character:
        span = itemNear(text, side, position, QTextBoundaryFinder::Grapheme);
        break;
    case Unit::Word:
        span = itemNear(text, side, position, QTextBoundaryFinder::Word);
        break;
    case Unit::Sentence:
        span = itemNear(text, side, position, QTextBoundaryFinder::Sentence);
        break;
    case Unit::Line: {
        const qsizetype line =
            lines.lineOfPosition(position) + (side == Side::Before ? -1 : side == Side::After ? 1 : 0);
        // A line outside the layout leaves span unset for the fallback below.
        if (line >= 0 && line < lines.lineCount())
            span = Span{lines.lineStart(line), lines.nextLineStart(line)};
        break;
    }
    case Unit::Paragraph: {
        // The unit before here.from is the previous paragraph's line feed, so a scan from there
        // finds that whole paragraph.
        const Span here = paragraphSpan(text, position);
        if (side == Side::At)
            span = here;
        else if (side == Side::Before && here.from > 0)
            span = paragraphSpan(text, here.from - 1);
        else if (side == Side::After && here.to < length)
            span = paragraphSpan(text, here.to);
        break;
    }
    }
    if (!span)
        span = side == Side::After ? Span{length, length} : Span{0, 0};
    return *span;
}

QDebug operator<<(QDebug debug, const Span &span)
{
    // Restores the caller's spacing, which nospace() changes.
    QDebugStateSaver saver(debug);
    debug.nospace() << "Span(" << span.from << ".." << span.to << ')';
    return debug;
}

} // namespace TextBoundaries
