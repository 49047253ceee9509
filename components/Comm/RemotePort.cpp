// SPDX-License-Identifier: GPL-3.0-or-later
#include "RemotePort.h"

#include "CommDriver.h"
#include "RelayStatus.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

#include <poll.h>

namespace RemotePort {
namespace {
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
        if (!line.isEmpty() && !RelayStatus::parseLine(line.toUtf8()))
            return line;
    }
    return {};
}

QString withSaid(const QString &words, const QStringList &said)
{
    const QString ssh = lastSaid(said);
    return ssh.isEmpty() ? words : QStringLiteral("%1 (%2)").arg(words, ssh);
}

// The name /bin/sh runs the user's ssh command under: its own complaints begin with it, where
// ssh's and the site shell's never do.
const QString kCommandShellName = QStringLiteral("KAVEL_SSH_COMMAND");

// What /bin/sh said when it could not run the user's ssh command, without its name and line
// number ("shh: not found"); null when it said nothing of the kind. dash writes "NAME: 1: ",
// bash and busybox "NAME: line 1: ".
QString commandComplaint(const QStringList &said)
{
    static const QRegularExpression prefix(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(kCommandShellName) + QStringLiteral(R"(: (?:line )?\d+: (.*))")));
    for (const QString &line : said) {
        const QRegularExpressionMatch match = prefix.match(line);
        if (match.hasMatch())
            return match.captured(1);
    }
    return {};
}
} // namespace

QString shellWord(const QString &word)
{
    QString quoted = word;
    quoted.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + quoted + u'\'';
}

QString sshCommand()
{
    return qEnvironmentVariable("KAVEL_SSH_COMMAND");
}

QStringList invocation(const QStringList &arguments, const QString &sshCommand)
{
    if (sshCommand.trimmed().isEmpty())
        return QStringList{QStringLiteral("ssh")} + arguments;
    return QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c"), sshCommand + QStringLiteral(" \"$@\""),
                       kCommandShellName}
        + arguments;
}

QStringList command(const LineAddress &address, const QString &program, const QString &sshCommand)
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
    if (address.port() > 0)
        arguments << QStringLiteral("-p") << QString::number(address.port());
    if (!address.user().isEmpty())
        arguments << QStringLiteral("-l") << address.user();
    // The site's shell reads the command: every word of ours reaches it quoted.
    // The relay is told its input is framed: one that does not know the option says so and
    // ends before it takes a byte, so no mark of ours can reach the unit as data.
    arguments << QStringLiteral("--") << address.host()
              << QStringLiteral("%1 --relay %2 %3").arg(shellWord(program), shellWord(address.path()), kFramedOption);
    return invocation(arguments, sshCommand);
}

