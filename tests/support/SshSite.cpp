// SPDX-License-Identifier: GPL-3.0-or-later
#include "SshSite.h"

#include "LoopbackPort.h"
#include "ProcessTable.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <map>
#include <optional>

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// The server's log is read while it comes up: often enough that a test waits little longer
// than the server takes.
constexpr unsigned long kPollMs = 10;
// In milliseconds, as is the wait it bounds in startServer().
constexpr int kServerStart = 30000;
// How many ports start() tries when others take them first.
constexpr int kPortTries = 20;

// Makes one shell word of any text: a quote inside closes the quoting, adds an escaped quote and
// opens it again. it's becomes 'it'\''s'.
QString quoted(const QString &word)
{
    QString text = word;
    text.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + text + u'\'';
}

// A path as ssh_config and sshd_config read one word.
QString configWord(const QString &path)
{
    return u'"' + path + u'"';
}

// Goes by the effective user, the one the server will run as. Empty when that user has no entry in
// the account database, which start() refuses.
QString userName()
{
    const passwd *entry = ::getpwuid(::geteuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

// Replaces any earlier content. False when the file cannot be opened, was written short, or its
// permissions could not be set.
bool writeFile(const QString &path, const QByteArray &text, QFile::Permissions permissions)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size()
        && file.setPermissions(permissions);
}

// A file that does not exist reads as empty. log() relies on this while the server has not yet
// made its log.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

// A failed start does not throw; it leaves its reason in m_problem and no server running.
SshSite::SshSite()
    : m_dir(std::make_unique<QTemporaryDir>())
{
    start();
}

// Members go after this body, so the server is stopped while the folder with its keys and logs
// still exists.
SshSite::~SshSite()
{
    stopServer();
}

// A full path, because the server's folder is often not on an ordinary user's search path.
QString SshSite::serverProgram()
{
    return QStringLiteral("/usr/sbin/sshd");
}

// Tells why a site cannot run on this machine, or gives an empty string when nothing stands in the
// way. Without the server and ssh it reads "missing: /usr/sbin/sshd (openssh-server), ssh
// (openssh-client)".
QString SshSite::missingTools()
{
    QStringList missing;
    if (!QFileInfo(serverProgram()).isExecutable())
        missing << serverProgram() + QStringLiteral(" (openssh-server)");
    for (const char *tool : {"ssh", "ssh-keygen"})
        if (QStandardPaths::findExecutable(QLatin1StringView(tool)).isEmpty())
            missing << QLatin1StringView(tool) + QStringLiteral(" (openssh-client)");
    if (!missing.isEmpty())
        return QStringLiteral("missing: ") + missing.join(QStringLiteral(", "));
    // A server without PAM refuses every login, keys and all, to an account whose password is
    // locked; only root reads the password field, and a server of root's own checks it. A
    // machine whose root is locked so proves the remote line in the unprivileged user's run.
    if (::geteuid() == 0) {
        // The bytes must outlive the lookup, which takes a plain pointer to the name.
        const QByteArray name = userName().toLocal8Bit();
        if (const spwd *entry = ::getspnam(name.constData()); entry && entry->sp_pwdp && entry->sp_pwdp[0] == '!')
            return QStringLiteral("the account %1 is locked (its password field begins with !), and a server of "
                                  "the test's own logs no one into it")
                .arg(userName());
    }
    return {};
}

// Everything the site writes through here lies in the temporary folder and is removed with it.
QString SshSite::filePath(const QString &name) const
{
    return m_dir->filePath(name);
}

QString SshSite::clientConfig() const
{
    return filePath(QStringLiteral("ssh_config"));
}

// The same as clientConfig() except for its key, which start() leaves out of authorized_keys, so a
// login with it is refused.
QString SshSite::strangerConfig() const
{
    return filePath(QStringLiteral("stranger_config"));
}

// A command line for a shell to split, hence the quoting of the path: /tmp/a b/ssh_config stays
// one argument.
QString SshSite::sshCommand(const QString &config)
{
    return QStringLiteral("ssh -F ") + quoted(config);
}

// Joins two files: the server's own log, and what it printed on its output streams, which is where
// trouble before the log is opened ends up.
QString SshSite::log() const
{
    return QString::fromLocal8Bit(readFile(filePath(QStringLiteral("sshd.log")))
                                  + readFile(filePath(QStringLiteral("sshd.stderr"))));
}

// Makes a key pair, the private half under the name and the public half under the name with .pub.
// ssh-keygen asks before replacing a key, so the name must still be free in the folder.
bool SshSite::makeKey(const QString &name)
{
    QProcess keygen;
    keygen.start(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                                                QStringLiteral("-N"), QString(), QStringLiteral("-C"),
                                                QStringLiteral("kavel-site ") + name, QStringLiteral("-f"),
                                                filePath(name)});
    // A program that could not be started also fails here, since the wait then returns false.
    if (keygen.waitForFinished(60000) && keygen.exitStatus() == QProcess::NormalExit && keygen.exitCode() == 0)
        return true;
    m_problem = QStringLiteral("ssh-keygen for %1 failed: %2").arg(name, QString::fromLocal8Bit(keygen.readAllStandardError()));
    return false;
}

