// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "MonitorText.h"

#include <algorithm>
#include <vector>

// The monitor's text wrapped by character cells: where each line on screen starts. Edits only
// note which part of the text they change; the lines catch up when next brought up to date, and
// then only those the change touched are wrapped again, so a received byte costs the same
// however long the text or its line. Between updates the lines are those of the last one.
class MonitorLayout
{
public:
    static constexpr int kTabWidth = 8;

    static bool isBlank(char16_t c) { return c == u' ' || c == u'\t'; }
    // A tab reaches the next stop; any other character takes one cell.
    static int cellWidth(char16_t c, int column) { return c == u'\t' ? kTabWidth - column % kTabWidth : 1; }

    explicit MonitorLayout(const MonitorText &text)
        : m_text(text)
    {
    }
    MonitorLayout(const MonitorLayout &) = delete;
    MonitorLayout &operator=(const MonitorLayout &) = delete;

    // Called before each edit of the text, with the range it replaces. The changed span is kept
    // as the lengths of the untouched head and tail, which later edits never shift.
    void textChanging(qsizetype position, qsizetype removed)
    {
        const qsizetype suffix = m_text.size() - position - removed;
        if (!m_dirty) {
            m_dirty = true;
            m_cleanPrefix = position;
            m_cleanSuffix = suffix;
        } else {
            m_cleanPrefix = std::min(m_cleanPrefix, position);
            m_cleanSuffix = std::min(m_cleanSuffix, suffix);
        }
    }
    // The text was put in whole: one line until the next update wraps it all.
    void reset();
    // The next update wraps everything anew.
    void invalidate() { m_columns = 0; }
    bool isCurrent(int columns) const { return !m_dirty && columns == m_columns; }
    // Brings the lines up to the text, wrapped at this many cells.
    void update(int columns);

    qsizetype lineCount() const { return qsizetype(m_starts.size()); }
    qsizetype lineStart(qsizetype line) const { return m_starts[size_t(line)]; }
    // Where the line after this one starts; the end of the text after the last line.
    qsizetype nextLineStart(qsizetype line) const
    {
        return line + 1 < lineCount() ? m_starts[size_t(line + 1)] : m_text.size();
    }
    qsizetype lineOfPosition(qsizetype position) const
    {
        return std::upper_bound(m_starts.begin(), m_starts.end(), position) - m_starts.begin() - 1;
    }
    // The last caret position shown on a line: before its line feed, before the character at
    // which it wraps, or the end of the text.
    qsizetype lineEnd(qsizetype line) const
    {
        return line + 1 < lineCount() ? m_starts[size_t(line + 1)] - 1 : m_text.size();
    }
    // The cell column of a position on its line, and the position nearest a column.
    int columnOf(qsizetype line, qsizetype position) const;
    qsizetype positionAtColumn(qsizetype line, int column) const;

    // Where the oldest text may be cut: at a line start, so every line kept stays as it was.
    struct Cut
    {
        qsizetype position = 0;
        qsizetype lines = 0;
    };
    Cut cutFor(const MonitorText::Trim &trim) const;
    // The text before the cut has gone; the lines after it move up with their text.
    void dropOldest(const Cut &cut);

    // The characters wrapping has gone through, for whoever checks what the wrap costs.
    qsizetype laidOut() const { return m_laidOut; }
    void resetLaidOut() { m_laidOut = 0; }

private:
    qsizetype wrapFrom(qsizetype start);
    void rewrap(qsizetype cleanPrefix, qsizetype cleanSuffix);

    const MonitorText &m_text;
    std::vector<qsizetype> m_starts{0};
    qsizetype m_laidOutLength = 0;
    qsizetype m_cleanPrefix = 0;
    qsizetype m_cleanSuffix = 0;
    bool m_dirty = false;
    int m_columns = 0;
    qsizetype m_laidOut = 0;
};
