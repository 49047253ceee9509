// SPDX-License-Identifier: GPL-3.0-or-later
#include "PrivateNetwork.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// What the holder's child tells through its pipe when it could not make the namespace.
struct Refusal
{
    // Also the index into the constructor's list of messages, where 0 means no refusal came.
    int step; // 1 namespace, 2 identity map, 3 loopback up
    int error;
};

// Runs in the forked child too, so it keeps to plain system calls. The file must exist already,
// since nothing here creates it.
bool writeFile(const char *path, const char *text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const auto length = ::strlen(text);
    // One write for the whole text: the kernel takes an identity map in a single write and refuses
    // a second.
    const bool whole = ::write(fd, text, length) == ssize_t(length);
    ::close(fd);
    return whole;
}
} // namespace

// Forks a holder that makes the namespace and then waits, learns through a pipe whether that
// worked, and opens the namespace's files for entering(). Each failure ends in m_problem, which
// makes isValid() false.
PrivateNetwork::PrivateNetwork()
{
    int told[2];
    if (::pipe2(told, O_CLOEXEC) != 0) {
        m_problem = QStringLiteral("no pipe for the network namespace's holder");
        return;
    }
    // Read before the fork: inside a new user namespace without a map, getuid() no longer gives
    // the user's real number.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    char uidMap[64];
    char gidMap[64];
    // Inside number, outside number, count: for user 1000 the text is "0 1000 1", so root inside
    // is user 1000 outside.
    std::snprintf(uidMap, sizeof uidMap, "0 %u 1\n", unsigned(uid));
    std::snprintf(gidMap, sizeof gidMap, "0 %u 1\n", unsigned(gid));
    const int report = told[1];
    m_holder = std::make_unique<QProcess>();
    // Its input is the test's: it ends when the test closes it, or dies.
    m_holder->setChildProcessModifier([=] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // errno is saved before another call can change it. _exit leaves without running the exit
        // handlers the child inherited from the test.
        const auto refuse = [report](int step) {
            const Refusal refusal{step, errno};
            [[maybe_unused]] auto said = ::write(report, &refusal, sizeof refusal);
            ::_exit(126);
        };
        // Root may make a network namespace alone; anyone else makes a user namespace for it.
        if (uid == 0) {
            if (::unshare(CLONE_NEWNET) != 0)
                refuse(1);
        } else {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
                refuse(1);
            // The order matters: without privileges the kernel refuses a gid_map until setgroups
            // is denied.
            if (!writeFile("/proc/self/setgroups", "deny") || !writeFile("/proc/self/uid_map", uidMap)
                || !writeFile("/proc/self/gid_map", gidMap))
                refuse(2);
        }
        // A fresh namespace's loopback is down.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        // One byte less than the field, so the zeroed structure keeps its terminator.
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &request) != 0)
            refuse(3);
        // The flags were read first, so bringing the interface up keeps those already set.
        request.ifr_flags = short(request.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0)
            refuse(3);
        // The C library's lookups with AI_ADDRCONFIG (ser2net's) find no IPv4 at all where
        // 127.0.0.1 is the only address: a second one on the loopback counts.
        ifreq alias{};
        std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
        auto *address = reinterpret_cast<sockaddr_in *>(&alias.ifr_addr);
        address->sin_family = AF_INET;
        // Added in host order, then converted: 127.0.0.2.
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
        if (::ioctl(fd, SIOCSIFADDR, &alias) != 0)
            refuse(3);
        ::close(fd);
    });
    // With nothing written to it, cat just waits on its input, and so keeps the namespace alive.
    m_holder->start(QStringLiteral("/bin/cat"), {});
    // Once this returns, the child has passed its modifier or left in it, so a refusal is already
    // in the pipe and the read below need not wait.
    const bool started = m_holder->waitForStarted();
    ::close(told[1]);
    Refusal refusal{0, 0};
    ::fcntl(told[0], F_SETFL, O_NONBLOCK);
    // So small a write to a pipe arrives whole or not at all; an empty pipe gives another result
    // and counts as no refusal.
    const bool refused = ::read(told[0], &refusal, sizeof refusal) == ssize_t(sizeof refusal);
    ::close(told[0]);
    if (!started || refused || m_holder->state() != QProcess::Running) {
        const char *steps[] = {"it did not start", "no namespace could be made", "the user namespace took no identity",
                               "its loopback did not come up"};
        // A failed map write, for example, sends step 2 and its errno, which picks "the user
        // namespace took no identity".
        m_problem = QStringLiteral("no network namespace of the test's own (%1: %2); this machine refuses them")
                        .arg(QLatin1String(steps[refused ? refusal.step : 0]),
                             QString::fromLocal8Bit(std::strerror(refused ? refusal.error : ENOEXEC)));
        return;
    }
    const QByteArray folder = "/proc/" + QByteArray::number(m_holder->processId()) + "/ns/";
    // Root stayed in its own user namespace, so the descriptor stays -1 and entering() skips that
    // join.
    if (uid != 0)
        m_userNamespace = ::open(folder + "user", O_RDONLY | O_CLOEXEC);
    m_netNamespace = ::open(folder + "net", O_RDONLY | O_CLOEXEC);
    if (m_netNamespace < 0 || (uid != 0 && m_userNamespace < 0))
        m_problem = QStringLiteral("the network namespace cannot be joined: ") + QString::fromLocal8Bit(std::strerror(errno));
}