// For reaching the server by way of something that forwards from another port. Each port gets its
// own file, so several can be in use at once. Empty when the file could not be written.
QString SshSite::clientConfigThrough(int port) const
{
    const QString path = filePath(QStringLiteral("client-through-%1.config").arg(port));
    return writeClientConfig(path, QStringLiteral("user_key"), port) ? path : QString();
}

bool SshSite::writeClientConfig(const QString &path, const QString &key, int port) const
{
    // Everything the connection needs is here: with -F, ssh reads neither the machine's nor the
    // user's configuration, and no agent offers a key of the user's.
    const QString text = QStringLiteral("Host %1\n"
                                        "    HostName 127.0.0.1\n"
                                        "    Port %2\n"
                                        "    User %3\n"
                                        "    IdentityFile %4\n"
                                        "    IdentitiesOnly yes\n"
                                        "    IdentityAgent none\n"
                                        "    UserKnownHostsFile %5\n"
                                        "    GlobalKnownHostsFile /dev/null\n"
                                        "    StrictHostKeyChecking yes\n"
                                        "    UpdateHostKeys no\n"
                                        "    ControlMaster no\n"
                                        "    ControlPath none\n"
                                        "    ForwardAgent no\n"
                                        "    ForwardX11 no\n"
                                        "%6")
                             .arg(host())
                             .arg(port > 0 ? port : m_port)
                             .arg(userName(), configWord(filePath(key)),
                                  configWord(filePath(QStringLiteral("known_hosts"))))
                             // Through another port it is still the server the key was made for.
                             .arg(port > 0 ? QStringLiteral("    HostKeyAlias [127.0.0.1]:%1\n").arg(m_port) : QString());
    return writeFile(path, text.toLocal8Bit(), QFile::ReadOwner | QFile::WriteOwner);
}

