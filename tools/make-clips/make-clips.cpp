// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the player's seven clips and the window icon into the folder given on the command line.
// Everything is synthesised from a fixed seed, so a run reproduces the committed files byte for byte.

#include <QCoreApplication>
#include <QDir>
#include <QImage>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr int kHeaderSize = 44;

struct ClipSpec
{
    const char *name;
    int imageSize; // bytes of the whole RIFF image
    int rate;
    std::function<double(int index, int count, int rate)> voice; // sample in -1..1
};

// A small linear congruential generator: deterministic across compilers and libraries.
class Noise
{
public:
    double next()
    {
        m_state = m_state * 1664525u + 1013904223u;
        return double(m_state >> 8) / double(1u << 24) * 2.0 - 1.0;
    }

private:
    std::uint32_t m_state = 0x4B41u;
};

double envelope(double t, double attack, double length, double release)
{
    if (t < attack)
        return t / attack;
    if (t > length - release)
        return std::max(0.0, (length - t) / release);
    return 1.0;
}

// A low burp: a falling buzz with a ragged, throaty amplitude.
std::function<double(int, int, int)> belch()
{
    auto noise = std::make_shared<Noise>();
    auto phase = std::make_shared<double>(0.0);
    auto rough = std::make_shared<double>(0.0);
    return [=](int i, int n, int rate) {
        const double t = double(i) / rate;
        const double length = double(n) / rate;
        const double frequency = 115.0 - 55.0 * (t / length) + 6.0 * std::sin(kTwoPi * 9.0 * t);
        *phase += frequency / rate;
        const double saw = 2.0 * (*phase - std::floor(*phase)) - 1.0;
        *rough = 0.97 * *rough + 0.03 * noise->next();
        const double flutter = 0.7 + 0.3 * std::sin(kTwoPi * 23.0 * t) + 4.0 * *rough;
        return 0.6 * saw * flutter * envelope(t, 0.02, length, 0.12);
    };
}

// A soft click: a damped 2.8 kHz ping with a breath of noise.
std::function<double(int, int, int)> softClick()
{
    auto noise = std::make_shared<Noise>();
    return [=](int i, int, int rate) {
        const double t = double(i) / rate;
        const double decay = std::exp(-t / 0.006);
        return decay * (0.7 * std::sin(kTwoPi * 2800.0 * t) + 0.25 * noise->next());
    };
}

// A hard click: a short square burst that stops dead.
std::function<double(int, int, int)> hardClick()
{
    return [=](int i, int, int rate) {
        const double t = double(i) / rate;
        const double decay = std::exp(-t / 0.004);
        const double square = std::sin(kTwoPi * 1500.0 * t) >= 0 ? 1.0 : -1.0;
        return 0.9 * decay * square;
    };
}

// Two vowel-ish tones a fourth apart, the second falling away: "d-oh".
std::function<double(int, int, int)> doh()
{
    auto phase = std::make_shared<double>(0.0);
    return [=](int i, int n, int rate) {
        const double t = double(i) / rate;
        const double length = double(n) / rate;
        const double split = 0.32 * length;
        const double frequency = t < split ? 196.0 : 147.0 - 20.0 * (t - split) / (length - split);
        *phase += frequency / rate;
        const double p = kTwoPi * *phase;
        const double tone = 0.55 * std::sin(p) + 0.3 * std::sin(2 * p) + 0.15 * std::sin(3 * p) + 0.08 * std::sin(5 * p);
        const double gap = std::abs(t - split) < 0.015 ? 0.2 : 1.0;
        return 0.85 * tone * gap * envelope(t, 0.01, length, 0.25);
    };
}

// A two-note chime with bell-like inharmonic partials, ringing out.
std::function<double(int, int, int)> done()
{
    return [=](int i, int n, int rate) {
        const double t = double(i) / rate;
        const double length = double(n) / rate;
        auto bell = [](double t, double f) {
            if (t < 0)
                return 0.0;
            const double ring = std::exp(-t / 0.28);
            return ring * (0.6 * std::sin(kTwoPi * f * t) + 0.25 * std::sin(kTwoPi * f * 2.76 * t) * std::exp(-t / 0.08)
                           + 0.15 * std::sin(kTwoPi * f * 5.4 * t) * std::exp(-t / 0.04));
        };
        return 0.75 * (bell(t, 1318.5) + 0.9 * bell(t - 0.18, 1046.5)) * envelope(t, 0.001, length, 0.15);
    };
}

// A glottal pulse train through two resonators: a short voiced syllable.
std::function<double(int, int, int)> voice(double pitchFrom, double pitchTo, double formant1, double formant2, double gain)
{
    struct State
    {
        double phase = 0, a1 = 0, a2 = 0, b1 = 0, b2 = 0;
    };
    auto s = std::make_shared<State>();
    return [=](int i, int n, int rate) {
        const double t = double(i) / rate;
        const double length = double(n) / rate;
        const double pitch = pitchFrom + (pitchTo - pitchFrom) * t / length;
        s->phase += pitch / rate;
        const double frac = s->phase - std::floor(s->phase);
        const double source = frac < 0.1 ? 1.0 - frac * 10.0 : 0.0;
        auto resonate = [rate](double in, double f, double bandwidth, double &y1, double &y2) {
            const double r = std::exp(-std::numbers::pi * bandwidth / rate);
            const double c = 2 * r * std::cos(kTwoPi * f / rate);
            const double y = (1 - r) * in + c * y1 - r * r * y2;
            y2 = y1;
            y1 = y;
            return y;
        };
        const double out = resonate(source, formant1, 90, s->a1, s->a2) + 0.6 * resonate(source, formant2, 120, s->b1, s->b2);
        return gain * out * envelope(t, 0.03, length, 0.08);
    };
}