PrivateNetwork::~PrivateNetwork()
{
    // An open descriptor holds its namespace too, so ending the holder alone would not release it.
    for (const int fd : {m_userNamespace, m_netNamespace}) {
        if (fd >= 0)
            ::close(fd);
    }
    if (m_holder && m_holder->state() != QProcess::NotRunning) {
        // End of input lets cat finish by itself; the kill is for a holder still there after five
        // seconds.
        m_holder->closeWriteChannel();
        if (!m_holder->waitForFinished(5000)) {
            m_holder->kill();
            m_holder->waitForFinished(5000);
        }
    }
}

std::function<void()> PrivateNetwork::entering() const
{
    // The descriptors are captured as numbers, so they work only until the destructor closes them;
    // their close-on-exec flag acts after this has run. The user namespace comes first, because
    // joining it gives the rights needed to join the network one. With no network descriptor (-1)
    // setns fails and the child ends.
    return [user = m_userNamespace, net = m_netNamespace] {
        if ((user >= 0 && ::setns(user, CLONE_NEWUSER) != 0) || ::setns(net, CLONE_NEWNET) != 0)
            ::_exit(126);
    };
}

QString PrivateNetwork::filterProgram()
{
    // The fixed places come first, as a normal user's PATH may leave out the sbin folders. Empty
    // when nft is nowhere.
    for (const QString &path : {QStringLiteral("/usr/sbin/nft"), QStringLiteral("/sbin/nft")}) {
        if (QFileInfo(path).isExecutable())
            return path;
    }
    return QStandardPaths::findExecutable(QStringLiteral("nft"));
}

// Feeds the rules to nft inside the namespace and waits for its end. Empty means success, so every
// failure must return some text.
QString PrivateNetwork::runFilter(const QString &rules) const
{
    if (!isValid())
        return m_problem;
    const QString program = filterProgram();
    if (program.isEmpty())
        return QStringLiteral("nft is not installed (scripts/install-deps.sh --test installs nftables)");
    QProcess filter;
    // Merged, so the message below carries what nft wrote on either channel.
    filter.setProcessChannelMode(QProcess::MergedChannels);
    const std::function<void()> enter = entering();
    filter.setChildProcessModifier([enter] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        enter();
    });
    filter.start(program, {QStringLiteral("-f"), QStringLiteral("-")});
    if (!filter.waitForStarted())
        return QStringLiteral("nft did not start: ") + filter.errorString();
    filter.write(rules.toUtf8());
    // nft reads its rules from standard input up to the end, so it would wait on without this.
    filter.closeWriteChannel();
    if (!filter.waitForFinished(60000)) {
        filter.kill();
        filter.waitForFinished(5000);
        return QStringLiteral("nft did not end");
    }
    if (filter.exitStatus() != QProcess::NormalExit || filter.exitCode() != 0)
        return QStringLiteral("nft refused (exit %1): %2")
            .arg(filter.exitCode())
            .arg(QString::fromLocal8Bit(filter.readAll()).trimmed());
    return {};
}

QString PrivateNetwork::dropTo(int port) const
{
    // For port 4000 the rule reads "tcp dport 4000 drop". Adding a table or chain that exists is
    // no error, so a second call for another port just adds its rule.
    return runFilter(QStringLiteral("add table inet kavel\n"
                                    "add chain inet kavel in { type filter hook input priority 0; }\n"
                                    "add rule inet kavel in tcp dport %1 drop\n")
                         .arg(port));
}
