// SPDX-License-Identifier: GPL-3.0-or-later
// kavel-sim: a stand-in for the KAVEL unit on a pseudo-terminal, for demos and tests where no
// unit is attached. It shows every byte the program sends, judges the pacing and answers a few
// queries with texts marked as its own.

#include "LineLog.h"
#include "PseudoTerminal.h"
#include "Replies.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = LineLog::Clock;
using namespace std::chrono_literals;

// Commands carry no terminator, and the program spaces the bytes of one command 10 ms apart;
// a quiet time well above that is where one command ends and the next begins.
constexpr std::chrono::milliseconds kDefaultQuietTime{30};

int g_stopPipe[2] = {-1, -1};
volatile std::sig_atomic_t g_stopSignal = 0;

void onStopSignal(int number)
{
    g_stopSignal = number;
    const char wake = 1;
    [[maybe_unused]] const auto written = ::write(g_stopPipe[1], &wake, 1);
}

bool installStopSignals()
{
    if (::pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action{};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(number, &action, nullptr);
    return true;
}

// End of input ends the stand-in at a terminal (Ctrl-D) or on a pipe (the other end closed);
// /dev/null and files do not, so it can run in the background.
bool stdinCanEnd()
{
    struct stat info{};
    if (::fstat(STDIN_FILENO, &info) != 0)
        return false;
    // A terminal counts only while we are in its foreground: reading it from the background
    // would stop us.
    if (::isatty(STDIN_FILENO))
        return ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
    return S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode);
}

