// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDebug>

// The command that goes to the unit next: a counted string of at most 30 bytes. Any byte is
// a character, NUL included; what does not fit is dropped without a word, as the unit's
// command language has no longer commands.
class CommandBuffer
{
public:
    static constexpr qsizetype Capacity = 30;

    CommandBuffer() = default;
    CommandBuffer(QByteArrayView text) { assign(text); }

    void assign(QByteArrayView text) { m_bytes = text.first(std::min(text.size(), Capacity)).toByteArray(); }
    void append(QByteArrayView text)
    {
        const qsizetype room = Capacity - m_bytes.size();
        m_bytes.append(text.first(std::min(text.size(), room)));
    }
    CommandBuffer &operator=(QByteArrayView text)
    {
        assign(text);
        return *this;
    }
    CommandBuffer &operator+=(QByteArrayView text)
    {
        append(text);
        return *this;
    }

    qsizetype size() const { return m_bytes.size(); }
    bool isEmpty() const { return m_bytes.isEmpty(); }
    char operator[](qsizetype i) const { return m_bytes.at(i); }
    const QByteArray &bytes() const { return m_bytes; }

    friend bool operator==(const CommandBuffer &a, const CommandBuffer &b) { return a.m_bytes == b.m_bytes; }
    friend QDebug operator<<(QDebug debug, const CommandBuffer &buffer)
    {
        QDebugStateSaver saver(debug);
        return debug.nospace() << "CommandBuffer(" << buffer.m_bytes.toHex(' ') << ')';
    }

private:
    QByteArray m_bytes;
};
