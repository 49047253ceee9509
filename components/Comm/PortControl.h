// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <optional>

// The telnet port control a device server takes (rfc2217://): the telnet options a client
// asks for, the line settings it sends, and a reader of what the server sends back, which
// parts the unit's bytes from the server's own words. IAC (255) is doubled on the way out and
// undoubled on the way in, so every byte value passes.
namespace PortControl {

inline constexpr unsigned char IAC = 255;
inline constexpr unsigned char DONT = 254;
inline constexpr unsigned char DO = 253;
inline constexpr unsigned char WONT = 252;
inline constexpr unsigned char WILL = 251;
inline constexpr unsigned char SB = 250;
inline constexpr unsigned char SE = 240;
inline constexpr unsigned char BINARY = 0;
inline constexpr unsigned char SGA = 3;
inline constexpr unsigned char COM_PORT_OPTION = 44;

// The settings' commands as the client sends them; the server answers each at 100 more.
inline constexpr unsigned char SET_BAUDRATE = 1;
inline constexpr unsigned char SET_DATASIZE = 2;
inline constexpr unsigned char SET_PARITY = 3;
inline constexpr unsigned char SET_STOPSIZE = 4;
inline constexpr unsigned char SET_CONTROL = 5;
inline constexpr unsigned char NOTIFY_LINESTATE = 6;
inline constexpr unsigned char NOTIFY_MODEMSTATE = 7;
inline constexpr unsigned char kServerOffset = 100;

// What the unit needs: 9600 baud, 8 data bits, no parity (1), one stop bit (1), no flow control (1).
inline constexpr quint32 kBaud = 9600;
inline constexpr quint8 kDataSize = 8;
inline constexpr quint8 kParityNone = 1;
inline constexpr quint8 kStopOne = 1;
inline constexpr quint8 kNoFlowControl = 1;

// The options the client offers and asks for as the connection starts.
QByteArray greeting();
// The settings of the unit's line, each in its own subnegotiation.
QByteArray settings();
// The bytes as they go on the wire: every IAC doubled.
QByteArray escaped(const char *data, int count);

// The server's answers to the settings, as far as they came.
struct Answers
{
    std::optional<quint32> baud;
    std::optional<quint8> dataSize;
    std::optional<quint8> parity;
    std::optional<quint8> stopSize;
    std::optional<quint8> control;

    bool complete() const { return baud && dataSize && parity && stopSize && control; }
    // Whether every answer that came is the setting asked for.
    bool confirmed() const;
    // "9600 8N1, no flow control" of what the server answered; "none" where nothing came.
    QString describe() const;
};

// Reads what the server sends, a piece at a time as it arrives.
class Reader
{
public:
    // data: the unit's bytes are appended. reply: what the client must answer to the server's
    // negotiation is appended.
    void feed(const char *bytes, qsizetype count, QByteArray *data, QByteArray *reply);

    const Answers &answers() const { return m_answers; }
    // The server agreed to the port control (DO COM-PORT-OPTION), or refused it.
    std::optional<bool> portControl() const { return m_portControl; }

private:
    enum class State { Data, Command, Option, Sub, SubIac };
    void negotiate(unsigned char verb, unsigned char option, QByteArray *reply);
    void subnegotiation();

    State m_state = State::Data;
    unsigned char m_verb = 0;
    QByteArray m_sub;
    Answers m_answers;
    std::optional<bool> m_portControl;
    // The options already answered, so that a server repeating itself gets no loop of answers.
    std::array<bool, 256> m_answeredDo{};
    std::array<bool, 256> m_answeredWill{};
};

} // namespace PortControl