// The order matters: keys before the server that reads them, the server before known_hosts, which
// needs the port finally taken, and a trial login last. Each failure returns with a reason in
// m_problem, and once the server runs it is stopped first.
bool SshSite::start()
{
    m_problem = missingTools();
    if (!m_problem.isEmpty())
        return false;
    if (!m_dir->isValid()) {
        m_problem = QStringLiteral("no temporary folder");
        return false;
    }
    if (userName().isEmpty()) {
        m_problem = QStringLiteral("this user has no name to log in with");
        return false;
    }
    // The private keys lie in here, so the folder is for this user alone.
    QFile::setPermissions(m_dir->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // One key is the server's identity, one is for the user it lets in, and one is for a user it
    // must turn away.
    for (const char *key : {"host_key", "user_key", "stranger_key"})
        if (!makeKey(QLatin1StringView(key)))
            return false;
    // The user's public key is the whole list of accepted keys.
    if (!QFile::copy(filePath(QStringLiteral("user_key.pub")), filePath(QStringLiteral("authorized_keys")))) {
        m_problem = QStringLiteral("cannot write authorized_keys");
        return false;
    }
    // The server run as root keeps its unprivileged half in this empty folder, which Debian's
    // service makes at boot; a server run by another user needs none.
    if (::geteuid() == 0 && !QFileInfo::exists(QStringLiteral("/run/sshd")) && ::mkdir("/run/sshd", 0755) != 0) {
        m_problem = QStringLiteral("cannot make /run/sshd");
        return false;
    }

    // Only a port already in use is worth another try; other failures would come again. When all
    // tries are used up, m_problem keeps the reason of the last.
    for (int tries = 0; tries < kPortTries; ++tries) {
        m_port = freeLoopbackPort();
        if (m_port == 0) {
            m_problem = QStringLiteral("no free port on 127.0.0.1");
            return false;
        }
        if (startServer())
            break;
        // Another process took the port between our probe and the server's bind: another port.
        if (!log().contains(QStringLiteral("Address already in use")))
            return false;
    }
    // Reached with no server when every try lost its port.
    if (m_server < 0)
        return false;

    // The public key file holds the key type, the key and a comment, separated by spaces.
    // known_hosts wants the first two after the address, and the address in brackets because the
    // port is not the standard one.
    const QByteArray hostKey = readFile(filePath(QStringLiteral("host_key.pub"))).trimmed();
    const QList<QByteArray> fields = hostKey.split(' ');
    if (fields.size() < 2
        || !writeFile(filePath(QStringLiteral("known_hosts")),
                      "[127.0.0.1]:" + QByteArray::number(m_port) + ' ' + fields[0] + ' ' + fields[1] + '\n',
                      QFile::ReadOwner | QFile::WriteOwner)
        || !writeClientConfig(clientConfig(), QStringLiteral("user_key"))
        || !writeClientConfig(strangerConfig(), QStringLiteral("stranger_key"))) {
        m_problem = QStringLiteral("cannot write the client's configuration");
        stopServer();
        return false;
    }

    // Up once it lets the user in: a key or an account the server will not take shows here,
    // with the server's reason, rather than as a puzzling failure in the test.
    QByteArray output;
    QByteArray errors;
    // Checks the output as well as the exit code, so an account whose login prints text of its own
    // into the stream fails here too.
    const int code = runSsh(clientConfig(), {QStringLiteral("echo"), QStringLiteral("kavel-site-up")}, &output, &errors);
    if (code != 0 || output.trimmed() != "kavel-site-up") {
        m_problem = QStringLiteral("ssh to the site's server failed (exit %1): %2\nserver log:\n%3")
                        .arg(code)
                        .arg(QString::fromLocal8Bit(errors).trimmed(), log());
        // Without PAM the server takes a password field of "!..." for a locked account, keys
        // and all; the site runs without PAM so that it needs nothing of the machine's setup.
        if (log().contains(QStringLiteral("account is locked")))
            m_problem += QStringLiteral("\nthe account %1 is locked (its password field begins with !); a site of "
                                        "the test's own cannot log it in")
                             .arg(userName());
        stopServer();
        return false;
    }
    // An earlier try that lost its port may have left its reason here, although a later one
    // succeeded.
    m_problem.clear();
    return true;
}

// Starts one server on m_port and returns true once its log says it listens. On false m_server is
// -1, no process is left behind, and m_problem says why.
bool SshSite::startServer()
{
    // StrictModes is off because the server would otherwise check the folders above
    // authorized_keys, and a temporary folder usually lies under one that everybody may write to.
    // Root may log in by key, so that the tests also work when run as root. Passwords are off, so
    // a refused key ends the login instead of leading to a prompt.
    const QString config = QStringLiteral("ListenAddress 127.0.0.1\n"
                                          "Port %1\n"
                                          "HostKey %2\n"
                                          "AuthorizedKeysFile %3\n"
                                          "PidFile %4\n"
                                          "UsePAM no\n"
                                          "StrictModes no\n"
                                          "PubkeyAuthentication yes\n"
                                          "PasswordAuthentication no\n"
                                          "KbdInteractiveAuthentication no\n"
                                          "PermitRootLogin prohibit-password\n"
                                          "AllowUsers %5\n"
                                          "UseDNS no\n"
                                          "PrintMotd no\n"
                                          "PrintLastLog no\n"
                                          "X11Forwarding no\n"
                                          "AllowTcpForwarding no\n"
                                          "AllowAgentForwarding no\n"
                                          "PermitUserEnvironment no\n"
                                          "LogLevel VERBOSE\n")
                               .arg(m_port)
                               .arg(configWord(filePath(QStringLiteral("host_key"))),
                                    configWord(filePath(QStringLiteral("authorized_keys"))),
                                    configWord(filePath(QStringLiteral("sshd.pid"))), userName());
    const QString configPath = filePath(QStringLiteral("sshd_config"));
    const QString logPath = filePath(QStringLiteral("sshd.log"));
    // The server appends to its log. Lines left from a try on another port would be read as this
    // server's, including the complaint about an address in use.
    QFile::remove(logPath);
    if (!writeFile(configPath, config.toLocal8Bit(), QFile::ReadOwner | QFile::WriteOwner)) {
        m_problem = QStringLiteral("cannot write sshd_config");
        return false;
    }

    // All strings are made before the fork: the child of a process with several threads may make
    // just system calls until exec, as an allocation could wait for a lock nobody will release.
    const QByteArray program = QFile::encodeName(serverProgram());
    const QByteArray configArgument = QFile::encodeName(configPath);
    const QByteArray logArgument = QFile::encodeName(logPath);
    const QByteArray stderrPath = QFile::encodeName(filePath(QStringLiteral("sshd.stderr")));
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        m_problem = QStringLiteral("cannot fork the server");
        return false;
    }
    if (pid == 0) {
        // Should the test die without its destructor, the server goes with it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the test died before the call above took effect, no signal will come; the changed
        // parent shows it.
        if (::getppid() != parent)
            ::_exit(1);
        // Output goes to the stderr file, or nowhere if that cannot be opened, and input is empty,
        // so the server shares no stream with the test.
        const int null = ::open("/dev/null", O_RDWR);
        const int errors = ::open(stderrPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(null, STDIN_FILENO);
        ::dup2(errors >= 0 ? errors : null, STDOUT_FILENO);
        ::dup2(errors >= 0 ? errors : null, STDERR_FILENO);
        // The server re-executes itself for each connection, so it is named by its full path.
        ::execl(program.constData(), program.constData(), "-D", "-f", configArgument.constData(), "-E",
                logArgument.constData(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    // With -D the server stays in the foreground, so the forked process is the server itself and
    // can be waited for and signalled by this number.
    m_server = pid;

    // The server reports this line once its socket is bound and listening, so a client that
    // connects afterwards is not refused.
    const QString listening = QStringLiteral("Server listening on 127.0.0.1 port %1").arg(m_port);
    const QDeadlineTimer deadline(kServerStart);
    while (!deadline.hasExpired()) {
        if (log().contains(listening))
            return true;
        int status = 0;
        // A server that ended is reaped by this call, and its number may be used again. m_server
        // is reset at once, so that nothing later signals a stranger.
        if (::waitpid(m_server, &status, WNOHANG) == m_server) {
            m_server = -1;
            m_problem = QStringLiteral("the server ended at its start: ") + log();
            return false;
        }
        QThread::msleep(kPollMs);
    }
    m_problem = QStringLiteral("the server did not listen within %1 ms: %2").arg(kServerStart).arg(log());
    stopServer();
    return false;
}

// Returns the remote command's exit code, 255 when ssh itself failed, or -1 when ssh did not
// start, crashed or ran out of time. The words are joined by spaces and split again by the remote
// shell, so {"echo", "a b"} arrives as three words; a word with a space or a special character
// must come already quoted. BatchMode makes ssh fail where it would ask a question.
int SshSite::runSsh(const QString &config, const QStringList &command, QByteArray *output, QByteArray *errors,
                    int timeoutMs) const
{
    QProcess ssh;
    ssh.start(QStringLiteral("ssh"), QStringList{QStringLiteral("-F"), config, QStringLiteral("-T"), QStringLiteral("-o"),
                                                 QStringLiteral("BatchMode=yes"), QStringLiteral("--"), host(),
                                                 command.join(u' ')});
    // The remote command sees the end of its input at once instead of waiting for some.
    ssh.closeWriteChannel();
    const bool ended = ssh.waitForFinished(timeoutMs);
    if (!ended) {
        ssh.kill();
        ssh.waitForFinished(5000);
    }
    // Filled in on failure too, so that a caller can show what ssh said before it was ended.
    if (output)
        *output = ssh.readAllStandardOutput();
    if (errors)
        *errors = ssh.readAllStandardError();
    if (!ended || ssh.exitStatus() != QProcess::NormalExit)
        return -1;
    return ssh.exitCode();
}

// Writes a script that stands in for the program at the site. For the name relay it makes the
// script relay and a folder relay.d with runtime, config and writes.log, so sites of different
// names share no state. KAVEL_BUILD_DIR must name the build folder, where the stamping library is
// found.
SshSite::SiteProgram SshSite::siteProgram(const QString &stampDevice, const QString &name) const
{
    const QString folder = filePath(name + QStringLiteral(".d"));
    QDir().mkpath(folder + QStringLiteral("/runtime"));
    QDir().mkpath(folder + QStringLiteral("/config"));
    // A runtime folder is by convention open to its owner alone, and programs may refuse one that
    // is not.
    QFile::setPermissions(folder + QStringLiteral("/runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    SiteProgram site{filePath(name), {folder + QStringLiteral("/writes.log")}};
    const QString build = qEnvironmentVariable("KAVEL_BUILD_DIR");
    // The server gives a session a fresh environment: everything the program at the site needs
    // from the test is set here.
    const QString script = QStringLiteral("#!/bin/sh\n"
                                          "export XDG_RUNTIME_DIR=%1\n"
                                          "export XDG_CONFIG_HOME=%2\n"
                                          "export LD_PRELOAD=%3\n"
                                          "export KAVEL_STAMP_DEVICE=%4\n"
                                          "export KAVEL_STAMP_LOG=%5\n"
                                          "exec %6 \"$@\"\n")
                               .arg(quoted(folder + QStringLiteral("/runtime")), quoted(folder + QStringLiteral("/config")),
                                    quoted(build + QStringLiteral("/tests/libkavel_writestamp.so")), quoted(stampDevice),
                                    quoted(site.writes.logPath), quoted(ProgramRuns::executable()));
    writeFile(site.path, script.toLocal8Bit(),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup);
    return site;
}

// Takes the key list away or puts it back. Asking for the state that already holds changes nothing
// and gives true. Sessions already logged in go on, as the file matters just at login.
bool SshSite::setKeyAccepted(bool accepted)
{
    const QString keys = filePath(QStringLiteral("authorized_keys"));
    const QString away = filePath(QStringLiteral("authorized_keys.away"));
    // The server reads the file at each login: renamed, it is gone in one step.
    return accepted ? QFile::exists(keys) || QFile::rename(away, keys) : !QFile::exists(keys) || QFile::rename(keys, away);
}

// Walks down from the server through parent numbers, in one snapshot of the process table. With
// server 100, 110 under it and 111 under 110, the result is 110, 111: parents come before their
// children, and the server is left out. A process whose parent has died hangs elsewhere in the
// table and is not found, which is why cutConnections() keeps its own list.
QList<pid_t> SshSite::connectionProcesses() const
{
    QList<pid_t> found;
    if (m_server < 0)
        return found;
    const std::map<pid_t, ProcessEntry> processes = allProcesses();
    QList<pid_t> parents{m_server};
    while (!parents.isEmpty()) {
        const pid_t parent = parents.takeFirst();
        for (const auto &[pid, entry] : processes) {
            // Ended processes that still wait to be reaped do not count as running.
            if (entry.parent == parent && entry.state != 'Z' && entry.state != 'X') {
                found.append(pid);
                parents.append(pid);
            }
        }
    }
    return found;
}

// Returns how many sshd processes directly under the server it killed. A connection can have a
// second one below the first, which is killed but not counted.
int SshSite::cutConnections()
{
    int cut = 0;
    for (const pid_t pid : connectionProcesses()) {
        // Looked up again, because a process in the list may have ended since the snapshot.
        const std::optional<ProcessEntry> entry = processEntry(pid);
        if (!entry)
            continue;
        // The server's own processes go at once, as a dead link takes them; the programs under
        // them are left to notice their input end, and are followed until they do.
        if (entry->name == "sshd") {
            cut += entry->parent == m_server ? 1 : 0;
            ::kill(pid, SIGKILL);
        } else {
            // The start time goes with the number, so a later process that was given the same
            // number is not taken for this one.
            m_orphans.append({pid, entry->started});
        }
    }
    return cut;
}

// Waits first for the processes under the server, then for those cut loose from it, within one
// limit: if the first part takes 3000 of 10000 ms, 7000 are left for the second.
bool SshSite::waitUntilIdle(int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!connectionProcesses().isEmpty()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(kPollMs);
    }
    return waitForOrphans(int(deadline.remainingTime()));
}

// Empty when the site came to rest in the default time, otherwise a message for a failing check.
QString SshSite::stillRunning() const
{
    if (waitUntilIdle())
        return {};
    return QStringLiteral("a relay still runs at the site after its panel ended; the site's log:\n") + log();
}

// Looks before it checks the time, so even a limit of 0 gets one true answer. The list is left as
// it is; stopServer() empties it.
bool SshSite::waitForOrphans(int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        bool alive = false;
        for (const Orphan &orphan : m_orphans)
            alive = alive || isAlive(orphan.pid, orphan.started);
        if (!alive)
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(kPollMs);
    }
}

// Ends the connections, then the server, then whatever the connections left behind. Without a
// server it returns at once, so start() and the destructor may both call it.
void SshSite::stopServer()
{
    if (m_server < 0)
        return;
    // Must come while the server lives: the walk starts from it, and its children would get
    // another parent once it is gone.
    cutConnections();
    ::kill(m_server, SIGTERM);
    const QDeadlineTimer deadline(10000);
    int status = 0;
    while (::waitpid(m_server, &status, WNOHANG) == 0 && !deadline.hasExpired())
        QThread::msleep(kPollMs);
    // waitpid gives 0 only while the server still runs. If the loop above has already reaped it,
    // this call gives -1 and the kill is skipped.
    if (::waitpid(m_server, &status, WNOHANG) == 0) {
        ::kill(m_server, SIGKILL);
        ::waitpid(m_server, &status, 0);
    }
    m_server = -1;
    // What ran under a connection has had its input closed; one that does not end by itself in
    // good time is ended, gently first so it takes its lock files along.
    for (const int signal : {0, SIGTERM, SIGKILL}) {
        // The first round sends nothing and just waits; the second asks, the third forces. Each
        // waits up to 10 seconds, so this takes at most about 30.
        if (signal != 0)
            for (const Orphan &orphan : std::as_const(m_orphans))
                if (isAlive(orphan.pid, orphan.started))
                    ::kill(orphan.pid, signal);
        if (waitForOrphans(10000))
            break;
    }
    m_orphans.clear();
}
