// SPDX-License-Identifier: GPL-3.0-or-later
// kavel-sim: a stand-in for the KAVEL unit on a pseudo-terminal, for demos and tests where no
// unit is attached. It shows every byte the program sends and when it arrived, judges the
// program's pacing where the program's own write stamps are given, and answers a few queries
// with texts marked as its own.

#include "LineLog.h"
#include "PseudoTerminal.h"
#include "Replies.h"
#include "SenderWrites.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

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

// A signal sets the flag and puts a byte in the pipe. The byte stays readable, so a signal that
// lands just before poll() still wakes it, which the flag alone could not do.
int g_stopPipe[2] = {-1, -1};
volatile std::sig_atomic_t g_stopSignal = 0;

void onStopSignal(int number)
{
    // A signal handler may do very little: storing a sig_atomic_t and calling write() are both
    // allowed here, while printing or touching Qt objects is not.
    g_stopSignal = number;
    const char wake = 1;
    [[maybe_unused]] const auto written = ::write(g_stopPipe[1], &wake, 1);
}

bool installStopSignals()
{
    // The pipe has to exist before the handlers that write to it. It is non-blocking so that a
    // full pipe makes the handler's write fail instead of hang; the bytes already in it are enough
    // to wake the loop.
    if (::pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action{};
    // The flags stay zero, so without SA_RESTART an interrupted call returns EINTR; the main loop
    // and writeAll both allow for that.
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
    // poll() reports a file or /dev/null as ready, and reading at its end gives 0, which the main
    // loop takes as the end of input. Watching them would end the run almost at once.
    return S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode);
}

// Gives poll() its timeout in milliseconds: -1 waits without limit when there is no deadline, and
// 0 returns at once when the deadline has passed.
int pollTimeout(std::optional<Clock::time_point> deadline, Clock::time_point now)
{
    if (!deadline)
        return -1;
    if (*deadline <= now)
        return 0;
    // Round up so the wake-up comes at or after the deadline, never just before it.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
    // With 29.2 ms left this gives 30. Longer waits are cut to a minute, which keeps the value
    // within an int; the loop then finds nothing due and works out the rest anew.
    return int(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
}

// write() may accept only part of the bytes, so this goes on from where it stopped and repeats a
// call that a signal interrupted. Any other error, or a write of nothing, gives false; an empty
// array gives true without a call.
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

// Makes a word fit to paste into a shell. Words of harmless characters stay as they are; others go
// into single quotes, where a quote has to be closed, escaped and reopened: it's becomes
// 'it'\''s'. An empty word becomes '' so that it still counts as an argument.
QString shellQuoted(const QString &word)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./:=@%+,-]+$"));
    if (plain.match(word).hasMatch())
        return word;
    return u'\'' + QString(word).replace(QStringLiteral("'"), QStringLiteral("'\\''")) + u'\'';
}

// How to start the program that came with this stand-in: by its name where that finds this
// very program (an install on the PATH), else by its path, relative when below the current
// folder ("build/kavelwin" in a source tree).
QString programCommand()
{
    const QFileInfo beside(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kavelwin")));
    if (!beside.isExecutable())
        return QStringLiteral("kavelwin");
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("kavelwin"));
    // Canonical paths are compared, so a symbolic link on the PATH that leads to the program
    // beside us counts as the same one. A different program of that name does not, and then the
    // path is printed.
    if (!onPath.isEmpty() && QFileInfo(onPath).canonicalFilePath() == beside.canonicalFilePath())
        return QStringLiteral("kavelwin");
    const QString relative = QDir::current().relativeFilePath(beside.absoluteFilePath());
    if (relative.startsWith(QStringLiteral("..")))
        return shellQuoted(beside.absoluteFilePath());
    // A shell looks a name without a slash up on the PATH, so inside the build folder the result
    // must be "./kavelwin"; from the folder above, "build/kavelwin" already has its slash.
    return shellQuoted(relative.contains(u'/') ? relative : QStringLiteral("./") + relative);
}

} // namespace

