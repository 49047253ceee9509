// SPDX-License-Identifier: GPL-3.0-or-later
#include "RemotePort.h"

#include "CommDriver.h"

#include <QFileInfo>

#include <algorithm>
#include <array>

namespace RemotePort {
namespace {
const QString kScheme = QStringLiteral("ssh://");
constexpr QByteArrayView kStatusLead = "kavelwin-relay ";

struct StatusName
{
    Status status;
    QByteArrayView name;
};
constexpr std::array<StatusName, 6> kStatusNames{{{Status::Ready, "ready"},
                                                  {Status::NotFound, "not-found"},
                                                  {Status::PermissionDenied, "permission-denied"},
                                                  {Status::InUse, "in-use"},
                                                  {Status::Unusable, "unusable"},
                                                  {Status::Lost, "lost"}}};

QString g_remoteProgram = QStringLiteral("kavelwin");
bool g_connectsInBackground = false;

bool isControl(QChar c)
{
    return c.unicode() < 0x20 || c.unicode() == 0x7F;
}

// Host and user reach ssh, and through its configuration (ProxyCommand's %h and %r) maybe a
// shell: only the characters of host and user names pass.
bool isNameCharacter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'.' || c == u'-'
        || c == u'_';
}

bool isPlainName(QStringView name)
{
    return !name.isEmpty() && !name.startsWith(u'-') && std::all_of(name.begin(), name.end(), isNameCharacter);
}

bool isIpv6(QStringView host)
{
    const auto allowed = [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') || c == u':' || c == u'.';
    };
    return host.contains(u':') && std::all_of(host.begin(), host.end(), allowed);
}

std::optional<Address> refuse(QString *error, const QString &why)
{
    if (error)
        *error = why;
    return std::nullopt;
}

bool saidAny(const QStringList &said, std::initializer_list<const char *> phrases)
{
    for (const QString &line : said)
        for (const char *phrase : phrases)
            if (line.contains(QLatin1StringView(phrase), Qt::CaseInsensitive))
                return true;
    return false;
}

// What ssh itself said last, for the user to read: the relay's own lines are not ssh's words.
QString lastSaid(const QStringList &said)
{
    for (auto it = said.crbegin(); it != said.crend(); ++it) {
        const QString line = it->trimmed();
        if (!line.isEmpty() && !parseStatusLine(line.toUtf8()))
            return line;
    }
    return {};
}

QString withSaid(const QString &words, const QStringList &said)
{
    const QString ssh = lastSaid(said);
    return ssh.isEmpty() ? words : QStringLiteral("%1 (%2)").arg(words, ssh);
}
} // namespace

bool isRemote(const QString &text)
{
    return text.startsWith(kScheme, Qt::CaseInsensitive);
}

