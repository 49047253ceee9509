// SPDX-License-Identifier: GPL-3.0-or-later
#include "MonitorLayout.h"

void MonitorLayout::reset()
{
    m_starts.assign(1, 0);
    m_laidOutLength = 0;
    m_columns = 0;
    m_dirty = false;
}

void MonitorLayout::update(int columns)
{
    if (columns != m_columns) {
        m_columns = columns;
        m_starts.assign(1, 0);
        m_laidOutLength = m_text.size();
        rewrap(0, 0);
    } else if (m_dirty) {
        rewrap(m_cleanPrefix, m_cleanSuffix);
    }
    m_dirty = false;
}

// Greedy word wrap by character cells: a line breaks after the last blank that fits, or inside
// a word longer than the line. A word that fills its line keeps one blank hanging past the
// edge; more blanks wrap like any other character, so no line outgrows the view. So the lines
// from any line start on depend only on the text from there, which lets a change rewrap just
// the lines it touches.
// Returns the start of the line after the one at start, or -1 when that line runs to the end.
qsizetype MonitorLayout::wrapFrom(qsizetype start)
{
    const qsizetype length = m_text.size();
    const int columns = m_columns;
    int column = 0;
    qsizetype breakAfter = -1;
    for (qsizetype i = start; i < length; ++i) {
        const char16_t c = m_text.at(i);
        if (c == u'\n') {
            m_laidOut += i + 1 - start;
            return i + 1;
        }
        const bool blank = isBlank(c);
        const int width = cellWidth(c, column);
        if (column + width > columns && i > start) {
            m_laidOut += i + 1 - start;
            if (blank)
                return isBlank(m_text.at(i - 1)) ? i : i + 1;
            return breakAfter >= 0 ? breakAfter : i;
        }
        if (blank)
            breakAfter = i + 1;
        column += width;
    }
    m_laidOut += length - start;
    return -1;
}

void MonitorLayout::rewrap(qsizetype cleanPrefix, qsizetype cleanSuffix)
{
    std::vector<qsizetype> &starts = m_starts;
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
        start = wrapFrom(start);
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

int MonitorLayout::columnOf(qsizetype line, qsizetype position) const
{
    int column = 0;
    for (qsizetype i = m_starts[size_t(line)]; i < position; ++i)
        column += cellWidth(m_text.at(i), column);
    return column;
}

qsizetype MonitorLayout::positionAtColumn(qsizetype line, int column) const
{
    const qsizetype end = lineEnd(line);
    int at = 0;
    for (qsizetype i = m_starts[size_t(line)]; i < end; ++i) {
        if (at >= column)
            return i;
        const int next = at + cellWidth(m_text.at(i), at);
        if (column < next)
            return column - at <= next - column ? i : i + 1;
        at = next;
    }
    return end;
}

MonitorLayout::Cut MonitorLayout::cutFor(const MonitorText::Trim &trim) const
{
    const qsizetype lines = lineCount();
    const auto firstKept = std::lower_bound(m_starts.begin(), m_starts.end(), trim.chars);
    const qsizetype dropLines = std::min(lines - 1, std::max<qsizetype>(trim.lines, firstKept - m_starts.begin()));
    return {m_starts[size_t(dropLines)], dropLines};
}

void MonitorLayout::dropOldest(const Cut &cut)
{
    m_starts.erase(m_starts.begin(), m_starts.begin() + cut.lines);
    for (qsizetype &start : m_starts)
        start -= cut.position;
    m_laidOutLength = m_text.size();
}
