// SPDX-License-Identifier: GPL-3.0-or-later
#include "SshConfig.h"

#include "RemotePort.h"

#include <QHash>
#include <QProcess>

#include <csignal>

#include <unistd.h>

namespace SshConfig {
namespace {
// Learns what a destination means by running the ssh client with -G and reading the lines it
// prints. resolve() looks in a cache kept for the whole process and runs ask() only on a miss.
// Asked is the key of that cache and holds all that varies in the command line, the ssh command
// included, so a change of command is asked anew.
struct Asked
{
    QString sshCommand;
    QString user;
    QString host;
    int port = 0;

    friend bool operator==(const Asked &, const Asked &) = default;
};

// May mix in only fields that operator== compares, or equal keys could hash apart and miss the
// cache.
size_t qHash(const Asked &asked, size_t seed = 0)
{
    return qHashMulti(seed, asked.sshCommand, asked.user, asked.host, asked.port);
}

std::optional<Destination> ask(const Asked &asked)
{
    QStringList arguments{QStringLiteral("-G")};
    if (asked.port > 0)
        arguments << QStringLiteral("-p") << QString::number(asked.port);
    if (!asked.user.isEmpty())
        arguments << QStringLiteral("-l") << asked.user;
    // The -- ends the options, so a host that starts with a dash is not read as one.
    arguments << QStringLiteral("--") << asked.host;
    QStringList argv = RemotePort::invocation(arguments, asked.sshCommand);

    QProcess client;
    client.setStandardInputFile(QProcess::nullDevice());
    client.setStandardErrorFile(QProcess::nullDevice());
    // A group of its own: the user's command may be a shell with children, and all of them go
    // when it is too late.
    client.setChildProcessModifier([] { ::setpgid(0, 0); });
    client.start(argv.takeFirst(), argv);
    if (!client.waitForFinished(int(kAnswerDeadline.count()))) {
        // The minus addresses the whole group; a client that never started has pid 0, and kill(0)
        // would hit our own group.
        if (const qint64 pid = client.processId(); pid > 0)
            ::kill(-pid_t(pid), SIGKILL);
        client.waitForFinished();
        return std::nullopt;
    }
    if (client.exitStatus() != QProcess::NormalExit || client.exitCode() != 0)
        return std::nullopt;

    Destination destination;
    const QList<QByteArray> lines = client.readAllStandardOutput().split('\n');
    for (const QByteArray &line : lines) {
        const qsizetype blank = line.indexOf(' ');
        // "port 2222" has its blank at 4: key "port", value "2222". Lines with no blank, or
        // starting with one, are skipped.
        if (blank <= 0)
            continue;
        const QByteArray key = line.first(blank).toLower();
        const QString value = QString::fromUtf8(line.sliced(blank + 1)).trimmed();
        if (key == "user")
            destination.user = value;
        else if (key == "hostname")
            destination.hostName = value.toLower();
        else if (key == "port")
            destination.port = value.toInt();
    }
    // toInt() gives 0 for text that is no number, so such a port is refused here; an empty user is
    // let through.
    if (destination.hostName.isEmpty() || destination.port <= 0)
        return std::nullopt;
    return destination;
}
} // namespace

std::optional<Destination> resolve(const QString &user, const QString &host, int port)
{
    // Only the GUI thread asks; the answers hold as long as the configuration, this process.
    static QHash<Asked, std::optional<Destination>> answers;
    const Asked asked{RemotePort::sshCommand(), user, host, port};
    const auto known = answers.constFind(asked);
    if (known != answers.constEnd())
        return *known;
    const std::optional<Destination> answer = ask(asked);
    answers.insert(asked, answer);
    return answer;
}

} // namespace SshConfig
