// SPDX-License-Identifier: GPL-3.0-or-later
// The receive monitor on a shown monitor of the window's size under the offscreen platform:
// - intake: bytes typed in the way the receive handler does it (runs of up to a full input
//   queue, then back to the event loop, which draws);
// - CPU at the line's own pace, 960 bytes a second, one byte a pass or ten, over 1.5 MB of the
//   same already held (a line of blanks for spaces and tabs); and idle with such a line in view
//   and the caret blinking;
// - memory while 100 MB come in: flat once the held text is at its bound.
//
//   bench_monitor [lines1] [lines10] [single10] [solid10] [cpu] [idle] [flood100]
//   (no argument: all of them)

#include "BenchRow.h"

#include "MonitorMemo.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFont>
#include <QTimer>

#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <malloc.h>
#include <unistd.h>

using bench::format;
using bench::row;

namespace {

constexpr qint64 kMB = 1000 * 1000;
constexpr int kQueueSize = 2048;
constexpr double kMinRate = 1.0;          // MB/s
constexpr double kMaxBytesPerChar = 10.0;
// The last tenth may be at most this much slower than the first: a flat cost per byte.
constexpr double kMinFlatness = 0.5;
constexpr double kLineRate = 960.0; // bytes a second at 9600 baud, 8N1
constexpr double kCpuSeconds = 10.0;
constexpr double kIdleSeconds = 5.0;
constexpr qint64 kLongBlankLine = 1500 * 1000;
constexpr double kMaxCpuShare = 10.0; // % of a core at the line's pace
constexpr double kMaxIdleShare = 1.0; // % of a core, idle with the caret blinking
constexpr qint64 kFloodBytes = 100 * kMB;
constexpr double kMaxFlatGrowth = 2.0; // MB of resident memory from the first fifth to the end

double cpuSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

MonitorMemo *shownMonitor()
{
    auto *memo = new MonitorMemo;
    QFont font(QStringLiteral("Terminus (TTF)"));
    font.setPixelSize(16);
    memo->setFont(font);
    memo->resize(598, 225);
    memo->show();
    QCoreApplication::processEvents();
    return memo;
}

double residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return double(resident) * double(::sysconf(_SC_PAGESIZE));
}

struct Feed
{
    std::string name;
    qint64 bytes;
    // The byte at offset i of the stream.
    std::function<unsigned char(qint64)> byteAt;
};

// Lines of 78 characters ended by CR LF, as the unit ends its replies.
unsigned char lineByte(qint64 i)
{
    const qint64 column = i % 80;
    if (column == 78)
        return 13;
    if (column == 79)
        return 10;
    return (column % 9 == 8) ? ' ' : static_cast<unsigned char>('a' + (i / 80 + column) % 26);
}

// One line of words, never a line feed: the wrap has to break it on its own.
unsigned char wordByte(qint64 i)
{
    return (i % 9 == 8) ? ' ' : static_cast<unsigned char>('A' + i % 26);
}

// One line without a blank, not even high bytes: every wrapped line breaks inside a word.
unsigned char solidByte(qint64 i)
{
    return static_cast<unsigned char>(i % 7 == 0 ? 0xB0 + i % 3 : '0' + i % 10);
}

