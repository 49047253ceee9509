// SPDX-License-Identifier: GPL-3.0-or-later
#include "LineAddress.h"

#include "SshConfig.h"

#include <QDebugStateSaver>
#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace {
// Each scheme ends with its slashes, so a parser can cut it off by length and go straight to the
// user or host. They are kept in lower case, and text() writes them that way whatever case the
// user typed.
const QString kSiteScheme = QStringLiteral("ssh://");
const QString kPortControlScheme = QStringLiteral("rfc2217://");
const QString kRawTcpScheme = QStringLiteral("tcp://");

// The parsers of remote lines run this over the whole text before they split it, so the device
// path of a site is covered as well as its user and host.
bool isControl(QChar c)
{
    return c.unicode() < 0x20 || c.unicode() == 0x7F;
}

// Host and user reach ssh, and through its configuration (ProxyCommand's %h and %r) maybe a
// shell: only the characters of host and user names pass.
bool isNameCharacter(QChar c)
{
    // ASCII ranges are compared rather than QChar's letter test, which would let letters of other
    // scripts pass. A parsed host is therefore plain ASCII, and NetChannel's conversion to Latin-1
    // loses nothing.
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'.' || c == u'-'
        || c == u'_';
}

// A leading hyphen would read as an option, a leading dot or underscore is no host's or user's
// name.
bool isPlainName(QStringView name)
{
    // The empty name needs its own test, as all_of is true for an empty range.
    return !name.isEmpty() && !name.startsWith(u'-') && !name.startsWith(u'.') && !name.startsWith(u'_')
        && std::all_of(name.begin(), name.end(), isNameCharacter);
}

bool isIpv6(QStringView host)
{
    const auto allowed = [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') || c == u':' || c == u'.';
    };
    return host.contains(u':') && std::all_of(host.begin(), host.end(), allowed);
}

// Gives the parsers one statement for leaving with a reason. A caller that passes no error pointer
// just gets nullopt.
std::optional<LineAddress> refuse(QString *error, const QString &why)
{
    if (error)
        *error = why;
    return std::nullopt;
}

// A colon can only come from an IPv6 address, since isPlainName refuses it in a name. Without the
// brackets, the address could not be told from the port that follows.
QString bracketed(const QString &host)
{
    return host.contains(u':') ? u'[' + host + u']' : host;
}

