// SPDX-License-Identifier: GPL-3.0-or-later
// The real sound layer: the WAVE reader, clips through ALSA into a file device, event sounds
// through the sound theme. ALSA is pointed at a configuration of the test's own before its first
// call, so nothing is heard and the samples that reach the "device" can be read back.

#include "AlsaWavePlayer.h"
#include "CanberraEventSound.h"
#include "SoundFX.h"
#include "SoundService.h"
#include "WaveClip.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <memory>

#include <sched.h>

namespace {

QByteArray le32(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

QByteArray le16(quint16 value)
{
    QByteArray bytes(2, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

QByteArray chunk(const char *tag, const QByteArray &body, bool pad = true)
{
    QByteArray out = QByteArray(tag, 4) + le32(quint32(body.size())) + body;
    if (pad && body.size() % 2)
        out += '\0';
    return out;
}

QByteArray format(quint16 tag = 1, quint16 channels = 1, quint32 rate = 22050, quint16 align = 1, quint16 bits = 8)
{
    return le16(tag) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
}

QByteArray riff(const QByteArray &chunks)
{
    return "RIFF" + le32(quint32(4 + chunks.size())) + "WAVE" + chunks;
}

QByteArray ramp(int count)
{
    QByteArray samples(count, '\0');
    for (int i = 0; i < count; ++i)
        samples[i] = char((i * 7 + 3) & 0xFF);
    return samples;
}

QByteArray withSize(QByteArray image, qsizetype at, quint32 size)
{
    qToLittleEndian(size, image.data() + at);
    return image;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Bytes a theme sound decodes to, from its Ogg stream: channels from the Vorbis header, the length
// from the last page's granule position.
qint64 oggPcmBytes(const QByteArray &ogg)
{
    const qsizetype header = ogg.indexOf("\x01vorbis");
    const qsizetype lastPage = ogg.lastIndexOf("OggS");
    if (header < 0 || lastPage < 0 || header + 12 > ogg.size() || lastPage + 14 > ogg.size())
        return -1;
    const int channels = quint8(ogg[header + 11]);
    const qint64 frames = qFromLittleEndian<qint64>(ogg.constData() + lastPage + 6);
    return frames * channels * 2; // canberra hands ALSA 16-bit samples
}

// Where parseWave found the samples: offset and size within the image.
struct SampleSpan
{
    qsizetype offset = 0;
    qsizetype size = 0;
};

// Parses a copy of exactly the image's size, so that a read past its end is caught by the
// sanitizers rather than landing in a QByteArray's spare capacity.
std::optional<SampleSpan> parseExact(const QByteArray &image)
{
    const std::unique_ptr<char[]> copy(new char[size_t(std::max<qsizetype>(image.size(), 1))]);
    std::memcpy(copy.get(), image.constData(), size_t(image.size()));
    const std::optional<WaveClip> clip = parseWave(QByteArrayView(copy.get(), image.size()));
    if (!clip)
        return std::nullopt;
    return SampleSpan{clip->samples.isEmpty() ? 0 : clip->samples.data() - copy.get(), clip->samples.size()};
}

QString themeFile(const QString &sound)
{
    return QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                                  QStringLiteral("sounds/freedesktop/stereo/%1.oga").arg(sound));
}

QString g_capture; // where the default device writes what it is given
constexpr char kChildFlag[] = "--events-and-clips-without-a-device";
constexpr char kQuitChildFlag[] = "--event-sound-then-quit";

// Runs in a child process whose ALSA has no device: everything must return, silently.
int playWithoutADevice()
{
    auto service = createDesktopSoundService();
    for (const char *event : {"SystemStart", "SystemEnd", "SystemDefault", "SystemQuestion", "SystemExclamation",
                              "SystemAsterisk", "SystemHand", "NoSuchEvent"})
        service->playEvent(QLatin1String(event));
    QFile clip(TSoundFX::clipResourcePath(QStringLiteral("CLICK")));
    if (!clip.open(QIODevice::ReadOnly))
        return 3;
    service->playWave(clip.readAll());
    TSoundFX player;
    player.setSound(TSoundFX::TFXSound::SystemStart);
    player.Play();
    player.setSound(TSoundFX::TFXSound::HardClick);
    player.Play();
    return 0;
}

// Runs this test program again in one of its child roles; false when it had to be killed.
bool runChild(QProcess &child, const char *flag, int timeoutMs)
{
    child.start(QCoreApplication::applicationFilePath(), {QLatin1String(flag)});
    if (!child.waitForStarted())
        return false;
    if (child.waitForFinished(timeoutMs))
        return true;
    child.kill();
    child.waitForFinished();
    return false;
}

// Runs in a child process with the capturing device: the program's last act is an event sound,
// as when it is closed straight after an upload, and it ends while that sound is still playing.
// On a single processor the backend's player thread and the ending program race the bad way round
// nearly every time, rather than now and then, so the child keeps to one.
int playAnEventThenQuit()
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(std::max(sched_getcpu(), 0), &one);
    sched_setaffinity(0, sizeof one, &one);
    TSoundFX player;
    player.setSound(TSoundFX::TFXSound::SystemDefault);
    player.Play();
    return 0;
}

} // namespace

class TestSoundAlsa : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void readsWellFormedClips_data();
    void readsWellFormedClips();
    void rejectsMalformedImages_data();
    void rejectsMalformedImages();
    void rejectsEveryTruncatedClip();
    void survivesCorruptHeaders();

    void clipSamplesReachTheDevice_data();
    void clipSamplesReachTheDevice();
    void playerSendsItsClipToTheDefaultDevice();
    void malformedImageNeverOpensTheDevice();
    void missingDeviceIsSilentlyIgnored();

    void eventNamesMapToThemeSounds_data();
    void eventNamesMapToThemeSounds();
    void startSoundPlaysInFullAfterPlayReturns();
    void unknownEventPlaysTheBell();
    void noDeviceNeitherHangsNorSpeaks();
    void quittingWhileAnEventSoundPlaysEndsCleanly();
    void newPlayerPlaysInFullAfterOneWasCutOff();
};

void TestSoundAlsa::init()
{
    QFile::remove(g_capture);
}

void TestSoundAlsa::readsWellFormedClips_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<int>("rate");
    QTest::addColumn<QByteArray>("samples");