void run(const Feed &feed)
{
    ::malloc_trim(0);
    MonitorMemo *memo = shownMonitor();
    // What the shown, empty monitor costs is not memory per character.
    const double before = residentBytes();
    qint64 held = 0;
    std::vector<double> tenthSeconds;
    QElapsedTimer clock;
    QElapsedTimer tenthClock;
    clock.start();
    tenthClock.start();
    const qint64 tenth = feed.bytes / 10;
    qint64 nextTenth = tenth;
    for (qint64 offset = 0; offset < feed.bytes;) {
        const qint64 end = std::min(feed.bytes, offset + kQueueSize);
        for (; offset < end; ++offset) {
            const unsigned char byte = feed.byteAt(offset);
            held += byte != 13;
            memo->typeChar(byte);
        }
        QCoreApplication::processEvents();
        if (offset >= nextTenth) {
            tenthSeconds.push_back(double(tenthClock.nsecsElapsed()) / 1e9);
            tenthClock.restart();
            nextTenth += tenth;
        }
    }
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    const double grown = residentBytes() - before;

    // The newest bytes must be there, in order, CRs gone, as far back as the monitor holds.
    const QString text = memo->toPlainText();
    bool intact = text.size() == std::min<qint64>(held, MonitorMemo::kMaxHeldChars)
                  || (held > MonitorMemo::kMaxHeldChars && text.size() >= MonitorMemo::kMaxHeldChars - MonitorMemo::kTrimChars - 1024);
    for (qint64 i = feed.bytes - 1, at = text.size() - 1; intact && at >= 0; --i) {
        const unsigned char byte = feed.byteAt(i);
        if (byte != 13)
            intact = text.at(at--) == MonitorMemo::fromCp437(byte);
    }

    const std::string section = "monitor: " + feed.name;
    const double rate = double(feed.bytes) / kMB / seconds;
    row(section, "bytes typed in", std::to_string(feed.bytes));
    row(section, "seconds", format("%.3f", seconds));
    row(section, "intake rate", format("%.1f MB/s", rate), format(">= %.0f MB/s", kMinRate), rate >= kMinRate);
    if (tenthSeconds.size() >= 2) {
        const double flatness = tenthSeconds.front() / tenthSeconds.back();
        row(section, "rate of the last tenth / the first", format("%.2f", flatness),
            format(">= %.1f", kMinFlatness), flatness >= kMinFlatness);
    }
    row(section, "RSS growth", format("%.1f MB", grown / kMB));
    row(section, "characters held", std::to_string(text.size()));
    const double perChar = grown / double(text.size());
    row(section, "memory per character held", format("%.2f bytes", perChar), format("<= %.0f bytes", kMaxBytesPerChar),
        perChar <= kMaxBytesPerChar);
    row(section, "text intact (the newest bytes, in order)", intact ? "yes" : "no", "yes", intact);
    row(section, "wrapped lines", std::to_string(memo->visualLineCount()));
    delete memo;
}

// Bytes at the line's pace, `chunk` at a time, each run typed in and then back to the event loop
// as a receive notification would do, over 1.5 MB of the same already held. With an
// empty pattern nothing is typed: what the 1 ms feed timer costs on its own.
void runPaced(const std::string &name, const QByteArray &pattern, int chunk)
{
    MonitorMemo *memo = shownMonitor();
    for (qint64 i = 0; i < kLongBlankLine && !pattern.isEmpty(); ++i)
        memo->typeChar(static_cast<unsigned char>(pattern.at(i % pattern.size())));
    QCoreApplication::processEvents();

    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    QElapsedTimer clock;
    qint64 sent = 0;
    const qint64 paintsBefore = memo->work().paints;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const auto due = qint64(double(clock.nsecsElapsed()) / 1e9 * kLineRate);
        if (due - sent < chunk || pattern.isEmpty())
            return;
        for (int i = 0; i < chunk; ++i, ++sent)
            memo->typeChar(static_cast<unsigned char>(pattern.at(sent % pattern.size())));
    });
    QEventLoop loop;
    QTimer::singleShot(int(kCpuSeconds * 1000), &loop, &QEventLoop::quit);
    const double cpuBefore = cpuSeconds();
    clock.start();
    tick.start();
    loop.exec();
    tick.stop();
    const double wall = double(clock.nsecsElapsed()) / 1e9;
    const double share = 100.0 * (cpuSeconds() - cpuBefore) / wall;

    const std::string section = "monitor: " + name;
    if (pattern.isEmpty()) {
        row(section, "CPU", format("%.1f %% of a core", share));
        delete memo;
        return;
    }
    row(section, "bytes a second", format("%.0f", double(sent) / wall));
    row(section, "CPU", format("%.1f %% of a core", share), format("<= %.0f %%", kMaxCpuShare), share <= kMaxCpuShare);
    row(section, "paints a second", format("%.1f", double(memo->work().paints - paintsBefore) / wall));
    delete memo;
}