// Expects a text that kindOf() found to be a site's: the scheme is cut off by its length without
// being looked at again. The rest is split at its first slash into authority and device, then the
// authority at @ and at the port's colon.
std::optional<LineAddress> parseSite(const QString &text, QString *error)
{
    if (std::any_of(text.begin(), text.end(), isControl))
        return refuse(error, QStringLiteral("a remote line holds no control characters"));
    const QStringView rest = QStringView(text).sliced(kSiteScheme.size());
    const qsizetype slash = rest.indexOf(u'/');
    if (slash < 0 || slash + 1 == rest.size())
        return refuse(error, QStringLiteral("name the device at the site: ssh://[USER@]HOST[:PORT]/DEVICE"));
    // The slash stays with the device, so the path is absolute and text() can append it directly
    // to the host or port.
    const QString device = rest.sliced(slash).toString();
    QStringView authority = rest.first(slash);

    QString user;
    // Only the first @ splits. In "a@b@site" the host part becomes "b@site", which isPlainName
    // then refuses. "@site" is refused too, because the user name is empty.
    if (const qsizetype at = authority.indexOf(u'@'); at >= 0) {
        const QStringView name = authority.first(at);
        if (!isPlainName(name))
            return refuse(error, QStringLiteral("the user name may hold letters, digits, dots, hyphens and underscores "
                                                "and begins with none of the last three"));
        user = name.toString();
        authority = authority.sliced(at + 1);
    }

    QString host;
    QStringView portText;
    if (authority.startsWith(u'[')) {
        const qsizetype close = authority.indexOf(u']');
        if (close < 0)
            return refuse(error, QStringLiteral("the host's [ has no ]"));
        // The opening bracket is at index 0, so close is at least 1 and the length cannot be
        // negative. "[]" gives an empty address, which has no colon and is refused.
        const QStringView address = authority.sliced(1, close - 1);
        if (!isIpv6(address))
            return refuse(error, QStringLiteral("only an IPv6 address goes in brackets"));
        // Lower case makes addresses that differ only in the host's capitals equal, in operator==
        // as well as in text().
        host = address.toString().toLower();
        const QStringView after = authority.sliced(close + 1);
        if (!after.isEmpty() && !after.startsWith(u':'))
            return refuse(error, QStringLiteral("after the host's ] comes :PORT or the device"));
        portText = after.isEmpty() ? QStringView() : after.sliced(1);
        if (after == u":")
            return refuse(error, QStringLiteral("the port after : is missing"));
    } else {
        // With two or more colons outside brackets, the end of an address and its port cannot be
        // told apart: "::1:22" could be either.
        if (authority.count(u':') > 1)
            return refuse(error, QStringLiteral("write an IPv6 address in brackets: ssh://[ADDRESS]:PORT/DEVICE"));
        const qsizetype colon = authority.indexOf(u':');
        const QStringView name = colon < 0 ? authority : authority.first(colon);
        if (!isPlainName(name))
            return refuse(error, name.isEmpty() ? QStringLiteral("name the host: ssh://[USER@]HOST[:PORT]/DEVICE")
                                                : QStringLiteral("the host may hold letters, digits, dots, hyphens and "
                                                                 "underscores and begins with none of the last three"));
        host = name.toString().toLower();
        if (colon >= 0) {
            portText = authority.sliced(colon + 1);
            if (portText.isEmpty())
                return refuse(error, QStringLiteral("the port after : is missing"));
        }
    }
    // 0 means that no port was written. A written 0 is refused below, so the two cannot be
    // confused.
    int port = 0;
    if (!portText.isEmpty()) {
        bool ok = false;
        port = portText.toInt(&ok);
        // toInt also takes a sign, so "+22" would convert to 22. Asking for digits alone leaves
        // one way to write a port.
        const bool digits = std::all_of(portText.begin(), portText.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
        if (!ok || !digits || port < 1 || port > 65535)
            return refuse(error, QStringLiteral("the port is a number from 1 to 65535"));
    }
    return LineAddress::site(user, host, port, device);
}

// HOST[:PORT] of a device server; the port is required where the kind has no default.
std::optional<LineAddress> parseServer(LineAddress::Kind kind, const QString &text, QString *error)
{
    const QString scheme = LineAddress::scheme(kind);
    // A raw TCP line has no customary port, while a port control line without one falls back to
    // telnet's in serverPort().
    const bool portRequired = kind == LineAddress::Kind::RawTcp;
    const QString pattern = scheme + (portRequired ? QStringLiteral("HOST:PORT") : QStringLiteral("HOST[:PORT]"));
    if (std::any_of(text.begin(), text.end(), isControl))
        return refuse(error, QStringLiteral("a remote line holds no control characters"));
    QStringView authority = QStringView(text).sliced(scheme.size());
    if (authority.endsWith(u'/'))
        authority.chop(1);
    if (authority.contains(u'/') || authority.contains(u'@'))
        return refuse(error, QStringLiteral("a device server's port is named by its host and TCP port alone: ") + pattern);
    QString host;
    QStringView portText;
    bool hasPort = false;
    if (authority.startsWith(u'[')) {
        const qsizetype close = authority.indexOf(u']');
        if (close < 0)
            return refuse(error, QStringLiteral("the host's [ has no ]"));
        const QStringView address = authority.sliced(1, close - 1);
        if (!isIpv6(address))
            return refuse(error, QStringLiteral("only an IPv6 address goes in brackets"));
        host = address.toString().toLower();
        const QStringView after = authority.sliced(close + 1);
        if (!after.isEmpty() && !after.startsWith(u':'))
            return refuse(error, QStringLiteral("after the host's ] comes :PORT"));
        // Kept apart from portText, since "[::1]" and "[::1]:" both leave that empty but only the
        // second is an error.
        hasPort = !after.isEmpty();
        portText = hasPort ? after.sliced(1) : QStringView();
    } else {
        if (authority.count(u':') > 1)
            return refuse(error, QStringLiteral("write an IPv6 address in brackets: ") + scheme
                                     + QStringLiteral("[ADDRESS]:PORT"));
        const qsizetype colon = authority.indexOf(u':');
        const QStringView name = colon < 0 ? authority : authority.first(colon);
        if (!isPlainName(name))
            return refuse(error, name.isEmpty() ? QStringLiteral("name the host: ") + pattern
                                                : QStringLiteral("the host may hold letters, digits, dots, hyphens and "
                                                                 "underscores and begins with none of the last three"));
        host = name.toString().toLower();
        hasPort = colon >= 0;
        portText = hasPort ? authority.sliced(colon + 1) : QStringView();
    }
    if (hasPort && portText.isEmpty())
        return refuse(error, QStringLiteral("the port after : is missing"));
    if (!hasPort && portRequired)
        return refuse(error, QStringLiteral("name the TCP port: ") + pattern);
    // Stays 0 when a port control address names no port. The default is not stored, so text()
    // gives the address back without one.
    int port = 0;
    if (hasPort) {
        bool ok = false;
        port = portText.toInt(&ok);
        const bool digits = std::all_of(portText.begin(), portText.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
        if (!ok || !digits || port < 1 || port > 65535)
            return refuse(error, QStringLiteral("the port is a number from 1 to 65535"));
    }
    return LineAddress::server(kind, host, port);
}

// The slash decides: "ttyUSB0" becomes /dev/ttyUSB0, while "./ttyUSB0" is looked for in the
// current folder. The device need not exist, as nothing here opens or follows the path.
std::optional<LineAddress> parseDevice(const QString &text, QString *error)
{
    if (text.isEmpty())
        return refuse(error, QStringLiteral("name the device"));
    if (!text.contains(u'/'))
        return LineAddress::device(QStringLiteral("/dev/") + text);
    // Cleaned, but links are kept: a name by id must stay a name by id.
    return LineAddress::device(QDir::cleanPath(QFileInfo(text).absoluteFilePath()));
}

// The relay makes the device it is given a full path this way; two spellings it opens as one
// device are one line.
QString asTheRelayOpens(const QString &path)
{
    return QDir::cleanPath(path);
}

// Compares the spelling first, which needs no file system, and only then asks where the links
// lead.
bool sameDevice(const QString &a, const QString &b)
{
    if (asTheRelayOpens(a) == asTheRelayOpens(b))
        return true;
    // Two names of one device, as a link by id and the node it points at are.
    const QString canonical = QFileInfo(a).canonicalFilePath();
    // canonicalFilePath is empty for a path that does not exist. Without the first test, two
    // different missing devices would count as one.
    return !canonical.isEmpty() && canonical == QFileInfo(b).canonicalFilePath();
}

// Goes from the cheap tests to the costly one: the device path, the address as written, and only
// then the lookup in the ssh configuration.
bool sameSite(const LineAddress &a, const LineAddress &b)
{
    if (asTheRelayOpens(a.path()) != asTheRelayOpens(b.path()))
        return false;
    if (a.user() == b.user() && a.host() == b.host() && a.port() == b.port())
        return true;
    // Other words may still name one computer and one account there: an alias in the user's
    // configuration, a port written out that the configuration gives anyway.
    const std::optional<SshConfig::Destination> first = SshConfig::resolve(a.user(), a.host(), a.port());
    // The addresses as written already differ at this point, so without an answer they count as
    // two lines.
    if (!first)
        return false;
    const std::optional<SshConfig::Destination> second = SshConfig::resolve(b.user(), b.host(), b.port());
    return second && *first == *second;
}
} // namespace

// Takes the path as given. Making it a full, cleaned path is parseDevice's work, so a caller who
// builds an address directly must pass one in that shape.
LineAddress LineAddress::device(const QString &path)
{
    LineAddress address;
    address.m_path = path;
    return address;
}

// Nothing is checked here; parseSite has done so for its own calls. An empty user and port 0 are
// valid and mean "not written".
LineAddress LineAddress::site(const QString &user, const QString &host, int port, const QString &device)
{
    LineAddress address;
    address.m_kind = Kind::Site;
    address.m_user = user;
    address.m_host = host;
    address.m_port = port;
    address.m_path = device;
    return address;
}

LineAddress LineAddress::server(Kind kind, const QString &host, int port)
{
    LineAddress address;
    address.m_kind = kind;
    address.m_host = host;
    address.m_port = port;
    return address;
}

LineAddress::Kind LineAddress::kindOf(const QString &text)
{
    for (const Kind kind : {Kind::Site, Kind::PortControl, Kind::RawTcp}) {
        if (text.startsWith(scheme(kind), Qt::CaseInsensitive))
            return kind;
    }
    return Kind::Device;
}

// *error is written only on a refusal. After a success it still holds whatever the caller had in
// it.
std::optional<LineAddress> LineAddress::parse(const QString &text, QString *error)
{
    switch (kindOf(text)) {
    case Kind::Site:
        return parseSite(text, error);
    case Kind::PortControl:
    case Kind::RawTcp:
        return parseServer(kindOf(text), text, error);
    case Kind::Device:
        break;
    }
    return parseDevice(text, error);
}

QString LineAddress::canonical(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return {};
    const std::optional<LineAddress> address = parse(trimmed);
    return address ? address->text() : trimmed;
}

QString LineAddress::display(const QString &text)
{
    if (!isRemote(text))
        return text;
    const std::optional<LineAddress> address = parse(text);
    return address ? address->display() : text;
}

// The order here is the order in which remoteSchemes() lists them. A new kind also needs its place
// in kindOf(), scheme(), parse() and the switches of text() and display().
QList<LineAddress::Form> LineAddress::remoteForms()
{
    return {{kSiteScheme, QStringLiteral("ssh://[USER@]HOST[:PORT]/DEVICE"), QStringLiteral("ssh://site/dev/ttyUSB0"),
             QStringLiteral("at a site"), QStringLiteral("the device DEVICE at the site HOST, reached with ssh")},
            {kPortControlScheme, QStringLiteral("rfc2217://HOST[:PORT]"), QStringLiteral("rfc2217://192.0.2.7:2000"),
             QStringLiteral("behind a device server that sets the line"),
             QStringLiteral("the serial port of the device server HOST at TCP port PORT (23 if left out), its line "
                            "set to 9600 8N1 by the telnet port control")},
            {kRawTcpScheme, QStringLiteral("tcp://HOST:PORT"), QStringLiteral("tcp://192.0.2.7:4001"),
             QStringLiteral("behind a device server set up for 9600 8N1"),
             QStringLiteral("the serial port of the device server HOST at TCP port PORT, its bytes as they are")}};
}

QString LineAddress::remoteSchemes()
{
    QStringList schemes;
    for (const Form &form : remoteForms())
        schemes << form.scheme;
    const QString last = schemes.takeLast();
    return schemes.isEmpty() ? last : schemes.join(QStringLiteral(", ")) + QStringLiteral(" or ") + last;
}

QString LineAddress::scheme(Kind kind)
{
    switch (kind) {
    case Kind::Site:
        return kSiteScheme;
    case Kind::PortControl:
        return kPortControlScheme;
    case Kind::RawTcp:
        return kRawTcpScheme;
    case Kind::Device:
        break;
    }
    return {};
}

// Leaves out what was not written, so parsing the result of a parsed address gives an equal
// address again.
QString LineAddress::text() const
{
    switch (m_kind) {
    case Kind::Site: {
        QString result = kSiteScheme;
        if (!m_user.isEmpty())
            result += m_user + u'@';
        result += bracketed(m_host);
        if (m_port > 0)
            result += u':' + QString::number(m_port);
        return result + m_path;
    }
    case Kind::PortControl:
    case Kind::RawTcp:
        return scheme(m_kind) + bracketed(m_host) + (m_port > 0 ? u':' + QString::number(m_port) : QString());
    case Kind::Device:
        break;
    }
    return m_path;
}

QString LineAddress::display() const
{
    switch (m_kind) {
    case Kind::Site:
        return bracketed(m_host) + u':' + m_path;
    case Kind::PortControl:
    case Kind::RawTcp:
        return bracketed(m_host) + u':' + QString::number(serverPort());
    case Kind::Device:
        break;
    }
    return m_path;
}

QDebug operator<<(QDebug debug, const LineAddress &address)
{
    // Puts the caller's spacing and quoting back when the function returns.
    QDebugStateSaver saver(debug);
    debug.nospace().noquote() << "LineAddress(" << address.text() << ')';
    return debug;
}

bool sameLine(const LineAddress &a, const LineAddress &b)
{
    if (a.isServer() && b.isServer())
        return a.host() == b.host() && a.serverPort() == b.serverPort();
    if (a.kind() != b.kind())
        return false;
    // Two servers have been answered above and the kinds are equal, so only two sites or two
    // devices get this far.
    switch (a.kind()) {
    case LineAddress::Kind::Site:
        return sameSite(a, b);
    case LineAddress::Kind::PortControl:
    case LineAddress::Kind::RawTcp:
    case LineAddress::Kind::Device:
        break;
    }
    return sameDevice(a.path(), b.path());
}

bool sameLine(const QString &a, const QString &b)
{
    // Lets a malformed text equal itself, which the parsing below would deny.
    if (a == b)
        return true;
    const std::optional<LineAddress> first = LineAddress::parse(a.trimmed());
    const std::optional<LineAddress> second = LineAddress::parse(b.trimmed());
    return first && second && sameLine(*first, *second);
}