    QTest::newRow("plain") << riff(chunk("fmt ", format()) + chunk("data", ramp(100))) << 22050 << ramp(100);
    QTest::newRow("odd data, unpadded at the end")
        << riff(chunk("fmt ", format(1, 1, 11025)) + chunk("data", ramp(101), false)) << 11025 << ramp(101);
    QTest::newRow("odd data, padded") << riff(chunk("fmt ", format()) + chunk("data", ramp(101))) << 22050 << ramp(101);
    QTest::newRow("odd chunk before data skips its pad")
        << riff(chunk("fmt ", format()) + chunk("LIST", "abc") + chunk("data", ramp(10))) << 22050 << ramp(10);
    QTest::newRow("extended format chunk")
        << riff(chunk("fmt ", format() + le16(0)) + chunk("data", ramp(10))) << 22050 << ramp(10);
    QTest::newRow("bytes after the RIFF chunk ignored")
        << riff(chunk("fmt ", format()) + chunk("data", ramp(10))) + "junk" << 22050 << ramp(10);
    QTest::newRow("no samples") << riff(chunk("fmt ", format()) + chunk("data", {})) << 22050 << QByteArray();
}

void TestSoundAlsa::readsWellFormedClips()
{
    QFETCH(QByteArray, image);
    QFETCH(int, rate);
    QFETCH(QByteArray, samples);

    const std::optional<WaveClip> clip = parseWave(image);
    QVERIFY(clip);
    QCOMPARE(int(clip->sampleRate), rate);
    QCOMPARE(clip->samples.toByteArray(), samples);
    QVERIFY(clip->samples.isEmpty() || (clip->samples.data() >= image.constData()
                                        && clip->samples.data() + clip->samples.size() <= image.constData() + image.size()));
}

