// SPDX-License-Identifier: GPL-3.0-or-later
// A 1000-byte upload by the real program's --send-file on each kind of line, measured from
// outside, quiet and with a spinning process on every core:
//
//   bench_deviceserver [RUNS] [LINE ...]      RUNS: uploads of each line and load (default 3)
//                                             LINE: local, rfc2217, tcp, relay (default all)
//
// local: COM2 a pseudo-terminal. rfc2217 and tcp: Debian's ser2net on 127.0.0.1, its serial
// side a pseudo-terminal, with the telnet port control and raw. relay: OpenSSH to a site of
// the bench's own on 127.0.0.1, whose relay holds the pseudo-terminal. Each upload is stamped
// at the writes that pace it (the program's write() to the device or send() to the server,
// the relay's write() at the site) and at the unit's pseudo-terminal as each byte arrives. The
// gaps are given as ratios to the 10 ms floor, min / median / max over all runs of a row.

#include "BenchRow.h"
#include "PacedSenders.h"

#include "DeviceServer.h"
#include "ProgramRuns.h"
#include "PtyPair.h"
#include "SshSite.h"
#include "WriteStamps.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

using bench::format;
using bench::row;

namespace {

constexpr int kBytes = 1000;
constexpr double kPauseMs = 10.0;
constexpr int kShellEndMs = 120000;

enum class Line { Local, PortControl, Raw, Relay };
enum class Load { Quiet, Busy };

struct LineKind
{
    Line line;
    const char *name;
    const char *title;
};

constexpr LineKind kLines[] = {
    {Line::Local, "local", "a local device (pty)"},
    {Line::PortControl, "rfc2217", "ser2net on the loopback, rfc2217://"},
    {Line::Raw, "tcp", "ser2net on the loopback, tcp://"},
    {Line::Relay, "relay", "the ssh relay on the loopback"},
};

struct Run
{
    bool clean = false;     // exit 0, and every byte at the unit as in the file
    std::string said;       // the end, for a run that was not clean
    std::vector<double> writeRatios;
    std::vector<double> unitRatios;
    std::size_t writes = 0; // the pacing writes stamped
    std::size_t wider = 0;  // of them, carrying more than one of the unit's bytes
    double totalRatio = 0;  // first to last write over the floor
};

std::vector<double> ratios(const std::vector<std::int64_t> &stamps)
{
    std::vector<double> result;
    for (std::size_t i = 1; i < stamps.size(); ++i)
        result.push_back(double(stamps[i] - stamps[i - 1]) / 1e6 / kPauseMs);
    return result;
}

QByteArray scriptBytes()
{
    QByteArray script;
    while (script.size() < kBytes)
        script += "T1 KAVEL DEVICE SERVER BENCH\r\n";
    script.truncate(kBytes);
    return script;
}

std::optional<Run> uploadOnce(Line line, const QString &file, const QByteArray &script, SshSite *site, int index,
                              std::string *problem)
{
    QTemporaryDir dir;
    PtyPair unit;
    if (!dir.isValid() || !unit.isValid()) {
        *problem = "no scratch folder or pseudo-terminal";
        return std::nullopt;
    }
    // The unit's side raw, as a server that sets it keeps it.
    termios raw{};
    if (::tcgetattr(unit.masterFd(), &raw) == 0) {
        ::cfmakeraw(&raw);
        ::tcsetattr(unit.masterFd(), TCSANOW, &raw);
    }
    QDir().mkpath(dir.filePath(QStringLiteral("runtime")));
    QFile::setPermissions(dir.filePath(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("runtime")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    for (const char *name : {"KAVEL_COM2", "DISPLAY", "WAYLAND_DISPLAY", "KAVEL_STAMP_DEVICE", "KAVEL_STAMP_PORT"})
        environment.remove(QString::fromLatin1(name));
    const QString stampLibrary = qEnvironmentVariable("KAVEL_BUILD_DIR") + QStringLiteral("/tests/libkavel_writestamp.so");
    QString log = dir.filePath(QStringLiteral("writes.log"));
    QString port;
    QStringList arguments;
    std::unique_ptr<DeviceServer> server;
    switch (line) {
    case Line::Local:
        port = unit.slavePath();
        environment.insert(QStringLiteral("LD_PRELOAD"), stampLibrary);
        environment.insert(QStringLiteral("KAVEL_STAMP_DEVICE"), unit.slavePath());
        environment.insert(QStringLiteral("KAVEL_STAMP_LOG"), log);
        break;
    case Line::PortControl:
    case Line::Raw:
        server = std::make_unique<DeviceServer>(line == Line::PortControl ? DeviceServer::Kind::PortControl
                                                                          : DeviceServer::Kind::RawTcp,
                                                unit.slavePath());
        if (!server->isValid()) {
            *problem = server->problem().section(u'\n', 0, 0).toStdString();
            return std::nullopt;
        }
        port = server->address();
        environment.insert(QStringLiteral("LD_PRELOAD"), stampLibrary);
        environment.insert(QStringLiteral("KAVEL_STAMP_PORT"), QString::number(server->port()));
        environment.insert(QStringLiteral("KAVEL_STAMP_LOG"), log);
        break;
    case Line::Relay: {
        // The desk's program is not stamped: only the relay's writes reach the unit.
        const SshSite::SiteProgram program = site->siteProgram(unit.slavePath(), QStringLiteral("site-%1").arg(index));
        log = program.writes.logPath;
        QFile::remove(log);
        port = QStringLiteral("ssh://%1%2").arg(SshSite::host(), unit.slavePath());
        environment.insert(QStringLiteral("KAVEL_SSH_COMMAND"), SshSite::sshCommand(site->clientConfig()));
        arguments << QStringLiteral("--remote-program") << program.path;
        break;
    }
    }
    arguments = QStringList{QStringLiteral("--port"), port} + arguments
        + QStringList{QStringLiteral("--send-file"), file};

    QProcess shell;
    shell.setProcessEnvironment(environment);
    shell.start(ProgramRuns::executable(), arguments);
    const bool ended = shell.waitForFinished(kShellEndMs);
    if (!ended) {
        shell.kill();
        shell.waitForFinished();
    }
    unit.waitForQuiet(300);

    Run run;
    const QByteArray got = unit.receivedBytes();
    run.clean = ended && shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0 && got == script;
    if (!run.clean)
        run.said = "exit " + std::to_string(shell.exitCode()) + ", " + std::to_string(got.size()) + " bytes at the unit: "
            + QString::fromLocal8Bit(shell.readAllStandardError()).trimmed().section(u'\n', 0, 0).toStdString();
    // The telnet options go out before the upload: its bytes are the last writes.
    QList<WriteStamps::Write> writes = WriteStamps::fromLog(log);
    if (writes.size() > script.size())
        writes = writes.mid(writes.size() - script.size());
    std::vector<std::int64_t> stamps;
    for (qsizetype i = 0; i < writes.size(); ++i) {
        stamps.push_back(writes[i].nanoseconds);
        // A doubled 255 is one byte of the unit's; none is in this script.
        if (writes[i].bytes.size() != 1)
            ++run.wider;
    }
    run.writes = stamps.size();
    run.writeRatios = ratios(stamps);
    if (stamps.size() > 1)
        run.totalRatio = double(stamps.back() - stamps.front()) / 1e6 / (double(stamps.size() - 1) * kPauseMs);
    std::vector<std::int64_t> arrivals;
    for (const PtyPair::Byte &byte : unit.received())
        arrivals.push_back(byte.nanoseconds);
    run.unitRatios = ratios(arrivals);
    return run;
}

std::string ratioText(const std::vector<double> &values)
{
    if (values.empty())
        return "none";
    const bench::Spread s = bench::spread(values);
    const auto under = std::count_if(values.begin(), values.end(), [](double r) { return r < 1.0; });
    return format("%.4f", s.min) + format(" / %.4f", s.median) + format(" / %.4f x", s.max) + " ("
        + std::to_string(values.size()) + " gaps, " + std::to_string(under) + " under the floor)";
}

// The program and the relay ask for real-time scheduling: what this user may have decides
// what they get.
std::string sentBy()
{
    const uid_t uid = ::geteuid();
    const passwd *entry = ::getpwuid(uid);
    rlimit limit{};
    ::getrlimit(RLIMIT_RTPRIO, &limit);
    const std::string rtprio = limit.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_cur);
    return (entry ? std::string(entry->pw_name) : "uid " + std::to_string(uid)) + " (uid " + std::to_string(uid)
        + "), RLIMIT_RTPRIO " + rtprio + (uid == 0 ? ": real-time may be granted" : "");
}

// Run by anyone but root, every section names the user, so that both passes fit in one table.
std::string head()
{
    const uid_t uid = ::geteuid();
    if (uid == 0)
        return "upload 1000 B";
    const passwd *entry = ::getpwuid(uid);
    return "upload 1000 B as user " + (entry ? std::string(entry->pw_name) : std::to_string(uid));
}

std::string loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return "unknown";
    const QList<QByteArray> fields = file.readLine().split(' ');
    return fields.size() >= 3 ? (fields[0] + " / " + fields[1] + " / " + fields[2] + " (1 / 5 / 15 min)").toStdString()
                              : "unknown";
}

void rows(const LineKind &kind, Load load, const std::vector<Run> &runs, int wanted)
{
    const std::string section = head() + ", " + kind.title + ", "
        + (load == Load::Quiet ? "quiet" : "every core busy");
    std::vector<double> writes, unit, totals;
    std::size_t clean = 0, stamped = 0, wider = 0;
    std::string said;
    for (const Run &run : runs) {
        writes.insert(writes.end(), run.writeRatios.begin(), run.writeRatios.end());
        unit.insert(unit.end(), run.unitRatios.begin(), run.unitRatios.end());
        if (run.writes > 1)
            totals.push_back(run.totalRatio);
        clean += run.clean ? 1 : 0;
        stamped += run.writes;
        wider += run.wider;
        if (!run.clean && said.empty())
            said = run.said;
    }
    const std::size_t all = std::size_t(wanted);
    row(section, "runs ending exit 0, every byte at the unit as in the file",
        std::to_string(clean) + " of " + std::to_string(wanted) + (said.empty() ? "" : "; " + said), "all",
        clean == all);
    row(section, "pacing writes, 1 B each",
        std::to_string(stamped) + " of " + std::to_string(all * kBytes)
            + (wider ? ", " + std::to_string(wider) + " of more than 1 B" : ""),
        "all, 1 B each", stamped == all * kBytes && wider == 0);
    const bool floorHeld = !writes.empty() && bench::spread(writes).min >= 1.0;
    row(section, kind.line == Line::Relay ? "gap / floor at the relay's writes, min / median / max"
                                          : "gap / floor at the program's writes, min / median / max",
        ratioText(writes), "min >= 1.0000", floorHeld);
    row(section, "gap / floor at the unit's pty, min / median / max", ratioText(unit));
    if (!totals.empty()) {
        const bench::Spread s = bench::spread(totals);
        row(section, "first to last write over the floor, each run",
            format("%.4f", s.min) + format(" to %.4f x", s.max) + format(" (median %.4f)", s.median));
    }
}

} // namespace