// A line of blanks megabytes long in view, the caret blinking in it, nothing arriving.
void runIdle()
{
    MonitorMemo *memo = shownMonitor();
    QApplication::setActiveWindow(memo);
    memo->setFocus();
    for (qint64 i = 0; i < kLongBlankLine; ++i)
        memo->typeChar(' ');
    QCoreApplication::processEvents();
    QEventLoop settle;
    QTimer::singleShot(100, &settle, &QEventLoop::quit);
    settle.exec();

    memo->resetWork();
    QEventLoop loop;
    QTimer::singleShot(int(kIdleSeconds * 1000), &loop, &QEventLoop::quit);
    const double cpuBefore = cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    loop.exec();
    const double wall = double(clock.nsecsElapsed()) / 1e9;
    const double share = 100.0 * (cpuSeconds() - cpuBefore) / wall;
    const std::string section = "monitor: idle, 1.5 MB blank line, caret blinking";
    row(section, "CPU", format("%.2f %% of a core", share), format("<= %.0f %%", kMaxIdleShare), share <= kMaxIdleShare);
    row(section, "paints a second (the blink)", format("%.1f", double(memo->work().paints) / wall));
    row(section, "characters drawn a paint", format("%.0f", memo->work().paints ? double(memo->work().drawn) / double(memo->work().paints) : 0.0));
    delete memo;
}

// 100 MB of replies as fast as they can come: resident memory is sampled every fifth of the way
// and must stop growing once the held text has reached its bound.
void runFlood()
{
    ::malloc_trim(0);
    MonitorMemo *memo = shownMonitor();
    const double before = residentBytes();
    std::vector<double> fifths;
    QElapsedTimer clock;
    clock.start();
    for (qint64 offset = 0; offset < kFloodBytes;) {
        const qint64 end = std::min(kFloodBytes, offset + kQueueSize);
        for (; offset < end; ++offset)
            memo->typeChar(lineByte(offset));
        QCoreApplication::processEvents();
        if (offset % (kFloodBytes / 5) < kQueueSize && offset >= kFloodBytes / 5)
            fifths.push_back(residentBytes() - before);
    }
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    const std::string section = "monitor: 100 MB in lines of 80";
    std::string samples;
    for (const double grown : fifths)
        samples += (samples.empty() ? "" : " / ") + format("%.1f", grown / kMB);
    row(section, "intake rate", format("%.1f MB/s", double(kFloodBytes) / kMB / seconds), format(">= %.0f MB/s", kMinRate),
        double(kFloodBytes) / kMB / seconds >= kMinRate);
    row(section, "RSS growth at 20 / 40 / 60 / 80 / 100 MB", samples + " MB");
    const double late = fifths.empty() ? 0 : (fifths.back() - fifths.front()) / kMB;
    row(section, "RSS growth from 20 MB to 100 MB", format("%.1f MB", late), format("<= %.0f MB", kMaxFlatGrowth),
        late <= kMaxFlatGrowth);
    row(section, "characters held", std::to_string(memo->textLength()),
        "<= " + std::to_string(MonitorMemo::kMaxHeldChars), memo->textLength() <= MonitorMemo::kMaxHeldChars);
    delete memo;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    const std::vector<std::pair<std::string, Feed>> feeds = {
        {"lines1", {"1 MB in lines of 80", 1 * kMB, lineByte}},
        {"lines10", {"10 MB in lines of 80", 10 * kMB, lineByte}},
        {"single10", {"10 MB as one line of words", 10 * kMB, wordByte}},
        {"solid10", {"10 MB as one line without blanks", 10 * kMB, solidByte}},
    };
    const QStringList chosen = app.arguments().mid(1);
    auto wanted = [&](const char *key) { return chosen.isEmpty() || chosen.contains(QLatin1String(key)); };
    for (const auto &[key, feed] : feeds) {
        if (wanted(key.c_str()))
            run(feed);
    }
    if (wanted("cpu")) {
        runPaced("the 1 ms feed timer alone", {}, 1);
        for (const auto &[name, pattern] : std::vector<std::pair<std::string, QByteArray>>{
                 {"replies", "reply 0123456789 ok\r\n"}, {"spaces", " "}, {"tabs", "\t"}}) {
            runPaced(name + " at 960 B/s, byte by byte", pattern, 1);
            runPaced(name + " at 960 B/s, 10 bytes a pass", pattern, 10);
        }
    }
    if (wanted("idle"))
        runIdle();
    if (wanted("flood100"))
        runFlood();
    return 0;
}