void TestSoundAlsa::rejectsMalformedImages_data()
{
    QTest::addColumn<QByteArray>("image");

    const QByteArray good = riff(chunk("fmt ", format()) + chunk("data", ramp(100)));
    const qsizetype dataSizeAt = 12 + 8 + 16 + 4;

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("shorter than a RIFF header") << good.left(11);
    QTest::newRow("not RIFF") << QByteArray("RIFX") + good.mid(4);
    QTest::newRow("not WAVE") << good.left(8) + "AVI " + good.mid(12);
    QTest::newRow("RIFF size beyond the image") << good.left(good.size() - 1);
    QTest::newRow("RIFF size at its maximum") << withSize(good, 4, 0xFFFFFFFFu);
    QTest::newRow("data size beyond the RIFF chunk") << withSize(good, dataSizeAt, 101);
    QTest::newRow("data size at its maximum") << withSize(good, dataSizeAt, 0xFFFFFFFFu);
    QTest::newRow("other chunk size at its maximum")
        << riff(chunk("fmt ", format()) + QByteArray("LIST") + le32(0xFFFFFFFFu) + chunk("data", ramp(10)));
    QTest::newRow("no format chunk") << riff(chunk("data", ramp(10)));
    QTest::newRow("data before format") << riff(chunk("data", ramp(10)) + chunk("fmt ", format()));
    QTest::newRow("no data chunk") << riff(chunk("fmt ", format()));
    QTest::newRow("format chunk too short") << riff(chunk("fmt ", format().left(14)) + chunk("data", ramp(10)));
    QTest::newRow("two format chunks") << riff(chunk("fmt ", format()) + chunk("fmt ", format()) + chunk("data", ramp(10)));
    QTest::newRow("float samples") << riff(chunk("fmt ", format(3)) + chunk("data", ramp(10)));
    QTest::newRow("compressed") << riff(chunk("fmt ", format(2)) + chunk("data", ramp(10)));
    QTest::newRow("stereo") << riff(chunk("fmt ", format(1, 2, 22050, 2)) + chunk("data", ramp(10)));
    QTest::newRow("16-bit") << riff(chunk("fmt ", format(1, 1, 22050, 2, 16)) + chunk("data", ramp(10)));
    QTest::newRow("block align not one") << riff(chunk("fmt ", format(1, 1, 22050, 2, 8)) + chunk("data", ramp(10)));
    QTest::newRow("rate zero") << riff(chunk("fmt ", format(1, 1, 0)) + chunk("data", ramp(10)));
    QTest::newRow("rate absurd") << riff(chunk("fmt ", format(1, 1, 0xFFFFFFFFu)) + chunk("data", ramp(10)));
    QTest::newRow("chunk header cut short") << riff(chunk("fmt ", format()) + "dat");
}

void TestSoundAlsa::rejectsMalformedImages()
{
    QFETCH(QByteArray, image);
    QVERIFY(!parseExact(image));
}

void TestSoundAlsa::rejectsEveryTruncatedClip()
{
    const QByteArray image = readFile(TSoundFX::clipResourcePath(QStringLiteral("CLIK")));
    QVERIFY(parseExact(image));
    for (qsizetype size = 0; size < image.size(); ++size)
        QVERIFY2(!parseExact(image.left(size)), qPrintable(QString::number(size)));
}

void TestSoundAlsa::survivesCorruptHeaders()
{
    // Whatever the header says, the samples found lie inside the image.
    const QByteArray image = readFile(TSoundFX::clipResourcePath(QStringLiteral("CLICK")));
    QRandomGenerator random(4711);
    for (int round = 0; round < 20000; ++round) {
        QByteArray corrupt = image.left(64 + random.bounded(int(image.size()) - 64));
        for (int flips = random.bounded(1, 4); flips > 0; --flips)
            corrupt[random.bounded(44)] = char(random.bounded(256));
        if (const std::optional<SampleSpan> span = parseExact(corrupt))
            QVERIFY(span->offset >= 12 && span->offset + span->size <= corrupt.size());
    }
}