int main(int argc, char *argv[])
{
    // The program runs from the build, here and at the site.
    if (qEnvironmentVariableIsEmpty("KAVEL_BUILD_DIR"))
        qputenv("KAVEL_BUILD_DIR", KAVEL_BUILD_DIR);
    QCoreApplication application(argc, argv);
    QStringList arguments = application.arguments().mid(1);
    int runs = 3;
    if (!arguments.isEmpty() && arguments.first().toInt() > 0)
        runs = arguments.takeFirst().toInt();

    std::vector<LineKind> lines;
    for (const LineKind &kind : kLines)
        if (arguments.isEmpty() || arguments.contains(QLatin1String(kind.name)))
            lines.push_back(kind);

    QTemporaryDir scratch;
    const QByteArray script = scriptBytes();
    const QString file = scratch.filePath(QStringLiteral("bench.IMG"));
    {
        QFile out(file);
        if (!scratch.isValid() || !out.open(QIODevice::WriteOnly) || out.write(script) != script.size()) {
            row(head(), "script file", "cannot be written", "", "MISS");
            return 1;
        }
    }
    // One site for every run over the relay, started before any load.
    std::unique_ptr<SshSite> site;
    std::string noSite;
    if (std::any_of(lines.begin(), lines.end(), [](const LineKind &k) { return k.line == Line::Relay; })) {
        if (const QString missing = SshSite::missingTools(); !missing.isEmpty()) {
            noSite = missing.toStdString();
        } else {
            site = std::make_unique<SshSite>();
            if (!site->isValid())
                noSite = site->problem().section(u'\n', 0, 0).toStdString();
        }
    }
    const QString noServer = DeviceServer::missing();

    row(head(), "sent by", sentBy());
    row(head(), "load average before, others' work", loadAverage());
    int index = 0;
    for (const Load load : {Load::Quiet, Load::Busy}) {
        bench::BusyLoad spinners;
        if (load == Load::Busy)
            row(head(), "busy loops, one a core", std::to_string(spinners.start()));
        for (const LineKind &kind : lines) {
            const std::string section = head() + ", " + kind.title;
            if (kind.line == Line::Relay && !noSite.empty()) {
                row(section, "a site of the bench's own", "not run: " + noSite, "", "MISS");
                continue;
            }
            if ((kind.line == Line::PortControl || kind.line == Line::Raw) && !noServer.isEmpty()) {
                row(section, "ser2net", "not run: " + noServer.toStdString(), "", "MISS");
                continue;
            }
            std::vector<Run> done;
            std::string problem;
            for (int r = 0; r < runs; ++r) {
                if (std::optional<Run> run = uploadOnce(kind.line, file, script, site.get(), index++, &problem))
                    done.push_back(std::move(*run));
                else
                    row(section, "run " + std::to_string(r + 1), "not run: " + problem, "", "MISS");
            }
            rows(kind, load, done, runs);
        }
    }
    return 0;
}