std::optional<Address> parse(const QString &text, QString *error)
{
    if (!isRemote(text))
        return refuse(error, QStringLiteral("a remote line begins with ssh://"));
    if (std::any_of(text.begin(), text.end(), isControl))
        return refuse(error, QStringLiteral("a remote line holds no control characters"));
    const QStringView rest = QStringView(text).sliced(kScheme.size());
    const qsizetype slash = rest.indexOf(u'/');
    if (slash < 0 || slash + 1 == rest.size())
        return refuse(error, QStringLiteral("name the device at the site: ssh://[USER@]HOST[:PORT]/DEVICE"));
    Address address;
    address.device = rest.sliced(slash).toString();
    QStringView authority = rest.first(slash);

    if (const qsizetype at = authority.indexOf(u'@'); at >= 0) {
        const QStringView user = authority.first(at);
        if (!isPlainName(user))
            return refuse(error, QStringLiteral("the user name may hold letters, digits, dots, hyphens and underscores "
                                                "and begins with none of the last three"));
        address.user = user.toString();
        authority = authority.sliced(at + 1);
    }

    QStringView portText;
    if (authority.startsWith(u'[')) {
        const qsizetype close = authority.indexOf(u']');
        if (close < 0)
            return refuse(error, QStringLiteral("the host's [ has no ]"));
        const QStringView host = authority.sliced(1, close - 1);
        if (!isIpv6(host))
            return refuse(error, QStringLiteral("only an IPv6 address goes in brackets"));
        address.host = host.toString().toLower();
        const QStringView after = authority.sliced(close + 1);
        if (!after.isEmpty() && !after.startsWith(u':'))
            return refuse(error, QStringLiteral("after the host's ] comes :PORT or the device"));
        portText = after.isEmpty() ? QStringView() : after.sliced(1);
        if (after == u":")
            return refuse(error, QStringLiteral("the port after : is missing"));
    } else {
        if (authority.count(u':') > 1)
            return refuse(error, QStringLiteral("write an IPv6 address in brackets: ssh://[ADDRESS]:PORT/DEVICE"));
        const qsizetype colon = authority.indexOf(u':');
        const QStringView host = colon < 0 ? authority : authority.first(colon);
        if (!isPlainName(host))
            return refuse(error, host.isEmpty() ? QStringLiteral("name the host: ssh://[USER@]HOST[:PORT]/DEVICE")
                                                : QStringLiteral("the host may hold letters, digits, dots, hyphens and "
                                                                 "underscores and begins with none of the last three"));
        address.host = host.toString().toLower();
        if (colon >= 0) {
            portText = authority.sliced(colon + 1);
            if (portText.isEmpty())
                return refuse(error, QStringLiteral("the port after : is missing"));
        }
    }
    if (!portText.isEmpty()) {
        bool ok = false;
        const int port = portText.toInt(&ok);
        const bool digits = std::all_of(portText.begin(), portText.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
        if (!ok || !digits || port < 1 || port > 65535)
            return refuse(error, QStringLiteral("the port is a number from 1 to 65535"));
        address.port = port;
    }
    return address;
}

QString text(const Address &address)
{
    QString result = kScheme;
    if (!address.user.isEmpty())
        result += address.user + u'@';
    result += address.host.contains(u':') ? u'[' + address.host + u']' : address.host;
    if (address.port > 0)
        result += u':' + QString::number(address.port);
    return result + address.device;
}

QString display(const Address &address)
{
    const QString host = address.host.contains(u':') ? u'[' + address.host + u']' : address.host;
    return host + u':' + address.device;
}

QString display(const QString &deviceText)
{
    if (const std::optional<Address> address = parse(deviceText))
        return display(*address);
    return deviceText;
}

QString shellWord(const QString &word)
{
    QString quoted = word;
    quoted.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + quoted + u'\'';
}

QString remoteProgram()
{
    return g_remoteProgram;
}

void setRemoteProgram(const QString &program)
{
    g_remoteProgram = program.isEmpty() ? QStringLiteral("kavelwin") : program;
}

bool connectsInBackground()
{
    return g_connectsInBackground;
}

void setConnectsInBackground(bool background)
{
    g_connectsInBackground = background;
}

QStringList command(const Address &address, const QString &program, const QString &sshCommand)
{
    // No terminal, no escape character: the line's bytes pass untouched both ways. Batch mode:
    // nobody is there to type a password. A site that stops answering counts as lost after 30 s.
    QStringList arguments{QStringLiteral("-T"),
                          QStringLiteral("-e"),
                          QStringLiteral("none"),
                          QStringLiteral("-o"),
                          QStringLiteral("BatchMode=yes"),
                          QStringLiteral("-o"),
                          QStringLiteral("ConnectTimeout=%1").arg(kConnectTimeout.count()),
                          QStringLiteral("-o"),
                          QStringLiteral("ServerAliveInterval=10"),
                          QStringLiteral("-o"),
                          QStringLiteral("ServerAliveCountMax=3")};
    if (address.port > 0)
        arguments << QStringLiteral("-p") << QString::number(address.port);
    if (!address.user.isEmpty())
        arguments << QStringLiteral("-l") << address.user;
    // The site's shell reads the command: every word of ours reaches it quoted.
    arguments << QStringLiteral("--") << address.host
              << QStringLiteral("%1 --relay %2").arg(shellWord(program), shellWord(address.device));
    if (sshCommand.trimmed().isEmpty())
        return QStringList{QStringLiteral("ssh")} + arguments;
    return QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c"), sshCommand + QStringLiteral(" \"$@\""),
                       QStringLiteral("ssh")}
        + arguments;
}

QByteArray statusLine(Status status, const QString &words)
{
    QByteArray line = kStatusLead.toByteArray();
    for (const StatusName &name : kStatusNames)
        if (name.status == status)
            line += name.name.toByteArray();
    QString oneLine = words;
    oneLine.replace(u'\n', u' ').replace(u'\r', u' ');
    if (!oneLine.isEmpty())
        line += ": " + oneLine.toUtf8();
    return line + '\n';
}

