// SPDX-License-Identifier: GPL-3.0-or-later
#include "PortControl.h"

#include <initializer_list>

namespace PortControl {
namespace {
QByteArray bytesOf(std::initializer_list<unsigned char> values)
{
    QByteArray bytes;
    for (const unsigned char value : values)
        bytes.append(char(value));
    return bytes;
}

QByteArray command(unsigned char verb, unsigned char option)
{
    return bytesOf({IAC, verb, option});
}

// The option and the code go out as they are, but the value passes through escaped(): an undoubled
// IAC in it would be read as the start of a telnet command and break the block.
QByteArray subnegotiation(unsigned char code, const QByteArray &value)
{
    QByteArray bytes = bytesOf({IAC, SB, COM_PORT_OPTION, code});
    bytes += escaped(value.constData(), int(value.size()));
    bytes += bytesOf({IAC, SE});
    return bytes;
}

QByteArray oneByte(quint8 value)
{
    return QByteArray(1, char(value));
}

// A value outside 1 to 5 gives "?", so describe() can still show an answer that has no letter.
QString parityLetter(quint8 parity)
{
    switch (parity) {
    case 1:
        return QStringLiteral("N");
    case 2:
        return QStringLiteral("O");
    case 3:
        return QStringLiteral("E");
    case 4:
        return QStringLiteral("M");
    case 5:
        return QStringLiteral("S");
    default:
        return QStringLiteral("?");
    }
}

// The numbers are codes, not counts: 3 means one and a half stop bits.
QString stopWord(quint8 stop)
{
    switch (stop) {
    case 1:
        return QStringLiteral("1");
    case 2:
        return QStringLiteral("2");
    case 3:
        return QStringLiteral("1.5");
    default:
        return QStringLiteral("?");
    }
}
} // namespace

// Binary and SGA are asked for both ways, WILL for what the client sends and DO for what the
// server sends, since telnet settles each direction on its own. The port control is only offered,
// so the server's DO or DONT is the answer that negotiate() records.
QByteArray greeting()
{
    return command(WILL, COM_PORT_OPTION) + command(WILL, BINARY) + command(DO, BINARY) + command(WILL, SGA)
        + command(DO, SGA);
}

QByteArray settings()
{
    // The rate goes as four bytes, highest first: 9600 is 0x2580, sent as 0, 0, 0x25, 0x80.
    const QByteArray baud = bytesOf({(kBaud >> 24) & 0xFF, (kBaud >> 16) & 0xFF, (kBaud >> 8) & 0xFF, kBaud & 0xFF});
    return subnegotiation(SET_BAUDRATE, baud) + subnegotiation(SET_DATASIZE, oneByte(kDataSize))
        + subnegotiation(SET_PARITY, oneByte(kParityNone)) + subnegotiation(SET_STOPSIZE, oneByte(kStopOne))
        + subnegotiation(SET_CONTROL, oneByte(kNoFlowControl));
}

QByteArray escaped(const char *data, int count)
{
    QByteArray bytes;
    bytes.reserve(count);
    for (int i = 0; i < count; ++i) {
        bytes.append(data[i]);
        // Without the cast, a byte of 255 reads as -1 where char is signed and would never equal
        // IAC.
        if (static_cast<unsigned char>(data[i]) == IAC)
            bytes.append(char(IAC));
    }
    return bytes;
}

// A missing answer counts as agreement, so this is true before anything has come; complete() tells
// whether all five are there. A single differing value, such as a baud of 19200, makes it false.
bool Answers::confirmed() const
{
    return (!baud || *baud == kBaud) && (!dataSize || *dataSize == kDataSize) && (!parity || *parity == kParityNone)
        && (!stopSize || *stopSize == kStopOne) && (!control || *control == kNoFlowControl);
}

QString Answers::describe() const
{
    if (!baud && !dataSize && !parity && !stopSize && !control)
        return QStringLiteral("none");
    const QString unknown = QStringLiteral("?");
    // Answers of 9600, 8, 1 and 1 give "9600 8N1"; with the parity missing it reads "9600 8?1".
    QString text = (baud ? QString::number(*baud) : unknown) + u' ' + (dataSize ? QString::number(*dataSize) : unknown)
        + (parity ? parityLetter(*parity) : unknown) + (stopSize ? stopWord(*stopSize) : unknown);
    if (!control)
        return text + QStringLiteral(", flow control not answered");
    return text + (*control == kNoFlowControl ? QStringLiteral(", no flow control")
                                              : QStringLiteral(", flow control %1").arg(*control));
}

// The state lives in members, so a command split between two calls is still read whole: a piece
// ending in IAC leaves State::Command, and the next piece's first byte decides. The bytes 0x41
// 0xFF 0xFF 0x42 append 0x41 0xFF 0x42 to data.
void Reader::feed(const char *bytes, qsizetype count, QByteArray *data, QByteArray *reply)
{
    for (qsizetype i = 0; i < count; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        switch (m_state) {
        case State::Data:
            if (byte == IAC)
                m_state = State::Command;
            else
                data->append(char(byte));
            break;
        case State::Command:
            if (byte == IAC) {
                data->append(char(IAC));
                m_state = State::Data;
            } else if (byte == SB) {
                m_sub.clear();
                m_state = State::Sub;
            } else if (byte >= WILL && byte <= DONT) {
                // The verb is kept because its option byte may come only with the next call.
                m_verb = byte;
                m_state = State::Option;
            } else {
                // NOP, go-ahead and the other one-byte commands carry nothing for the unit.
                m_state = State::Data;
            }
            break;
        case State::Option:
            negotiate(m_verb, byte, reply);
            m_state = State::Data;
            break;
        // Bytes past the 64th are dropped, so a block that never ends cannot grow m_sub without
        // limit, while its IAC SE is still looked for.
        case State::Sub:
            if (byte == IAC)
                m_state = State::SubIac;
            else if (m_sub.size() < 64)
                m_sub.append(char(byte));
            break;
        case State::SubIac:
            if (byte == SE) {
                subnegotiation();
                m_state = State::Data;
            } else {
                // A doubled IAC is one value byte of 255. IAC before any other byte than SE is
                // dropped along with that byte, and the block goes on.
                if (byte == IAC && m_sub.size() < 64)
                    m_sub.append(char(IAC));
                m_state = State::Sub;
            }
            break;
        }
    }
}

void Reader::negotiate(unsigned char verb, unsigned char option, QByteArray *reply)
{
    // The port control is accepted only in the direction the greeting offered it: a server's own
    // WILL for it is refused with DONT.
    const bool wanted = option == BINARY || option == SGA || (option == COM_PORT_OPTION && (verb == DO || verb == DONT));
    if (option == COM_PORT_OPTION && (verb == DO || verb == DONT))
        m_portControl = verb == DO;
    switch (verb) {
    case DO:
    case DONT:
        // Our offers were made in the greeting: an answer to them needs none, anything else is refused once.
        if (!wanted && verb == DO && !m_answeredDo[option]) {
            m_answeredDo[option] = true;
            *reply += command(WONT, option);
        }
        break;
    case WILL:
    case WONT:
        // DO and WILL have separate tables because they concern opposite directions: refusing DO 1
        // with WONT 1 must not silence the DONT 1 owed to a later WILL 1. WONT and DONT get no
        // reply.
        if (!wanted && verb == WILL && !m_answeredWill[option]) {
            m_answeredWill[option] = true;
            *reply += command(DONT, option);
        }
        break;
    default:
        break;
    }
}

void Reader::subnegotiation()
{
    // The block is the option, the answer's code, then the value, with doubled IACs already undone
    // by feed().
    if (m_sub.size() < 2 || static_cast<unsigned char>(m_sub.at(0)) != COM_PORT_OPTION)
        return;
    const auto code = static_cast<unsigned char>(m_sub.at(1));
    const QByteArray value = m_sub.mid(2);
    if (value.isEmpty())
        return;
    const auto first = static_cast<unsigned char>(value.at(0));
    switch (code) {
    case kServerOffset + SET_BAUDRATE:
        if (value.size() >= 4) {
            // Each byte is made unsigned before it is widened, or 0x80 could spread its sign over
            // the higher bytes; 0, 0, 0x25, 0x80 gives 9600.
            const auto at = [&](int i) { return quint32(static_cast<unsigned char>(value.at(i))); };
            m_answers.baud = (at(0) << 24) | (at(1) << 16) | (at(2) << 8) | at(3);
        }
        break;
    case kServerOffset + SET_DATASIZE:
        m_answers.dataSize = first;
        break;
    case kServerOffset + SET_PARITY:
        m_answers.parity = first;
        break;
    case kServerOffset + SET_STOPSIZE:
        m_answers.stopSize = first;
        break;
    case kServerOffset + SET_CONTROL:
        // Only the flow control's answers: 1 none, 2 software, 3 hardware.
        if (first >= 1 && first <= 3)
            m_answers.control = first;
        break;
    default:
        // Line state and modem state are taken and dropped: they are the server's, not the unit's.
        break;
    }
}

} // namespace PortControl