// Checks the options, sets up the line, then runs a single-threaded loop around poll() until a
// signal, the end of input or the idle limit breaks it. Failures in setup or in poll() give status
// 2. Leaving by return matters: it runs the destructor of the pseudo-terminal, which takes the
// link away.
int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kavel-sim"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KAVEL_VERSION));

    QCommandLineParser parser;
    // The two placeholders are filled from the constant and the reply table that the code itself
    // uses, so the help follows a change in either. The order of the arg() calls matters, as each
    // fills the lowest number left.
    parser.setApplicationDescription(
        QStringLiteral(
            "A stand-in for the KAVEL unit on a pseudo-terminal (9600 8N1, raw), for demos and tests.\n"
            "\n"
            "It prints how to start the program on it, for example\n"
            "  KAVEL_COM2=/tmp/COM2 kavelwin\n"
            "after --link /tmp/COM2, then logs every byte it receives with its time, the gap to\n"
            "the byte before, its hex value and its text.\n"
            "\n"
            "Those are the times the bytes reached this end of the pseudo-terminal, which the\n"
            "kernel hands over late and in bunches, never before they were written. So they do\n"
            "not show the program's pacing, and the stand-in never calls them a fault: it marks\n"
            "gaps under 10 ms as delivered, and its summary tells the smallest gap and how far\n"
            "any byte came ahead of 10 ms a byte. The pacing is judged at the program's own\n"
            "writes: --write-stamps FILE reads them from the log that the write-stamping\n"
            "library keeps inside the program (its KAVEL_STAMP_LOG), and judges each write with\n"
            "no tolerance: one byte, at least 10 ms after the write before.\n"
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
            "and then prints a summary. Exit status 0; 3 with --strict when the program's\n"
            "writes broke the pacing or did not carry exactly the bytes that arrived.\n"
            "\n"
            "--log FILE writes one line per event for scripts, each flushed at once:\n"
            "  rx <t_ns> <gap_us or -> <hex>        a received byte (t_ns: CLOCK_MONOTONIC)\n"
            "  cmd <t_ns> <length> <hex bytes>      a command ended by the quiet time\n"
            "  tx <t_ns> <hex bytes>                a reply sent\n"
            "  wr <t_ns> <count> <gap_us or -> ok|fault   a write of the program (--write-stamps)\n"
            "  summary bytes=N commands=N replies=N min_gap_us=N short_gaps=N lead_us=N\n"
            "          writes=N write_bytes=N min_write_gap_us=N write_faults=N\n"
            "          (- for what was not seen)")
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
    const QCommandLineOption stampsOption(
        QStringLiteral("write-stamps"),
        QStringLiteral("Judge the program's pacing by its own writes, read from the stamp log FILE."),
        QStringLiteral("FILE"));
    const QCommandLineOption strictOption(
        QStringLiteral("strict"),
        QStringLiteral("Exit with status 3 if the program's writes broke the pacing (needs --write-stamps)."));
    parser.addOptions({linkOption, logOption, idleOption, quietOption, silentOption, stampsOption, strictOption});
    // process() ends the program itself for --help, --version and unknown options, so nothing that
    // needs undoing may be set up before it.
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
        // Fractions are allowed: 0.5 becomes 500,000,000 ns.
        idleLimit = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    }
    std::chrono::nanoseconds quietTime = kDefaultQuietTime;
    if (parser.isSet(quietOption)) {
        bool ok = false;
        const int milliseconds = parser.value(quietOption).toInt(&ok);
        // The bytes of one command come 10 ms apart, so a quiet time of 10 or less could cut a
        // command in pieces. 10 is refused, 11 is accepted.
        if (!ok || milliseconds <= 10)
            return fail(QStringLiteral("--quiet-ms needs a whole number of milliseconds above 10"));
        quietTime = std::chrono::milliseconds(milliseconds);
    }

    if (parser.isSet(strictOption) && !parser.isSet(stampsOption))
        return fail(QStringLiteral("--strict judges the program's writes, and sees them only with --write-stamps"));
    // Declared ahead of the log, which keeps a pointer to it; locals are destroyed in reverse
    // order, so the object outlives its user.
    std::optional<SenderWrites> writes;
    if (parser.isSet(stampsOption))
        writes.emplace(parser.value(stampsOption));

    std::FILE *machine = nullptr;
    if (parser.isSet(logOption)) {
        // "w" empties a log from an earlier run, and the "e" of glibc closes the file on exec.
        machine = std::fopen(qPrintable(parser.value(logOption)), "we");
        if (!machine)
            return fail(QStringLiteral("cannot write %1: %2")
                            .arg(parser.value(logOption), QString::fromLocal8Bit(std::strerror(errno))));
    }
    // Someone may read us through a pipe while we run: every line should reach them at once.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // Done before the link is made: a signal during the rest of the setup is remembered, the loop
    // ends on its first turn, and the link is removed on the way out.
    if (!installStopSignals())
        return fail(QStringLiteral("cannot set up signal handling"));
    // A reply to a program that has gone away must not kill the stand-in.
    std::signal(SIGPIPE, SIG_IGN);

    PseudoTerminal line;
    // Must come before link(), which points the link at the device path found here.
    if (const QString error = line.open(); !error.isEmpty())
        return fail(error);
    if (parser.isSet(linkOption))
        if (const QString error = line.link(parser.value(linkOption)); !error.isEmpty())
            return fail(QStringLiteral("%1 (%2)").arg(error, parser.value(linkOption)));

    LineLog log(stdout, machine, quietTime, writes ? &*writes : nullptr);
    std::printf("kavel-sim: stand-in unit on %s (9600 8N1, raw)\n", line.devicePath().constData());
    QString port = QString::fromLocal8Bit(line.devicePath());
    if (parser.isSet(linkOption)) {
        // Made absolute so that the printed start command also works from another folder. This
        // does not resolve the link, so the user sees the name they chose.
        port = QFileInfo(parser.value(linkOption)).absoluteFilePath();
        std::printf("kavel-sim: linked as %s\n", qPrintable(port));
    }
    // The name the kernel gave may belong to another mount of /dev/pts than the one we see.
    if (struct stat device{}; ::stat(line.devicePath().constData(), &device) != 0)
        std::printf("kavel-sim: %s does not open here (%s), so the program cannot reach the stand-in\n",
                    qPrintable(port), std::strerror(errno));
    else
        std::printf("kavel-sim: start the program with  KAVEL_COM2=%s %s\n", qPrintable(shellQuoted(port)),
                    qPrintable(programCommand()));
    if (writes)
        std::printf("kavel-sim: judging the program's pacing by its writes, stamped in %s\n",
                    qPrintable(writes->logPath()));
    const Clock::time_point start = Clock::now();
    log.started(line.devicePath(), start);

    const bool watchStdin = stdinCanEnd();
    const bool answer = !parser.isSet(silentOption);
    // Starts at the program's start rather than empty, so the idle limit also ends a run in which
    // no byte ever arrives.
    Clock::time_point lastActivity = start;
    for (;;) {
        const Clock::time_point now = Clock::now();
        // The wait ends at the earlier of two moments. With a 30 ms quiet time and a 2 s idle
        // limit, the loop wakes about 30 ms after the last byte to close the command, and again at
        // 2 s to end.
        std::optional<Clock::time_point> deadline = log.commandDeadline();
        if (idleLimit) {
            const Clock::time_point idleEnd = lastActivity + *idleLimit;
            if (!deadline || idleEnd < *deadline)
                deadline = idleEnd;
        }
        // Standard input stands last so that passing a count of 2 leaves it out while the other
        // indexes stay the same.
        pollfd fds[3] = {{line.masterFd(), POLLIN, 0}, {g_stopPipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int ready = ::poll(fds, watchStdin ? 3 : 2, pollTimeout(deadline, now));
        // EINTR is no failure: the loop goes on, and the checks for ready > 0 keep it from using
        // revents that this poll() did not fill.
        if (ready < 0 && errno != EINTR)
            return fail(QStringLiteral("poll: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        if (g_stopSignal || (ready > 0 && fds[1].revents))
            break;
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            unsigned char buffer[4096];
            const ssize_t got = ::read(line.masterFd(), buffer, sizeof buffer);
            // One time is taken per read, straight after it. Bytes handed over in one bunch, say
            // three at once, therefore carry the same arrival time.
            const Clock::time_point at = Clock::now();
            // A failed read gives -1, so the loop body does not run and the idle clock is not
            // reset.
            for (ssize_t i = 0; i < got; ++i)
                log.received(buffer[i], at);
            if (got > 0)
                lastActivity = at;
        }
        if (watchStdin && ready > 0 && fds[2].revents) {
            char discard[256];
            // What is typed has no meaning and is thrown away; only the end of input, or a read
            // error, stops the run.
            if (::read(STDIN_FILENO, discard, sizeof discard) <= 0)
                break;
        }
        const Clock::time_point after = Clock::now();
        // Time and deadline are both asked for again, because waiting took time and the bytes just
        // read may belong to the running command and put its end off.
        if (const auto end = log.commandDeadline(); end && *end <= after) {
            // The command is closed in silent mode too, since that is what ends it in the log;
            // only the reply is left out.
            const QByteArray command = log.endCommand();
            if (answer)
                if (const auto reply = Replies::answerTo(command)) {
                    writeAll(line.masterFd(), *reply);
                    log.replied(*reply, Clock::now());
                }
        }
        // A command still open holds the exit back. With an idle limit of 0.02 s and a quiet time
        // of 30 ms, the command is first closed and answered, and only then does the run end.
        if (idleLimit && !log.commandDeadline() && after - lastActivity >= *idleLimit) {
            std::printf("kavel-sim: nothing received for %s s, ending\n", qPrintable(parser.value(idleOption)));
            break;
        }
    }
    // A signal or the end of input can break the loop in the middle of a command; closing it here
    // brings its bytes into the account before the summary. It gets no reply.
    log.endCommand();
    log.summary(Clock::now());
    // Closed only after the summary, because the log holds this same FILE pointer and does not get
    // it back as null.
    if (machine)
        std::fclose(machine);
    // Status 3 needs both the option and a fault; without --strict, a broken pacing still gives 0.
    return parser.isSet(strictOption) && log.senderFaulted() ? 3 : 0;
}
