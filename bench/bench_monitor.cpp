// Intake of the receive monitor: bytes typed in the way the receive handler does it (runs of up
// to a full input queue, then back to the event loop, which draws), on a shown monitor of the
// window's size under the offscreen platform.
//
//   bench_monitor [lines1] [lines10] [single10] [solid10]     (no argument: all of them)

#include "BenchRow.h"

#include "MonitorMemo.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFont>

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
    auto *memo = new MonitorMemo;
    QFont font(QStringLiteral("Terminus (TTF)"));
    font.setPixelSize(16);
    memo->setFont(font);
    memo->resize(598, 225);
    memo->show();
    QCoreApplication::processEvents();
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

    // Every byte must be there, in order, CRs gone.
    const QString text = memo->toPlainText();
    bool intact = text.size() == held;
    for (qint64 i = 0, at = 0; intact && i < feed.bytes; ++i) {
        const unsigned char byte = feed.byteAt(i);
        if (byte != 13)
            intact = text.at(at++) == MonitorMemo::fromCp437(byte);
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
    const double perChar = grown / double(held);
    row(section, "memory per character held", format("%.2f bytes", perChar), format("<= %.0f bytes", kMaxBytesPerChar),
        perChar <= kMaxBytesPerChar);
    row(section, "text intact (every byte, in order)", intact ? "yes" : "no", "yes", intact);
    row(section, "wrapped lines", std::to_string(memo->visualLineCount()));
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
    for (const auto &[key, feed] : feeds) {
        if (chosen.isEmpty() || chosen.contains(QString::fromStdString(key)))
            run(feed);
    }
    return 0;
}
