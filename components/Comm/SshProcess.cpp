// SPDX-License-Identifier: GPL-3.0-or-later
#include "SshProcess.h"

#include "Report.h"

#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {
// A relay that got its end of input writes out what it has, paced; then it ends, and ssh with it.
constexpr std::chrono::seconds kEndGrace{5};
// What is left of the group after a TERM has this long before it is killed.
constexpr std::chrono::seconds kTermGrace{1};
// ssh says little in batch mode; a process that floods its standard error is not kept in full.
constexpr qsizetype kSaidLines = 32;
constexpr qsizetype kLineLength = 1024;

// Whether a process of the group still runs: its zombies, whose end is done, do not count.
bool hasLiveMember(pid_t group)
{
    if (::kill(-group, 0) != 0)
        return false;
    DIR *processes = ::opendir("/proc");
    if (!processes)
        return true;
    bool live = false;
    while (const dirent *entry = ::readdir(processes)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(QLatin1StringView(entry->d_name)));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state parent group ...": the name may hold anything, its last ')' ends it.
        const QByteArray line = stat.read(512);
        const qsizetype nameEnd = line.lastIndexOf(')');
        if (nameEnd < 0)
            continue;
        const QList<QByteArray> fields = line.mid(nameEnd + 2).split(' ');
        if (fields.size() < 3 || fields[2].toLongLong() != group)
            continue;
        if (fields[0] != "Z" && fields[0] != "X") {
            live = true;
            break;
        }
    }
    ::closedir(processes);
    return live;
}

// Descriptors 0 to 2 of the child are dup2 targets, and a descriptor already at its target
// would keep its close-on-exec flag: ours stay above them.
int aboveStandard(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

bool makePipe(int ends[2])
{
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    ends[0] = aboveStandard(ends[0]);
    ends[1] = aboveStandard(ends[1]);
    return ends[0] >= 0 && ends[1] >= 0;
}

void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void setNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}
} // namespace

SshProcess::SshProcess(QObject *parent)
    : QObject(parent)
    , m_endTimer(new QTimer(this))
{
    m_endTimer->setSingleShot(true);
    connect(m_endTimer, &QTimer::timeout, this, &SshProcess::endStep);
}

SshProcess::~SshProcess()
{
    end();
}

bool SshProcess::start(const QStringList &argv, QString *error)
{
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    int errorPipe[2] = {-1, -1};
    const auto fail = [&](int code) {
        for (int *fd : {&input[0], &input[1], &output[0], &output[1], &errorPipe[0], &errorPipe[1]})
            closeFd(*fd);
        *error = Report::systemError(code);
        return false;
    };
    if (!makePipe(input) || !makePipe(output) || !makePipe(errorPipe))
        return fail(errno);

    std::vector<QByteArray> words;
    for (const QString &word : argv)
        words.push_back(QFile::encodeName(word));
    std::vector<char *> pointers;
    for (QByteArray &word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errorPipe[1], STDERR_FILENO);
    // Nothing else of ours reaches ssh: a descriptor it kept would outlive us in it, and the
    // end of its input must come when we close our end of the pipe, not when it does too.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    // A program that ignores SIGPIPE (as the panel does) would hand that on; ssh gets the
    // defaults and no blocked signals.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, pointers.front(), &actions, &attributes, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        return fail(spawned);
    m_pid = pid;
    // Through the system call: the C library's header of this is not fit for C++ in every release.
    m_pidFd = int(::syscall(SYS_pidfd_open, pid, 0));
    closeFd(input[0]);
    closeFd(output[1]);
    closeFd(errorPipe[1]);
    m_input = input[1];
    m_output = output[0];
    m_error = errorPipe[0];
    // A stalled connection must not stall the window at a write, nor the reader at a read.
    setNonBlocking(m_input);
    setNonBlocking(m_output);
    setNonBlocking(m_error);

    m_errorNotifier = new QSocketNotifier(m_error, QSocketNotifier::Read, this);
    connect(m_errorNotifier, &QSocketNotifier::activated, this, &SshProcess::readError);
    if (m_pidFd >= 0) {
        m_endNotifier = new QSocketNotifier(m_pidFd, QSocketNotifier::Read, this);
        connect(m_endNotifier, &QSocketNotifier::activated, this, [this] {
            if (reap())
                emit finished();
        });
    }
    return true;
}

void SshProcess::readError()
{
    if (m_error < 0)
        return;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(m_error, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0 || errno != EAGAIN) {
                // Its end: what is left without a line end is a line all the same.
                if (!m_partial.isEmpty())
                    takeLine(std::exchange(m_partial, {}));
                delete m_errorNotifier;
                m_errorNotifier = nullptr;
                closeFd(m_error);
            }
            return;
        }
        m_partial.append(buffer, got);
        qsizetype newline;
        while ((newline = m_partial.indexOf('\n')) >= 0) {
            takeLine(m_partial.first(newline));
            m_partial.remove(0, newline + 1);
        }
        if (m_partial.size() > kLineLength)
            takeLine(std::exchange(m_partial, {}));
    }
}

