// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

// A line at a remote site: ssh://[USER@]HOST[:PORT]/DEVICE names the device DEVICE on the
// computer HOST, reached through OpenSSH's client. The program there, run as a relay, holds
// the device and paces every byte at its own writes; what the unit says comes back on its
// standard output, its state on its standard error.
namespace RemotePort {

struct Address
{
    QString user;   // empty: whatever the user's ssh configuration says
    QString host;   // a name (in lower case, as ssh takes it), an IPv4 address or an IPv6 address without its brackets
    int port = 0;   // 0: whatever the user's ssh configuration says
    QString device; // an absolute path at the site

    friend bool operator==(const Address &, const Address &) = default;
};

// Whether a device text names a remote line (it need not be a well-formed one).
bool isRemote(const QString &text);

// nullopt for a malformed text, with why in *error. What could pass to ssh as an option or
// reach the site's shell as anything but one word is refused here.
std::optional<Address> parse(const QString &text, QString *error = nullptr);
// The address as the user writes it, the same for every text that means the same line.
QString text(const Address &address);
// What the title calls the line: "site:/dev/ttyUSB0".
QString display(const Address &address);
// Any device text as the title calls it: remote lines shortened, local ones as they are.
QString display(const QString &deviceText);

// One word for a POSIX shell, quoted so that nothing in it is interpreted.
QString shellWord(const QString &word);

// The program run at the site (--remote-program); "kavelwin" unless the start named another.
QString remoteProgram();
void setRemoteProgram(const QString &program);

// Whether opening a remote line returns at once (CommResult::Connecting) and the connection is
// made in the background, as the window wants; else the open waits for it, as a shell's send
// and the relay need. Off unless the start says otherwise.
bool connectsInBackground();
void setConnectsInBackground(bool background);

// The process to start for a line: argv[0] first. sshCommand is the text of KAVEL_SSH_COMMAND
// (empty: OpenSSH's client from PATH); like GIT_SSH_COMMAND it is the user's own command line,
// run by /bin/sh with the options, the host and the remote command after it as arguments.
QStringList command(const Address &address, const QString &program, const QString &sshCommand);

// The relay's state, one line on its standard error each, among whatever ssh says there.
enum class Status { Ready, NotFound, PermissionDenied, InUse, Unusable, Lost };
QByteArray statusLine(Status status, const QString &words);
struct StatusLine
{
    Status status = Status::Unusable;
    QString words;
};
std::optional<StatusLine> parseStatusLine(QByteArrayView line);

// Why a line did not come up, or went down, for the title (notice: "key refused") and for the
// hint and standard error (words, with what the user can do). result is the CommResult a local
// device would give for the like.
struct Failure
{
    int result = 0;
    QString notice;
    QString words;

    // As the driver gives it for the line's problem: "<notice>: <words>", which the title cuts
    // at its first ": ".
    QString problem() const { return notice + QStringLiteral(": ") + words; }
};
// exitCode: the ssh process's, or -1 while it runs; said: the lines it wrote on standard error,
// the relay's status lines among them. opened: whether the relay had said it was ready.
Failure failure(const Address &address, const QString &program, int exitCode, const QStringList &said, bool opened);

// The wait before the next try after failedTries failures in a row: 1 s, then doubling up to 30 s.
inline constexpr std::chrono::milliseconds kFirstRetry{1000};
inline constexpr std::chrono::milliseconds kLongestRetry{30000};
std::chrono::milliseconds retryWait(int failedTries);

// How long a connection may take to come up before it counts as failed.
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kOpenDeadline{20};

} // namespace RemotePort