void TestSoundAlsa::clipSamplesReachTheDevice_data()
{
    QTest::addColumn<QString>("soundName");
    QTest::addColumn<int>("rate");
    QTest::newRow("BELCH") << "BELCH" << 11025;
    QTest::newRow("CLICK") << "CLICK" << 22050;
    QTest::newRow("CLIK, odd sample count") << "CLIK" << 22050;
    QTest::newRow("DONE") << "DONE" << 11025;
    QTest::newRow("VHIA") << "VHIA" << 22050;
}

void TestSoundAlsa::clipSamplesReachTheDevice()
{
    QFETCH(QString, soundName);
    QFETCH(int, rate);
    const QByteArray image = readFile(TSoundFX::clipResourcePath(soundName));
    QVERIFY(!image.isEmpty());

    auto service = createDesktopSoundService();
    service->playWave(image);

    // The device writes a WAVE file of what it was set up for and given.
    const QByteArray captured = readFile(g_capture);
    const std::optional<WaveClip> heard = parseWave(captured);
    QVERIFY2(heard, qPrintable(QStringLiteral("%1 bytes captured").arg(captured.size())));
    QCOMPARE(int(heard->sampleRate), rate);
    const QByteArray samples = image.mid(44);
    QCOMPARE(heard->samples.first(qMin(heard->samples.size(), samples.size())).toByteArray(), samples);
}

void TestSoundAlsa::playerSendsItsClipToTheDefaultDevice()
{
    TSoundFX player;
    player.setSound(TSoundFX::TFXSound::VoiceHiB);
    player.Play();

    const QByteArray samples = readFile(TSoundFX::clipResourcePath(QStringLiteral("VHIB"))).mid(44);
    const QByteArray captured = readFile(g_capture);
    const std::optional<WaveClip> heard = parseWave(captured);
    QVERIFY(heard);
    QCOMPARE(int(heard->sampleRate), 11025);
    QVERIFY(heard->samples.startsWith(samples));
}

void TestSoundAlsa::malformedImageNeverOpensTheDevice()
{
    const QByteArray image = readFile(TSoundFX::clipResourcePath(QStringLiteral("CLICK")));
    const AlsaWavePlayer player;
    QVERIFY(!player.play(withSize(image, 40, 0x7FFFFFFFu)));
    QVERIFY(!player.play(image.left(43)));
    QVERIFY(!QFile::exists(g_capture));
}

void TestSoundAlsa::missingDeviceIsSilentlyIgnored()
{
    const QByteArray image = readFile(TSoundFX::clipResourcePath(QStringLiteral("CLICK")));
    QVERIFY(!AlsaWavePlayer("kavel_absent_card").play(image));
    QVERIFY(!AlsaWavePlayer("kavel_undefined_device").play(image));
    QVERIFY(AlsaWavePlayer().play(image));
}

void TestSoundAlsa::eventNamesMapToThemeSounds_data()
{
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("themeSound");
    QTest::newRow("SystemStart") << "SystemStart" << "service-login";
    QTest::newRow("SystemEnd") << "SystemEnd" << "service-logout";
    QTest::newRow("SystemDefault") << "SystemDefault" << "bell";
    QTest::newRow("SystemQuestion") << "SystemQuestion" << "window-question";
    QTest::newRow("SystemExclamation") << "SystemExclamation" << "dialog-warning";
    QTest::newRow("SystemAsterisk") << "SystemAsterisk" << "dialog-information";
    QTest::newRow("SystemHand") << "SystemHand" << "dialog-error";
    QTest::newRow("not an event: the default") << "SystemBogus" << "bell";
}

void TestSoundAlsa::eventNamesMapToThemeSounds()
{
    QFETCH(QString, event);
    QFETCH(QString, themeSound);
    QCOMPARE(QString::fromLatin1(CanberraEventSound::themeSoundFor(event)), themeSound);
}

