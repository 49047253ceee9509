// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDebug>
#include <QtGlobal>

class MonitorLayout;
class MonitorText;

// Where the character, word, sentence, line or paragraph before, at or after a position of the
// monitor's text begins and ends, as a screen reader walks the text. Characters, words and
// sentences follow Unicode's rules, looked for in a stretch around the position so that a long
// text is never copied whole; lines are the lines as wrapped, each with the line feed or blank
// it ends in; paragraphs end with their line feed.
namespace TextBoundaries {

enum class Side { Before, At, After };
enum class Unit { Character, Word, Sentence, Line, Paragraph };

struct Span
{
    qsizetype from = 0;
    qsizetype to = 0;

    friend bool operator==(const Span &, const Span &) = default;
};

// How far either side of a position a character, word or sentence is looked for.
inline constexpr qsizetype kReach = 2048;

// The unit on that side of position, which lies within the text. Where there is none (before
// the first, after the last) the span is empty: at the start for Before and At, at the end for
// After. lines must be up to date with the text.
Span spanNear(const MonitorText &text, const MonitorLayout &lines, Side side, qsizetype position, Unit unit);

QDebug operator<<(QDebug debug, const Span &span);

} // namespace TextBoundaries