void put32(std::vector<unsigned char> &out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back((value >> (8 * i)) & 0xFF);
}

void put16(std::vector<unsigned char> &out, std::uint16_t value)
{
    out.push_back(value & 0xFF);
    out.push_back(value >> 8);
}

void putTag(std::vector<unsigned char> &out, const char *tag)
{
    out.insert(out.end(), tag, tag + 4);
}

// 8-bit mono PCM. An odd sample count would want a pad byte after the data, which would break
// the exact image size; as the data chunk is the last thing in the file, readers accept it unpadded.
std::vector<unsigned char> waveImage(const ClipSpec &clip)
{
    const int samples = clip.imageSize - kHeaderSize;
    std::vector<unsigned char> out;
    putTag(out, "RIFF");
    put32(out, std::uint32_t(clip.imageSize - 8));
    putTag(out, "WAVE");
    putTag(out, "fmt ");
    put32(out, 16);
    put16(out, 1); // PCM
    put16(out, 1); // mono
    put32(out, std::uint32_t(clip.rate));
    put32(out, std::uint32_t(clip.rate)); // bytes per second
    put16(out, 1); // block align
    put16(out, 8); // bits per sample
    putTag(out, "data");
    put32(out, std::uint32_t(samples));
    for (int i = 0; i < samples; ++i) {
        const double v = std::clamp(clip.voice(i, samples, clip.rate), -1.0, 1.0);
        out.push_back(static_cast<unsigned char>(std::lround(128.0 + 127.0 * v)));
    }
    return out;
}

bool writeFile(const QString &path, const std::vector<unsigned char> &bytes)
{
    std::ofstream file(path.toStdString(), std::ios::binary);
    file.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    return bool(file);
}

// A small television showing colour bars, drawn pixel by pixel in the sixteen VGA colours.
QImage icon()
{
    enum : unsigned char { Black, Blue, Green, Cyan, Red, Magenta, Brown, LightGrey, DarkGrey, LightBlue, LightGreen,
                           LightCyan, LightRed, LightMagenta, Yellow, White, Clear };
    QImage image(32, 32, QImage::Format_Indexed8);
    image.setColorTable({qRgb(0, 0, 0), qRgb(0, 0, 170), qRgb(0, 170, 0), qRgb(0, 170, 170), qRgb(170, 0, 0),
                         qRgb(170, 0, 170), qRgb(170, 85, 0), qRgb(170, 170, 170), qRgb(85, 85, 85), qRgb(85, 85, 255),
                         qRgb(85, 255, 85), qRgb(85, 255, 255), qRgb(255, 85, 85), qRgb(255, 85, 255), qRgb(255, 255, 85),
                         qRgb(255, 255, 255), qRgba(0, 0, 0, 0)});
    image.fill(Clear);
    auto box = [&](int x0, int y0, int x1, int y1, unsigned char colour) {
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                image.setPixel(x, y, colour);
    };
    // Antennas.
    for (int i = 0; i < 6; ++i) {
        image.setPixel(10 + i, 1 + i, DarkGrey);
        image.setPixel(21 - i, 1 + i, DarkGrey);
    }
    box(15, 6, 16, 7, DarkGrey);
    // Cabinet with a lit rim and a shadowed edge.
    box(1, 8, 30, 27, Brown);
    box(1, 8, 30, 8, LightGrey);
    box(1, 8, 1, 27, LightGrey);
    box(1, 27, 30, 27, Black);
    box(30, 8, 30, 27, Black);
    // Screen: bars above, a black strip with a "K" below.
    box(3, 10, 24, 25, Black);
    const std::array<unsigned char, 7> bars{White, Yellow, LightCyan, LightGreen, LightMagenta, LightRed, LightBlue};
    for (int b = 0; b < 7; ++b)
        box(4 + 3 * b, 11, 6 + 3 * b, 19, bars[std::size_t(b)]);
    const char *k[] = {"X..X", "X.X.", "XX..", "X.X.", "X..X"};
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 4; ++x)
            if (k[y][x] == 'X')
                image.setPixel(12 + x, 20 + y, White);
    // Knobs and speaker grille.
    box(26, 11, 28, 13, DarkGrey);
    image.setPixel(27, 12, White);
    box(26, 16, 28, 18, DarkGrey);
    image.setPixel(27, 17, White);
    for (int y = 21; y <= 25; y += 2)
        box(26, y, 28, y, Black);
    // Feet.
    box(4, 28, 6, 29, DarkGrey);
    box(25, 28, 27, 29, DarkGrey);
    return image;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-clips <resources folder>\n");
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    folder.mkpath(QStringLiteral("sounds"));
    folder.mkpath(QStringLiteral("icons"));

    const std::vector<ClipSpec> clips{
        {"BELCH", 4234, 11025, belch()},
        {"CLICK", 1069, 22050, softClick()},
        {"CLIK", 786, 22050, hardClick()},
        {"DOH", 9144, 11025, doh()},
        {"DONE", 10283, 11025, done()},
        {"VHIA", 7564, 22050, voice(170.0, 240.0, 750.0, 1250.0, 2.2)},
        {"VHIB", 7780, 11025, voice(230.0, 150.0, 320.0, 2250.0, 1.6)},
    };
    for (const ClipSpec &clip : clips) {
        const QString path = folder.filePath(QStringLiteral("sounds/%1.wav").arg(QLatin1String(clip.name)));
        if (!writeFile(path, waveImage(clip))) {
            std::fprintf(stderr, "make-clips: cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    const QString iconPath = folder.filePath(QStringLiteral("icons/kavel.png"));
    if (!icon().save(iconPath, "PNG")) {
        std::fprintf(stderr, "make-clips: cannot write %s\n", qPrintable(iconPath));
        return 1;
    }
    return 0;
}