std::optional<StatusLine> parseStatusLine(QByteArrayView line)
{
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (!line.startsWith(kStatusLead))
        return std::nullopt;
    line = line.sliced(kStatusLead.size());
    const qsizetype colon = line.indexOf(':');
    const QByteArrayView name = colon < 0 ? line : line.first(colon);
    for (const StatusName &known : kStatusNames) {
        if (known.name == name) {
            QString words = colon < 0 ? QString() : QString::fromUtf8(line.sliced(colon + 1)).trimmed();
            return StatusLine{known.status, words};
        }
    }
    return std::nullopt;
}

Failure failure(const Address &address, const QString &program, int exitCode, const QStringList &said, bool opened)
{
    for (const QString &line : said) {
        const std::optional<StatusLine> status = parseStatusLine(line.toUtf8());
        if (!status || status->status == Status::Ready)
            continue;
        switch (status->status) {
        case Status::NotFound:
            return {CommResult::NotFound, QStringLiteral("not found"),
                    QStringLiteral("%1; it is looked for again, at longer waits").arg(status->words)};
        case Status::PermissionDenied:
            return {CommResult::PermissionDenied, QStringLiteral("permission denied"),
                    QStringLiteral("%1; add the user at %2 to the dialout group there").arg(status->words, address.host)};
        case Status::InUse:
            return {CommResult::InUse, QStringLiteral("in use"),
                    QStringLiteral("%1; another program at %2 holds it").arg(status->words, address.host)};
        case Status::Lost:
            return {CommResult::Hardware, QStringLiteral("unplugged at the site"),
                    QStringLiteral("%1; it is opened again once it is back").arg(status->words)};
        case Status::Unusable:
        case Status::Ready:
            break;
        }
        return {CommResult::Hardware, QStringLiteral("cannot be used"), status->words};
    }
    if (opened)
        return {CommResult::Hardware, QStringLiteral("connection lost"),
                withSaid(QStringLiteral("the connection to %1 ended").arg(address.host), said)};
    if (exitCode < 0)
        return {CommResult::Hardware, QStringLiteral("no answer"),
                QStringLiteral("%1 did not answer within %2 s").arg(address.host).arg(kOpenDeadline.count())};
    // The site's shell found no such program (127), or one it cannot run (126).
    if (exitCode == 127 || exitCode == 126)
        return {CommResult::NotFound, QStringLiteral("no %1 at the site").arg(QFileInfo(program).fileName()),
                withSaid(QStringLiteral("%1 cannot be run at %2; install the kavelwin package there, or name the "
                                        "program there with --remote-program PATH")
                             .arg(program, address.host),
                         said)};
    if (saidAny(said, {"Could not resolve hostname", "Name or service not known", "no address associated"}))
        return {CommResult::NotFound, QStringLiteral("host unknown"),
                withSaid(QStringLiteral("%1 is not known; check the host in the port, or name it in ~/.ssh/config")
                             .arg(address.host),
                         said)};
    if (saidAny(said, {"Host key verification failed", "host key is known", "HOST IDENTIFICATION HAS CHANGED"}))
        return {CommResult::PermissionDenied, QStringLiteral("host key not trusted"),
                withSaid(QStringLiteral("the key of %1 is not known here; connect once with ssh %1 and check the key "
                                        "it shows")
                             .arg(address.host),
                         said)};
    if (saidAny(said, {"Permission denied", "Too many authentication failures"}))
        return {CommResult::PermissionDenied, QStringLiteral("key refused"),
                withSaid(QStringLiteral("%1 refused the key; put your public key in ~/.ssh/authorized_keys there "
                                        "(ssh-copy-id %1), or load it into your agent")
                             .arg(address.host),
                         said)};
    if (saidAny(said, {"Connection refused", "timed out", "No route to host", "Network is unreachable",
                       "Connection closed", "Connection reset"}))
        return {CommResult::NotFound, QStringLiteral("unreachable"),
                withSaid(QStringLiteral("%1 cannot be reached; check that it is up and runs an ssh server; it is "
                                        "tried again, at longer waits")
                             .arg(address.host),
                         said)};
    return {CommResult::Hardware, QStringLiteral("cannot connect"),
            withSaid(QStringLiteral("ssh to %1 ended with code %2").arg(address.host).arg(exitCode), said)};
}

std::chrono::milliseconds retryWait(int failedTries)
{
    if (failedTries <= 1)
        return kFirstRetry;
    // Past five doublings the wait is at its longest already; no shift overflows.
    const int doublings = std::min(failedTries - 1, 5);
    return std::min(kFirstRetry * (1 << doublings), kLongestRetry);
}

} // namespace RemotePort