void SshProcess::takeLine(const QByteArray &line)
{
    QByteArray kept = line.left(kLineLength);
    while (kept.endsWith('\r'))
        kept.chop(1);
    m_said.append(QString::fromUtf8(kept));
    if (m_said.size() > kSaidLines)
        m_said.removeFirst();
    emit saidLine(kept);
}

bool SshProcess::reap()
{
    if (m_pid <= 0)
        return false;
    if (m_exitCode >= 0)
        return true;
    int status = 0;
    pid_t done;
    do
        done = ::waitpid(m_pid, &status, WNOHANG);
    while (done < 0 && errno == EINTR);
    if (done == 0)
        return false;
    if (done == m_pid)
        m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    else
        m_exitCode = 255; // somebody else reaped it: ended, how is not known
    // Whatever it said before it ended is read to the end before anyone asks why.
    readError();
    delete m_endNotifier;
    m_endNotifier = nullptr;
    closeFd(m_pidFd);
    m_endTimer->stop();
    return true;
}

bool SshProcess::waitFor(const std::function<bool()> &ready, std::chrono::steady_clock::time_point deadline,
                         int interruptDescriptor)
{
    using namespace std::chrono;
    while (!ready()) {
        if (reap())
            return ready();
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd watched[3] = {{m_error, POLLIN, 0}, {m_pidFd, POLLIN, 0}, {interruptDescriptor, POLLIN, 0}};
        // Without a process descriptor the end shows as the end of its standard error, or not
        // at all: a short poll then looks again.
        const int timeout = m_pidFd >= 0 ? int(left.count()) : int(std::min<qint64>(left.count(), 100));
        const int polled = ::poll(watched, 3, timeout);
        if (polled < 0 && errno != EINTR)
            return false;
        if (watched[0].revents != 0)
            readError();
        if (watched[2].revents != 0)
            return ready();
    }
    return true;
}

void SshProcess::closeInput()
{
    closeFd(m_input);
}

void SshProcess::signalGroup(int signal) const
{
    // Only while the leader is not reaped is the group surely still ours.
    if (m_pid > 0 && m_exitCode < 0)
        ::kill(-m_pid, signal);
}

void SshProcess::end()
{
    closeInput();
    if (running())
        waitFor([] { return false; }, std::chrono::steady_clock::now() + kEndGrace);
    endNow();
}

void SshProcess::endNow()
{
    closeInput();
    if (running()) {
        const pid_t group = m_pid;
        const auto graceEnd = std::chrono::steady_clock::now() + kTermGrace;
        signalGroup(SIGTERM);
        waitFor([] { return false; }, graceEnd);
        if (running())
            killAndReap();
        endRestOfGroup(group, graceEnd);
    }
    closeDescriptors();
}

void SshProcess::endRestOfGroup(pid_t group, std::chrono::steady_clock::time_point graceEnd)
{
    // The leader may be a shell running the user's ssh command, and its ssh may still be on
    // its way out when the shell has gone: it gets the rest of the grace, then is killed, and
    // is waited for, so nothing of ours runs on once the line is given up. The group's number
    // stays ours while any member holds it; a member's zombie is its new parent's to reap.
    using namespace std::chrono;
    const auto limit = graceEnd + milliseconds(500);
    bool killed = false;
    while (hasLiveMember(group)) {
        const auto now = steady_clock::now();
        if (now >= limit)
            return;
        if (!killed && now >= graceEnd) {
            ::kill(-group, SIGKILL);
            killed = true;
        }
        const timespec pause{0, 5'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

void SshProcess::endSoon()
{
    closeInput();
    if (!running() || m_endTimer->isActive())
        return;
    m_endStage = 0;
    m_endTimer->start(kEndGrace);
}

void SshProcess::endStep()
{
    if (!running())
        return;
    if (m_endStage == 0) {
        m_endStage = 1;
        signalGroup(SIGTERM);
        m_endTimer->start(kTermGrace);
        return;
    }
    killAndReap();
    emit finished();
}

void SshProcess::killAndReap()
{
    // A group that outlived a TERM is made to end; the leader's end is then a moment away.
    signalGroup(SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_exitCode = 128 + SIGKILL;
    readError();
    delete m_endNotifier;
    m_endNotifier = nullptr;
    closeFd(m_pidFd);
}

void SshProcess::closeDescriptors()
{
    delete m_errorNotifier;
    m_errorNotifier = nullptr;
    delete m_endNotifier;
    m_endNotifier = nullptr;
    m_endTimer->stop();
    closeFd(m_input);
    closeFd(m_output);
    closeFd(m_error);
    closeFd(m_pidFd);
}
