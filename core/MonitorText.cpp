// SPDX-License-Identifier: GPL-3.0-or-later
#include "MonitorText.h"

#include <QFileDevice>
#include <QSaveFile>

#include <new>

namespace {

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

} // namespace

// --- The gap buffer ----------------------------------------------------------------------------

void MonitorText::GapBuffer::moveGapTo(qsizetype position)
{
    // The units between m_gapStart and the target change sides, so the text reads the same while
    // the free room moves. With a gap of 5..8 and position 2, units 2 to 4 go to slots 5 to 7 and
    // the gap becomes 2..5.
    char16_t *data = m_data.get();
    if (position < m_gapStart) {
        const qsizetype count = m_gapStart - position;
        // The two ranges overlap whenever more units move than the gap is wide, hence memmove.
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

void MonitorText::GapBuffer::grow(qsizetype count)
{
    // A quarter again as much room. A large block grows in place by remapping its pages, so
    // growing copies nothing but the text behind the gap and never holds the text twice.
    const qsizetype needed = size() + count;
    // A full block of 4096 units that must take one more asks for 4097 + 1024 = 5121, which leaves
    // a gap of 1025 before the insertion.
    const qsizetype capacity = std::max<qsizetype>(4096, needed + needed / 4);
    // When realloc fails the old block is still valid and still owned by m_data, so the exception
    // leaves the text intact. When it succeeds the old pointer is dead, and it has to be released,
    // not freed again, before the new one is taken.
    auto *data = static_cast<char16_t *>(std::realloc(m_data.get(), size_t(capacity) * sizeof(char16_t)));
    if (!data)
        throw std::bad_alloc();
    (void)m_data.release();
    m_data.reset(data);
    // Measured with the old m_size and m_gapEnd, so both must stay unchanged until the text behind
    // the gap has moved to the end of the larger block.
    const qsizetype tail = m_size - m_gapEnd;
    if (tail > 0)
        std::memmove(data + capacity - tail, data + m_gapEnd, size_t(tail) * sizeof(char16_t));
    m_size = capacity;
    m_gapEnd = capacity - tail;
}

// Copies up to two pieces, one on each side of the gap. With a gap of 4..10, mid(2, 5) takes slots
// 2 and 3, then slots 10 to 12. Nothing is checked against the size here; range() does the
// clamping.
QString MonitorText::GapBuffer::mid(qsizetype position, qsizetype count) const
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

void MonitorText::GapBuffer::clear()
{
    // Gives the memory back too, so the next insert allocates afresh through grow().
    m_data.reset();
    m_size = m_gapStart = m_gapEnd = 0;
}

// --- The text ----------------------------------------------------------------------------------

QChar MonitorText::fromCp437(unsigned char byte)
{
    return byte < 128 ? QChar(char16_t(byte)) : QChar(kCp437High[byte - 128]);
}

QString MonitorText::typeable(QStringView text)
{
    QString kept;
    kept.reserve(text.size());
    for (const QChar c : text) {
        // Half of a surrogate pair is not printable by itself, so without the last test every
        // character of two units would be lost. CR fails all four tests.
        if (c == u'\n' || c == u'\t' || c.isPrint() || c.isSurrogate())
            kept.append(c);
    }
    return kept;
}

MonitorText::Trim MonitorText::trimFor(qsizetype chars, qsizetype lines)
{
    // Each bound is judged separately, and exactly at a bound nothing goes. At 4194305 characters,
    // one over, 262145 must go, which leaves 3932160.
    return {chars > kMaxHeldChars ? chars - (kMaxHeldChars - kTrimChars) : 0,
            lines > kMaxHeldLines ? lines - (kMaxHeldLines - kTrimLines) : 0};
}

QString MonitorText::range(qsizetype from, qsizetype to) const
{
    from = std::clamp<qsizetype>(from, 0, size());
    // Clamped from the already clamped start, so a reversed range gives an empty string instead of
    // a negative count.
    to = std::clamp<qsizetype>(to, from, size());
    return mid(from, to - from);
}

void MonitorText::setSelection(qsizetype anchor, qsizetype position)
{
    m_anchor = std::clamp<qsizetype>(anchor, 0, size());
    m_cursor = std::clamp<qsizetype>(position, 0, size());
}

// Only works out the edit and changes nothing; replace() is what carries one out.
std::optional<MonitorText::Edit> MonitorText::typedEdit(unsigned char byte) const
{
    switch (byte) {
    case 0:
    case 13:
        return std::nullopt;
    case 8:
        if (hasSelection())
            return Edit{selectionStart(), selectionEnd(), {}};
        // An edit that changes nothing, as distinct from the nullopt of a byte that types nothing.
        if (m_cursor == 0)
            return Edit{0, 0, {}};
        // A character of two units goes whole.
        if (m_cursor > 1 && QChar::isLowSurrogate(at(m_cursor - 1)) && QChar::isHighSurrogate(at(m_cursor - 2)))
            return Edit{m_cursor - 2, m_cursor, {}};
        return Edit{m_cursor - 1, m_cursor, {}};
    default:
        // Typing a control key other than these puts nothing into a text box.
        if ((byte < 32 && byte != 9 && byte != 10) || byte == 127)
            return std::nullopt;
        // Without a selection both ends are the caret, so this is a plain insertion.
        return Edit{selectionStart(), selectionEnd(), fromCp437(byte)};
    }
}

void MonitorText::setText(QStringView text)
{
    m_buffer.clear();
    m_buffer.insert(0, text);
    m_cursor = m_anchor = size();
}

void MonitorText::dropOldest(qsizetype count)
{
    // The count must not exceed size(), as remove() does not check it. A caret at 20 with 8
    // characters dropped goes to 12, and one at 5 goes to 0.
    m_buffer.remove(0, count);
    m_cursor = std::max<qsizetype>(0, m_cursor - count);
    m_anchor = std::max<qsizetype>(0, m_anchor - count);
}

bool MonitorText::saveTo(const QString &fileName, QString *error) const
{
    // QSaveFile writes to a temporary file and puts it in place of the target on commit, so a
    // failed save leaves the earlier file as it was.
    QSaveFile file(fileName);
    if (file.open(QIODevice::WriteOnly)) {
        // Written in slices, so saving a full monitor never holds a second copy of it.
        // A slice never ends between the halves of a surrogate pair, which would each come out
        // as a replacement character.
        constexpr qsizetype kSlice = 64 * 1024;
        for (qsizetype at = 0, end = 0; at < size(); at = end) {
            end = std::min(at + kSlice, size());
            // If unit 65535 is a high surrogate, the first slice takes 65537 units and the next
            // starts after the pair.
            if (end < size() && QChar::isHighSurrogate(this->at(end - 1)))
                ++end;
            if (file.write(mid(at, end - at).toUtf8()) < 0)
                break;
        }
        // A write that failed above has set the error, so commit is not reached and the reason is
        // still there for errorString().
        if (file.error() == QFileDevice::NoError && file.commit())
            return true;
    }
    if (error)
        *error = file.errorString();
    return false;
}