Failure failure(const LineAddress &address, const QString &program, int exitCode, const QStringList &said, bool opened)
{
    for (const QString &line : said) {
        const std::optional<RelayStatus::Line> status = RelayStatus::parseLine(line.toUtf8());
        if (!status || status->status == RelayStatus::Status::Ready || status->status == RelayStatus::Status::Written)
            continue;
        switch (status->status) {
        case RelayStatus::Status::NotFound:
            return {CommResult::NotFound, QStringLiteral("not found"),
                    QStringLiteral("%1; it is looked for again, at longer waits").arg(status->words)};
        case RelayStatus::Status::PermissionDenied:
            return {CommResult::PermissionDenied, QStringLiteral("permission denied"),
                    QStringLiteral("%1; add the user at %2 to the dialout group there").arg(status->words, address.host())};
        case RelayStatus::Status::InUse:
            return {CommResult::InUse, QStringLiteral("in use"),
                    QStringLiteral("%1 at %2").arg(status->words, address.host())};
        case RelayStatus::Status::Lost:
            return {CommResult::Hardware, QStringLiteral("unplugged at the site"),
                    QStringLiteral("%1; it is opened again once it is back").arg(status->words)};
        case RelayStatus::Status::TakenOver:
            return {CommResult::InUse, QStringLiteral("taken over"),
                    QStringLiteral("%1 at %2").arg(status->words, address.host())};
        case RelayStatus::Status::Silent:
            return {CommResult::Hardware, QStringLiteral("connection lost"),
                    QStringLiteral("%1 at %2").arg(status->words, address.host())};
        case RelayStatus::Status::Unusable:
        case RelayStatus::Status::Ready:
        case RelayStatus::Status::Written:
            break;
        }
        return {CommResult::Hardware, QStringLiteral("cannot be used"), status->words};
    }
    if (opened)
        return {CommResult::Hardware, QStringLiteral("connection lost"),
                withSaid(QStringLiteral("the connection to %1 ended").arg(address.host()), said)};
    if (exitCode < 0)
        return {CommResult::Hardware, QStringLiteral("no answer"),
                QStringLiteral("%1 did not answer within %2 s").arg(address.host()).arg(kOpenDeadline.count())};
    // This machine's shell could not run the user's ssh command: nothing reached the site.
    if (exitCode == 127 || exitCode == 126) {
        if (const QString complaint = commandComplaint(said); !complaint.isNull())
            return {CommResult::NotFound, QStringLiteral("ssh command cannot be run"),
                    QStringLiteral("the ssh command (KAVEL_SSH_COMMAND=%1) cannot be run here (%2); set "
                                   "KAVEL_SSH_COMMAND to a command that runs OpenSSH's client here, or unset it "
                                   "to use ssh")
                        .arg(sshCommand(), complaint)};
    }
    // A kavelwin of before the framing ends at once with its usage error for the option.
    if (exitCode == 2 && saidAny(said, {"Unknown option 'framed'"}))
        return {CommResult::Unsupported, QStringLiteral("older kavelwin at the site"),
                QStringLiteral("the kavelwin at %1 is older than this one and cannot say what it wrote to the "
                               "line; install the same version there")
                    .arg(address.host())};
    // The site's shell found no such program (127), or one it cannot run (126).
    if (exitCode == 127 || exitCode == 126)
        return {CommResult::NotFound, QStringLiteral("no %1 at the site").arg(QFileInfo(program).fileName()),
                withSaid(QStringLiteral("%1 cannot be run at %2; install the kavelwin package there, or name the "
                                        "program there with --remote-program PATH")
                             .arg(program, address.host()),
                         said)};
    if (saidAny(said, {"Could not resolve hostname", "Name or service not known", "no address associated"}))
        return {CommResult::NotFound, QStringLiteral("host unknown"),
                withSaid(QStringLiteral("%1 is not known; check the host in the port, or name it in ~/.ssh/config")
                             .arg(address.host()),
                         said)};
    if (saidAny(said, {"Host key verification failed", "host key is known", "HOST IDENTIFICATION HAS CHANGED"}))
        return {CommResult::PermissionDenied, QStringLiteral("host key not trusted"),
                withSaid(QStringLiteral("the key of %1 is not known here; connect once with ssh %1 and check the key "
                                        "it shows")
                             .arg(address.host()),
                         said)};
    if (saidAny(said, {"Permission denied", "Too many authentication failures"}))
        return {CommResult::PermissionDenied, QStringLiteral("key refused"),
                withSaid(QStringLiteral("%1 refused the key; put your public key in ~/.ssh/authorized_keys there "
                                        "(ssh-copy-id %1), or load it into your agent")
                             .arg(address.host()),
                         said)};
    if (saidAny(said, {"Connection refused", "timed out", "No route to host", "Network is unreachable",
                       "Connection closed", "Connection reset"}))
        return {CommResult::NotFound, QStringLiteral("unreachable"),
                withSaid(QStringLiteral("%1 cannot be reached; check that it is up and runs an ssh server; it is "
                                        "tried again, at longer waits")
                             .arg(address.host()),
                         said)};
    return {CommResult::Hardware, QStringLiteral("cannot connect"),
            withSaid(QStringLiteral("ssh to %1 ended with code %2").arg(address.host()).arg(exitCode), said)};
}

Failure stopped()
{
    return {CommResult::Hardware, QStringLiteral("stopped"), QStringLiteral("the wait for the connection was stopped")};
}

bool interrupted(int interruptDescriptor)
{
    if (interruptDescriptor < 0)
        return false;
    pollfd entry{interruptDescriptor, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

} // namespace RemotePort
