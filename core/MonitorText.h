// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QChar>
#include <QString>
#include <QStringView>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

// The monitor's text with its caret and selection, the rules by which received bytes are typed
// into it, and the bounds of what it keeps. It knows nothing of how the text is shown: whoever
// shows it makes every edit, and so can note what changes before it does.
class MonitorText
{
public:
    // A panel left open for weeks keeps the newest text only, like a terminal's scrollback:
    // past either bound the oldest lines go, a slice at a time so that trimming stays rare.
    // Lines are counted as they are shown, wrapped.
    static constexpr qsizetype kMaxHeldChars = 4 * 1024 * 1024;
    static constexpr qsizetype kMaxHeldLines = 256 * 1024;
    static constexpr qsizetype kTrimChars = kMaxHeldChars / 16;
    static constexpr qsizetype kTrimLines = kMaxHeldLines / 16;

    // How much of the oldest text must go to be back under the bounds by a slice: at least
    // this many characters and this many whole lines.
    struct Trim
    {
        qsizetype chars = 0;
        qsizetype lines = 0;

        friend bool operator==(const Trim &, const Trim &) = default;
    };

    // What typing one byte does: the text from `from` to `to` gives way to `inserted`, or to
    // nothing when that is null.
    struct Edit
    {
        qsizetype from = 0;
        qsizetype to = 0;
        QChar inserted;

        friend bool operator==(const Edit &, const Edit &) = default;
    };

    static QChar fromCp437(unsigned char byte);
    // Text from the keyboard, the clipboard or an input method, held to what typing could
    // enter: a pasted CR LF is one line break, and any other CR is dropped as a received one is.
    static QString typeable(QStringView text);
    static bool isOverBound(qsizetype chars, qsizetype lines) { return chars > kMaxHeldChars || lines > kMaxHeldLines; }
    static Trim trimFor(qsizetype chars, qsizetype lines);

    qsizetype size() const { return m_buffer.size(); }
    char16_t at(qsizetype i) const { return m_buffer.at(i); }
    QString mid(qsizetype position, qsizetype count) const { return m_buffer.mid(position, count); }
    // The text from `from` to `to`, both held to the text.
    QString range(qsizetype from, qsizetype to) const;
    QString toString() const { return mid(0, size()); }

    qsizetype cursor() const { return m_cursor; }
    qsizetype anchor() const { return m_anchor; }
    bool hasSelection() const { return m_anchor != m_cursor; }
    qsizetype selectionStart() const { return std::min(m_anchor, m_cursor); }
    qsizetype selectionEnd() const { return std::max(m_anchor, m_cursor); }
    QString selectedText() const { return mid(selectionStart(), selectionEnd() - selectionStart()); }
    // Selects from anchor to position, both held to the text; the caret stands at position.
    void setSelection(qsizetype anchor, qsizetype position);
    // Puts the caret at a position within the text, taking the selection along or dropping it.
    void moveCursor(qsizetype position, bool keepAnchor)
    {
        m_cursor = position;
        if (!keepAnchor)
            m_anchor = position;
    }

    // One received byte as a typed character: CR and NUL add nothing, backspace takes the
    // selection or the character before the caret, LF starts a line, tab and every printable
    // byte go in at the caret in place of the selection (128..255 as code page 437), other
    // control bytes are ignored. Nothing for a byte that adds nothing.
    std::optional<Edit> typedEdit(unsigned char byte) const;
    // Puts text in place of the range from `from` to `to`; the caret after it, nothing selected.
    void replace(qsizetype from, qsizetype to, QStringView text)
    {
        m_buffer.remove(from, to - from);
        m_buffer.insert(from, text);
        m_cursor = m_anchor = from + text.size();
    }
    // The whole text anew, the caret at its end, where received text goes next.
    void setText(QStringView text);
    // The first count characters go; the caret and the anchor stay on their text, or go to the
    // start where it went.
    void dropOldest(qsizetype count);

    // Writes the text in UTF-8; on failure false and the reason in error.
    bool saveTo(const QString &fileName, QString *error = nullptr) const;

private:
    // One run of UTF-16 units with a gap at the last edit, so typing at the caret costs the
    // same at any length and at any place.
    class GapBuffer
    {
    public:
        qsizetype size() const { return m_size - (m_gapEnd - m_gapStart); }
        char16_t at(qsizetype i) const { return m_data.get()[i < m_gapStart ? i : i + (m_gapEnd - m_gapStart)]; }
        void insert(qsizetype position, QStringView text)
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
        void remove(qsizetype position, qsizetype count)
        {
            if (count <= 0)
                return;
            moveGap(position);
            m_gapEnd += count;
        }
        QString mid(qsizetype position, qsizetype count) const;
        void clear();

    private:
        void moveGap(qsizetype position)
        {
            if (position != m_gapStart)
                moveGapTo(position);
        }
        void reserveGap(qsizetype count)
        {
            if (m_gapEnd - m_gapStart < count)
                grow(count);
        }
        void moveGapTo(qsizetype position);
        void grow(qsizetype count);

        struct Free
        {
            void operator()(char16_t *data) const { std::free(data); }
        };
        std::unique_ptr<char16_t, Free> m_data;
        qsizetype m_size = 0; // capacity, gap included
        qsizetype m_gapStart = 0;
        qsizetype m_gapEnd = 0;
    };

    GapBuffer m_buffer;
    qsizetype m_cursor = 0;
    qsizetype m_anchor = 0;
};
