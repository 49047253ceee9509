// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDebug>
#include <QList>
#include <QString>

#include <optional>

// Where a line is: a device of this machine; the device DEVICE on the computer HOST, reached
// through OpenSSH's client (ssh://[USER@]HOST[:PORT]/DEVICE), where the program run as a relay
// holds it; or the serial port of a device server, reached over TCP, that sets the port's line
// at the client's word (rfc2217://HOST[:PORT], the telnet port control) or carries the bytes as
// they are (tcp://HOST:PORT). Every text that names a line is read and made canonical here, and nowhere
// else: the kinds of line are known by this type alone.
class LineAddress
{
public:
    enum class Kind : quint8 { Device, Site, PortControl, RawTcp };

    // One kind of line beyond this machine, as help texts offer it.
    struct Form
    {
        QString scheme;  // ssh://
        QString pattern; // ssh://[USER@]HOST[:PORT]/DEVICE
        QString example; // ssh://site/dev/ttyUSB0
        QString place;   // "at a site": where such a port is
        QString meaning; // what the pattern's words stand for
    };

    LineAddress() = default;
    static LineAddress device(const QString &path);
    static LineAddress site(const QString &user, const QString &host, int port, const QString &device);
    // kind: PortControl or RawTcp; port 0 for the telnet port, as a port control address may leave it.
    static LineAddress server(Kind kind, const QString &host, int port);

    // The port a port control address without one reaches: telnet's.
    static constexpr int kTelnetPort = 23;

    // nullopt for a malformed or empty text, with why in *error. A device is made a full path:
    // a bare name ("ttyUSB0") is below /dev, as serial ports name their devices, and a relative
    // path is taken from the current folder; links are kept, so a name by id stays one. Of a
    // site's address, what could pass to ssh as an option or reach the site's shell as anything
    // but one word is refused.
    static std::optional<LineAddress> parse(const QString &text, QString *error = nullptr);
    // The kind a text names by its scheme alone, whether or not it is well formed.
    static Kind kindOf(const QString &text);
    // Whether a text names a line beyond this machine (it need not be well formed).
    static bool isRemote(const QString &text) { return kindOf(text) != Kind::Device; }
    // The canonical text of a line as the user names it (blanks around it dropped), or the
    // text as given when it is malformed, for the driver to say why; empty for a blank one.
    static QString canonical(const QString &text);
    // Any text as the title calls the line: "site:/dev/ttyUSB0", a device's path as it is.
    static QString display(const QString &text);

    // The kinds beyond this machine, for help texts and placeholders.
    static QList<Form> remoteForms();
    // The schemes of those kinds, as a sentence lists them: "ssh://", or "a://, b:// or c://".
    static QString remoteSchemes();
    static QString scheme(Kind kind);

    Kind kind() const { return m_kind; }
    bool isRemote() const { return m_kind != Kind::Device; }
    // Of a site: empty, or 0, for whatever the user's ssh configuration says.
    QString user() const { return m_user; }
    // A name in lower case, as ssh takes it, an IPv4 address, or an IPv6 one without brackets.
    QString host() const { return m_host; }
    int port() const { return m_port; }
    // The TCP port a device server's address reaches, its default filled in.
    int serverPort() const { return m_port > 0 ? m_port : kTelnetPort; }
    // A device server's port, of either kind.
    bool isServer() const { return m_kind == Kind::PortControl || m_kind == Kind::RawTcp; }
    // The device's path: here for a device, at the site for a site.
    QString path() const { return m_path; }

    // The address as the user writes it, the same for every text that parses the same.
    QString text() const;
    // What the title calls the line.
    QString display() const;

    // The same canonical fields; sameLine tells whether two addresses lead to one line.
    friend bool operator==(const LineAddress &, const LineAddress &) = default;

private:
    Kind m_kind = Kind::Device;
    QString m_user;
    QString m_host;
    int m_port = 0;
    QString m_path;
};

QDebug operator<<(QDebug debug, const LineAddress &address);

// Whether two addresses lead to one line. Devices: the same path once cleaned, or one node
// behind both (a name by id and the node it points at). Sites: the same device path as the
// relay cleans it, and the same user, host name and port as OpenSSH resolves them from the
// user's configuration; when that cannot be asked in time, the same ones as written. Device
// servers: the same host as written and the same TCP port, whichever way it is spoken to, as a
// server's port takes one client at a time; names are not resolved, so that no comparison waits
// for the network.
bool sameLine(const LineAddress &a, const LineAddress &b);
// The same for two texts; a malformed text is the same line only as the very same text.
bool sameLine(const QString &a, const QString &b);