void TestSoundAlsa::startSoundPlaysInFullAfterPlayReturns()
{
    const qint64 expected = oggPcmBytes(readFile(themeFile(QStringLiteral("service-login"))));
    if (expected <= 0)
        QSKIP("the freedesktop sound theme is not installed");

    // The version query's pattern: select, play, put the default back at once.
    TSoundFX player;
    player.setSound(TSoundFX::TFXSound::SystemStart);
    player.Play();
    player.setSound(TSoundFX::TFXSound::SystemDefault);

    // The sound goes on in the background until all of it has reached the device.
    QTRY_VERIFY_WITH_TIMEOUT(QFile(g_capture).size() >= 44 + expected, 30'000);
}

void TestSoundAlsa::unknownEventPlaysTheBell()
{
    const qint64 expected = oggPcmBytes(readFile(themeFile(QStringLiteral("bell"))));
    if (expected <= 0)
        QSKIP("the freedesktop sound theme is not installed");
    CanberraEventSound events;
    events.play(QStringLiteral("SystemBogus"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile(g_capture).size() >= 44 + expected, 30'000);
}

void TestSoundAlsa::noDeviceNeitherHangsNorSpeaks()
{
    QProcess child;
    QVERIFY2(runChild(child, kChildFlag, 120'000), "playing without a sound device hung");
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    const QByteArray errors = child.readAllStandardError();
    QVERIFY2(!errors.contains("ALSA"), errors.constData());
}

void TestSoundAlsa::quittingWhileAnEventSoundPlaysEndsCleanly()
{
    if (themeFile(QStringLiteral("bell")).isEmpty())
        QSKIP("the freedesktop sound theme is not installed");
    // A race, however likely to go wrong: tried many times.
    for (int run = 1; run <= 20; ++run) {
        QProcess child;
        QVERIFY2(runChild(child, kQuitChildFlag, 60'000), qPrintable(QStringLiteral("run %1 hung").arg(run)));
        QVERIFY2(child.exitStatus() == QProcess::NormalExit, qPrintable(QStringLiteral("run %1 crashed").arg(run)));
        QCOMPARE(child.exitCode(), 0);
    }
}

void TestSoundAlsa::newPlayerPlaysInFullAfterOneWasCutOff()
{
    const qint64 expected = oggPcmBytes(readFile(themeFile(QStringLiteral("bell"))));
    if (expected <= 0)
        QSKIP("the freedesktop sound theme is not installed");
    {
        CanberraEventSound first;
        first.play(QStringLiteral("SystemStart"));
    }
    // Cut off mid-sound, the first player leaves nothing behind that stops the next one.
    QFile::remove(g_capture);
    CanberraEventSound second;
    second.play(QStringLiteral("SystemDefault"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile(g_capture).size() >= 44 + expected, 30'000);
}

int main(int argc, char *argv[])
{
    // ALSA reads its configuration once, at its first call: it must be ours by then.
    QTemporaryDir folder;
    if (!folder.isValid())
        return 2;
    const bool child = argc == 2 && std::strcmp(argv[1], kChildFlag) == 0;
    const bool quitChild = argc == 2 && std::strcmp(argv[1], kQuitChildFlag) == 0;
    g_capture = folder.filePath(QStringLiteral("captured.wav"));
    QByteArray config;
    if (child) {
        // ALSA knows no device at all, as on a machine without sound hardware or server; opening
        // "default" fails, and ALSA would say so on standard error.
        config = "# no devices\n";
    } else {
        config = "pcm.!default {\n"
                 "    type file\n"
                 "    slave.pcm { type null }\n"
                 "    file \"" + g_capture.toUtf8() + "\"\n"
                 "    format \"wav\"\n"
                 "}\n"
                 "pcm.kavel_absent_card { type hw card 31 }\n";
    }
    QFile file(folder.filePath(QStringLiteral("asoundrc")));
    if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size())
        return 2;
    file.close();
    qputenv("ALSA_CONFIG_PATH", QFile::encodeName(file.fileName()));

    QCoreApplication application(argc, argv);
    if (child)
        return playWithoutADevice();
    if (quitChild)
        return playAnEventThenQuit();
    TestSoundAlsa test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_soundalsa.moc"
