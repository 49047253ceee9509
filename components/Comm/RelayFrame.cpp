// SPDX-License-Identifier: GPL-3.0-or-later
#include "RelayFrame.h"

namespace RelayFrame {

QByteArray encodeByte(char byte)
{
    // A data byte equal to kEscape is doubled, so the decoder does not take it for the start of a
    // mark.
    return byte == kEscape ? QByteArray(2, kEscape) : QByteArray(1, byte);
}

QByteArray commandEnd()
{
    return QByteArray(1, kEscape) + kCommandEnd;
}

QByteArray keepAlive()
{
    return QByteArray(1, kEscape) + kKeepAlive;
}

// m_escaped outlasts the call, so a pair split between two pieces is still joined.
void Decoder::feed(QByteArrayView bytes, std::vector<Item> *items)
{
    for (const char byte : bytes) {
        if (!m_escaped) {
            if (byte == kEscape)
                m_escaped = true;
            else
                items->push_back({Item::Kind::Byte, byte});
            continue;
        }
        // Cleared before the switch, so the second byte of a pair never opens another.
        m_escaped = false;
        switch (byte) {
        case kEscape:
            items->push_back({Item::Kind::Byte, kEscape});
            break;
        case kCommandEnd:
            items->push_back({Item::Kind::CommandEnd, 0});
            break;
        case kKeepAlive:
            items->push_back({Item::Kind::KeepAlive, 0});
            break;
        // An unknown pair yields no item; both its bytes are dropped.
        default:
            break;
        }
    }
}

} // namespace RelayFrame
