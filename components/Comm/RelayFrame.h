// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <vector>

// How the panel's stream to the relay at a site marks what is not a byte for the unit: where a
// command ends, and that the panel is still there. One escape byte leads each mark; the escape
// byte as data is written twice, so no byte the unit is to get can be taken for a mark, and a
// stream of bytes without the escape passes as it is.
namespace RelayFrame {

inline constexpr char kEscape = char(0xFF);
// After the escape: the command the bytes before belong to is whole.
inline constexpr char kCommandEnd = char(0x01);
// After the escape: the panel is there and asks what the relay has written.
inline constexpr char kKeepAlive = char(0x02);

// One byte of the unit's, ready for the stream.
QByteArray encodeByte(char byte);
QByteArray commandEnd();
QByteArray keepAlive();

struct Item
{
    enum class Kind { Byte, CommandEnd, KeepAlive };
    Kind kind = Kind::Byte;
    char byte = 0;

    friend bool operator==(const Item &, const Item &) = default;
};

// Reads the stream as it comes, in pieces of any size: a mark split between two reads is
// read whole from the second. A mark of a code it does not know is passed over, so a later
// panel's marks never reach the unit.
class Decoder
{
public:
    void feed(QByteArrayView bytes, std::vector<Item> *items);
    // A mark begun and not yet finished.
    bool midMark() const { return m_escaped; }

private:
    bool m_escaped = false;
};

} // namespace RelayFrame