int pollTimeout(std::optional<Clock::time_point> deadline, Clock::time_point now)
{
    if (!deadline)
        return -1;
    if (*deadline <= now)
        return 0;
    // Round up so the wake-up comes at or after the deadline, never just before it.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
    return int(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
}

bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += written;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kavel-sim"));
    QCoreApplication::setApplicationVersion(QStringLiteral("2.00"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral(
            "A stand-in for the KAVEL unit on a pseudo-terminal (9600 8N1, raw), for demos and tests.\n"
            "\n"
            "It prints the device to give the program, for example\n"
            "  KAVEL_COM2=/dev/pts/7 build/kavelwin\n"
            "then logs every byte it receives with its time, the gap to the byte before, its hex\n"
            "value and its text, and flags every gap under 10 ms as a pacing violation.\n"
            "\n"
            "Commands carry no terminator. A command is counted as a burst of bytes followed by\n"
            "a quiet time (--quiet-ms, default %1 ms, well above the 10 ms between the bytes of\n"
            "one command). Commands the program sends right after one another, and a whole\n"
            "script upload, therefore count as one burst.\n"
            "\n"
            "It answers these queries, a trailing CR allowed, with one short line starting with\n"
            "\"[sim]\" and ended by CR LF:  %2\n"
            "\n"
            "It ends on SIGINT (Ctrl-C) or SIGTERM, after --exit-after-idle seconds without a\n"
            "byte, or at the end of standard input when that is a terminal (Ctrl-D) or a pipe,\n"
            "and then prints a summary: bytes, commands, smallest gap, violations.\n"
            "Exit status 0; 3 with --strict when a pacing violation was seen.\n"
            "\n"
            "--log FILE writes one line per event for scripts, each flushed at once:\n"
            "  rx <t_ns> <gap_us or -> <hex>      a received byte (t_ns: CLOCK_MONOTONIC)\n"
            "  cmd <t_ns> <length> <hex bytes>    a command ended by the quiet time\n"
            "  tx <t_ns> <hex bytes>              a reply sent\n"
            "  summary bytes=N commands=N min_gap_us=N violations=N replies=N")
            .arg(kDefaultQuietTime.count())
            .arg(QString::fromLatin1(Replies::knownQueries())));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption linkOption(QStringLiteral("link"),
                                        QStringLiteral("Make PATH a symbolic link to the device (removed at exit)."),
                                        QStringLiteral("PATH"));
    const QCommandLineOption logOption(QStringLiteral("log"), QStringLiteral("Write machine-readable lines to FILE."),
                                       QStringLiteral("FILE"));
    const QCommandLineOption idleOption(QStringLiteral("exit-after-idle"),
                                        QStringLiteral("End after SECONDS without a received byte."),
                                        QStringLiteral("SECONDS"));
    const QCommandLineOption quietOption(QStringLiteral("quiet-ms"),
                                         QStringLiteral("Quiet time that ends a command (default %1).")
                                             .arg(kDefaultQuietTime.count()),
                                         QStringLiteral("MS"));
    const QCommandLineOption silentOption(QStringLiteral("silent"),
                                          QStringLiteral("Answer nothing; only log what arrives."));
    const QCommandLineOption strictOption(QStringLiteral("strict"),
                                          QStringLiteral("Exit with status 3 if a pacing violation was seen."));
    parser.addOptions({linkOption, logOption, idleOption, quietOption, silentOption, strictOption});
    parser.process(application);

    auto fail = [](const QString &text) {
        std::fprintf(stderr, "kavel-sim: %s\n", qPrintable(text));
        return 2;
    };

    std::optional<std::chrono::nanoseconds> idleLimit;
    if (parser.isSet(idleOption)) {
        bool ok = false;
        const double seconds = parser.value(idleOption).toDouble(&ok);
        if (!ok || seconds <= 0)
            return fail(QStringLiteral("--exit-after-idle needs a number of seconds above 0"));
        idleLimit = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    }
    std::chrono::nanoseconds quietTime = kDefaultQuietTime;
    if (parser.isSet(quietOption)) {
        bool ok = false;
        const int milliseconds = parser.value(quietOption).toInt(&ok);
        if (!ok || milliseconds <= 10)
            return fail(QStringLiteral("--quiet-ms needs a whole number of milliseconds above 10"));
        quietTime = std::chrono::milliseconds(milliseconds);
    }

    std::FILE *machine = nullptr;
    if (parser.isSet(logOption)) {
        machine = std::fopen(qPrintable(parser.value(logOption)), "we");
        if (!machine)
            return fail(QStringLiteral("cannot write %1: %2")
                            .arg(parser.value(logOption), QString::fromLocal8Bit(std::strerror(errno))));
    }
    // Someone may read us through a pipe while we run: every line should reach them at once.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    if (!installStopSignals())
        return fail(QStringLiteral("cannot set up signal handling"));
    // A reply to a program that has gone away must not kill the stand-in.
    std::signal(SIGPIPE, SIG_IGN);

    PseudoTerminal line;
    if (const QString error = line.open(); !error.isEmpty())
        return fail(error);
    if (parser.isSet(linkOption))
        if (const QString error = line.link(parser.value(linkOption)); !error.isEmpty())
            return fail(QStringLiteral("%1 (%2)").arg(error, parser.value(linkOption)));

    LineLog log(stdout, machine, quietTime);
    std::printf("kavel-sim: stand-in unit on %s (9600 8N1, raw)\n", line.devicePath().constData());
    if (parser.isSet(linkOption))
        std::printf("kavel-sim: linked as %s\n", qPrintable(parser.value(linkOption)));
    std::printf("kavel-sim: start the program with  KAVEL_COM2=%s build/kavelwin\n", line.devicePath().constData());
    const Clock::time_point start = Clock::now();
    log.started(line.devicePath(), start);

    const bool watchStdin = stdinCanEnd();
    const bool answer = !parser.isSet(silentOption);
    Clock::time_point lastActivity = start;
    for (;;) {
        const Clock::time_point now = Clock::now();
        std::optional<Clock::time_point> deadline = log.commandDeadline();
        if (idleLimit) {
            const Clock::time_point idleEnd = lastActivity + *idleLimit;
            if (!deadline || idleEnd < *deadline)
                deadline = idleEnd;
        }
        pollfd fds[3] = {{line.masterFd(), POLLIN, 0}, {g_stopPipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int ready = ::poll(fds, watchStdin ? 3 : 2, pollTimeout(deadline, now));
        if (ready < 0 && errno != EINTR)
            return fail(QStringLiteral("poll: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        if (g_stopSignal || (ready > 0 && fds[1].revents))
            break;
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            unsigned char buffer[4096];
            const ssize_t got = ::read(line.masterFd(), buffer, sizeof buffer);
            const Clock::time_point at = Clock::now();
            for (ssize_t i = 0; i < got; ++i)
                log.received(buffer[i], at);
            if (got > 0)
                lastActivity = at;
        }
        if (watchStdin && ready > 0 && fds[2].revents) {
            char discard[256];
            if (::read(STDIN_FILENO, discard, sizeof discard) <= 0)
                break;
        }
        const Clock::time_point after = Clock::now();
        if (const auto end = log.commandDeadline(); end && *end <= after) {
            const QByteArray command = log.endCommand();
            if (answer)
                if (const auto reply = Replies::answerTo(command)) {
                    writeAll(line.masterFd(), *reply);
                    log.replied(*reply, Clock::now());
                }
        }
        if (idleLimit && !log.commandDeadline() && after - lastActivity >= *idleLimit) {
            std::printf("kavel-sim: nothing received for %s s, ending\n", qPrintable(parser.value(idleOption)));
            break;
        }
    }
    log.endCommand();
    log.summary(Clock::now());
    if (machine)
        std::fclose(machine);
    return parser.isSet(strictOption) && log.violations() > 0 ? 3 : 0;
}
