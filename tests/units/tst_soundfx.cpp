// SPDX-License-Identifier: GPL-3.0-or-later
#include "SoundFX.h"

#include "FakeSoundService.h"
#include "WaveClip.h"

#include <QFile>
#include <QImage>
#include <QMetaEnum>
#include <QResource>
#include <QTest>

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

using TFXSound = TSoundFX::TFXSound;

namespace {

// One call of the warning box. The field order matters, since Player fills it from a braced
// caption and text.
struct Warning
{
    QString caption;
    QString text;
};

// A player on a fake service whose warnings are collected instead of shown.
struct Player
{
    Player()
    {
        auto service = std::make_unique<FakeSoundService>();
        // Taken before the move below, which leaves service null.
        fake = service.get();
        player = std::make_unique<TSoundFX>(nullptr, std::move(service));
        // The lambda holds this Player's address, so a Player must stay where it was built; a
        // moved one would still collect into the old object.
        player->setWarningBox([this](const QString &caption, const QString &text) { warnings.append({caption, text}); });
    }

    // Does not own the service, which was handed to player, so use it only while player lives.
    FakeSoundService *fake = nullptr;
    std::unique_ptr<TSoundFX> player;
    QList<Warning> warnings;
};

// A file that cannot be opened gives empty bytes rather than a failure, so callers check the size
// or content themselves.
QByteArray resourceBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Reads the same resource the player reads, so if the clip were missing both sides could be empty
// and still match. The tests therefore check the image size against a fixed number as well.
SoundCall clipCall(const QString &soundName)
{
    return {SoundCall::Kind::Wave, {}, resourceBytes(TSoundFX::clipResourcePath(soundName))};
}

SoundCall eventCall(const QString &eventName)
{
    return {SoundCall::Kind::Event, eventName, {}};
}

} // namespace

// Tests which call a sound value or name leads to. A fake service records the calls in place of a
// sound device, and comparing its whole list catches an extra call as well as a wrong one. The
// clip and icon tests at the end need no player: they read the embedded resources directly.
class TestSoundFX : public QObject
{
    Q_OBJECT

private slots:
    void everyValuePlaysItsOwnSound_data();
    void everyValuePlaysItsOwnSound();
    void freshPlayerPlaysTheSoftClickClip();
    void selectingASoundPlaysNothing();
    void versionQueryPlaysTheStartSound();
    void valueOutsideTheFourteenPlaysClick();
    void unknownNameWarnsAndPlaysNothing_data();
    void unknownNameWarnsAndPlaysNothing();
    void warningWithoutAWindowGoesToStderr();
    void missingClipPlaysNothingAndSaysNothing();
    void soundIsStoredByTheNameOfItsValue();
    void everyClipIsCarriedWithItsSizeAndRate_data();
    void everyClipIsCarriedWithItsSizeAndRate();
    void carriesTheWindowIcon();
};

void TestSoundFX::everyValuePlaysItsOwnSound_data()
{
    QTest::addColumn<TFXSound>("sound");
    QTest::addColumn<QString>("soundName");
    QTest::addColumn<SoundCall>("expected");
    QTest::addColumn<int>("imageSize");

    QTest::newRow("Belch: BELCH clip") << TFXSound::Belch << "BELCH" << clipCall("BELCH") << 4234;
    QTest::newRow("SoftClick: CLICK clip") << TFXSound::SoftClick << "CLICK" << clipCall("CLICK") << 1069;
    QTest::newRow("HardClick: CLIK clip, not CLICK") << TFXSound::HardClick << "CLIK" << clipCall("CLIK") << 786;
    QTest::newRow("Doh: DOH clip") << TFXSound::Doh << "DOH" << clipCall("DOH") << 9144;
    QTest::newRow("DoneProcessing: DONE clip") << TFXSound::DoneProcessing << "DONE" << clipCall("DONE") << 10283;
    QTest::newRow("VoiceHiA: VHIA clip") << TFXSound::VoiceHiA << "VHIA" << clipCall("VHIA") << 7564;
    QTest::newRow("VoiceHiB: VHIB clip") << TFXSound::VoiceHiB << "VHIB" << clipCall("VHIB") << 7780;
    const char *events[] = {"SystemStart", "SystemEnd", "SystemDefault", "SystemQuestion", "SystemExclamation",
                            "SystemAsterisk", "SystemHand"};
    // The names must stand in the enum's order, because each value is computed from its index: i =
    // 0 is SystemStart and i = 6 is SystemHand, whose value is 13. The image size of 0 is a
    // filler, as events carry no image.
    for (int i = 0; i < 7; ++i) {
        const QString name = QLatin1String(events[i]);
        QTest::newRow(qPrintable(name + QStringLiteral(": event sound")))
            << TFXSound(int(TFXSound::SystemStart) + i) << name << eventCall(name) << 0;
    }
}

void TestSoundFX::everyValuePlaysItsOwnSound()
{
    QFETCH(TFXSound, sound);
    QFETCH(QString, soundName);
    QFETCH(SoundCall, expected);
    QFETCH(int, imageSize);

    Player p;
    p.player->setSound(sound);
    p.player->Play();

    QCOMPARE(p.fake->calls, QList<SoundCall>{expected});
    // Taking the first call is sound here: had the list been empty, the comparison above would
    // already have ended the test.
    if (expected.kind == SoundCall::Kind::Wave)
        QCOMPARE(p.fake->calls.first().image.size(), imageSize);
    QCOMPARE(p.warnings.size(), 0);
    // Play sets the name from the value, so this is checked after playing; the value itself must
    // come through unchanged.
    QCOMPARE(p.player->soundName(), soundName);
    QCOMPARE(p.player->Sound(), sound);
}

void TestSoundFX::freshPlayerPlaysTheSoftClickClip()
{
    Player p;
    QCOMPARE(p.player->Sound(), TFXSound::SoftClick);
    QCOMPARE(p.player->soundName(), QStringLiteral("CLICK"));

    p.player->Play();

    // A clip goes through the service's synchronous call, which returns only once it is heard.
    QCOMPARE(p.fake->calls, QList<SoundCall>{clipCall("CLICK")});
    QCOMPARE(p.fake->calls.first().image.size(), 1069);
}

void TestSoundFX::selectingASoundPlaysNothing()
{
    Player p;
    p.player->setSound(TFXSound::SystemDefault);
    QCOMPARE(p.fake->calls.size(), 0);
    // The name is only refreshed by Play, as after loading from the form.
    QCOMPARE(p.player->soundName(), QStringLiteral("CLICK"));
    p.player->Play();
    QCOMPARE(p.fake->calls, QList<SoundCall>{eventCall("SystemDefault")});
    QCOMPARE(p.player->soundName(), QStringLiteral("SystemDefault"));
}

void TestSoundFX::versionQueryPlaysTheStartSound()
{
    Player p;
    p.player->setSound(TFXSound::SystemDefault);
    p.player->setSound(TFXSound::SystemStart);
    p.player->Play();
    // Changing the value after Play must neither play again nor alter the call already made. Only
    // the value held at the moment of Play counts, so the first SystemDefault leaves no call
    // either.
    p.player->setSound(TFXSound::SystemDefault);

    QCOMPARE(p.fake->calls, QList<SoundCall>{eventCall("SystemStart")});
    QCOMPARE(p.player->Sound(), TFXSound::SystemDefault);
}

void TestSoundFX::valueOutsideTheFourteenPlaysClick()
{
    Player p;
    // One past SystemHand, the last value at 13. An unknown value falls back to CLICK without a
    // warning, whereas an unknown name warns and plays nothing.
    p.player->setSound(TFXSound(14));
    p.player->Play();
    QCOMPARE(p.fake->calls, QList<SoundCall>{clipCall("CLICK")});
    QCOMPARE(p.warnings.size(), 0);
}

void TestSoundFX::unknownNameWarnsAndPlaysNothing_data()
{
    // Names must match exactly: no case folding, no trimming, no file suffix, and an empty name is
    // unknown too.
    QTest::addColumn<QString>("soundName");
    QTest::newRow("no such sound") << "BURP";
    QTest::newRow("case differs") << "click";
    QTest::newRow("event name in other case") << "systemdefault";
    QTest::newRow("trailing space") << "SystemDefault ";
    QTest::newRow("resource file name") << "CLICK.wav";
    QTest::newRow("empty") << "";
}

void TestSoundFX::unknownNameWarnsAndPlaysNothing()
{
    QFETCH(QString, soundName);
    Player p;
    p.player->playSoundName(soundName);

    QCOMPARE(p.warnings.size(), 1);
    QCOMPARE(p.warnings.first().caption, QStringLiteral("Error - Invalid Sound"));
    // The warning shows the name untouched, so the trailing space of one row must still be there.
    QCOMPARE(p.warnings.first().text, soundName);
    QCOMPARE(p.fake->calls.size(), 0);
}

void TestSoundFX::warningWithoutAWindowGoesToStderr()
{
    // A player nobody gave a box to has no window to warn in; the line on stderr is its warning.
    auto service = std::make_unique<FakeSoundService>();
    FakeSoundService *fake = service.get();
    TSoundFX player(nullptr, std::move(service));

    int capture[2];
    // Non-blocking ends mean that neither an empty pipe nor a full one can hang the test.
    QCOMPARE(::pipe2(capture, O_CLOEXEC | O_NONBLOCK), 0);
    // Sends earlier buffered output to the real stderr, so that it does not end up in the pipe.
    std::fflush(stderr);
    // Nothing is checked between here and the restoring dup2, since a failing check would return
    // with stderr still pointing into the pipe.
    const int savedStderr = ::dup(STDERR_FILENO);
    ::dup2(capture[1], STDERR_FILENO);
    player.playSoundName(QStringLiteral("BURP"));
    // Pushes the warning into the pipe while stderr still leads there.
    std::fflush(stderr);
    ::dup2(savedStderr, STDERR_FILENO);
    ::close(savedStderr);
    ::close(capture[1]);
    char buffer[256];
    // By now both write ends are closed, so with nothing written this returns 0 at once. The
    // buffer gets no terminator, hence the explicit length below, where an error's -1 is raised to
    // 0.
    const ssize_t count = ::read(capture[0], buffer, sizeof buffer);
    ::close(capture[0]);

    // One line in the program's format, led by its name, like every other line there.
    QCOMPARE(QByteArray(buffer, int(std::max<ssize_t>(count, 0))),
             QCoreApplication::applicationName().toLocal8Bit() + ": Error - Invalid Sound: BURP\n");
    QCOMPARE(fake->calls.size(), 0);
}

void TestSoundFX::missingClipPlaysNothingAndSaysNothing()
{
    Player p;
    Q_CLEANUP_RESOURCE(kavel);
    // Only noted here and checked once the resources are back: a failing QVERIFY at this point
    // would return and leave later tests without clips and icon.
    const bool gone = !QFile::exists(TSoundFX::clipResourcePath("CLICK"));
    p.player->setSound(TFXSound::SoftClick);
    p.player->Play();
    Q_INIT_RESOURCE(kavel);

    QVERIFY(gone);
    QCOMPARE(p.fake->calls.size(), 0);
    QCOMPARE(p.warnings.size(), 0);
}

void TestSoundFX::soundIsStoredByTheNameOfItsValue()
{
    const QMetaEnum names = QMetaEnum::fromType<TFXSound>();
    QCOMPARE(names.keyCount(), 14);
    QCOMPARE(names.valueToKey(int(TFXSound::SoftClick)), "SoftClick");
    QCOMPARE(names.valueToKey(int(TFXSound::SystemDefault)), "SystemDefault");
    QCOMPARE(names.keyToValue("SystemHand"), 13);

    // The way a stored form sets it: by name, through the property.
    Player p;
    // Converts the text to the enum through the property system and returns false if that fails.
    QVERIFY(p.player->setProperty("Sound", QStringLiteral("SystemDefault")));
    QCOMPARE(p.player->Sound(), TFXSound::SystemDefault);
    QCOMPARE(p.player->property("Sound").value<TFXSound>(), TFXSound::SystemDefault);
    QCOMPARE(p.fake->calls.size(), 0);
}

void TestSoundFX::everyClipIsCarriedWithItsSizeAndRate_data()
{
    QTest::addColumn<QString>("soundName");
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<int>("sampleRate");
    QTest::newRow("BELCH") << "BELCH" << 4234 << 11025;
    QTest::newRow("CLICK") << "CLICK" << 1069 << 22050;
    QTest::newRow("CLIK") << "CLIK" << 786 << 22050;
    QTest::newRow("DOH") << "DOH" << 9144 << 11025;
    QTest::newRow("DONE") << "DONE" << 10283 << 11025;
    QTest::newRow("VHIA") << "VHIA" << 7564 << 22050;
    QTest::newRow("VHIB") << "VHIB" << 7780 << 11025;
}

void TestSoundFX::everyClipIsCarriedWithItsSizeAndRate()
{
    QFETCH(QString, soundName);
    QFETCH(int, imageSize);
    QFETCH(int, sampleRate);

    const QString path = TSoundFX::clipResourcePath(soundName);
    // The seven clip names have codes from 1 to 7.
    QCOMPARE(TSoundFX::soundCode(soundName) >= 1 && TSoundFX::soundCode(soundName) <= 7, true);
    const QByteArray image = resourceBytes(path);
    QCOMPARE(image.size(), imageSize);
    const std::optional<WaveClip> clip = parseWave(image);
    QVERIFY(clip);
    QCOMPARE(int(clip->sampleRate), sampleRate);
    // 44 bytes is a 12-byte RIFF header, a format chunk of 8 + 16 and the data chunk's 8-byte
    // header. CLICK has 1069 - 44 = 1025 samples, an odd count, so even a single pad byte after
    // the data would fail this.
    QCOMPARE(clip->samples.size(), imageSize - 44);
    // Not silence: each clip is meant to be heard.
    QVERIFY(std::any_of(clip->samples.begin(), clip->samples.end(), [](char s) { return qAbs(quint8(s) - 128) > 40; }));

    // What the program carries is what the generator committed.
    const QByteArray committed
        = resourceBytes(qEnvironmentVariable("KAVEL_SOURCE_DIR") + QStringLiteral("/resources/sounds/%1.wav").arg(soundName));
    // KAVEL_SOURCE_DIR must name the source tree. Without it the path starts at /resources, the
    // file most likely reads as empty, and the comparison fails.
    QCOMPARE(committed, image);
}

void TestSoundFX::carriesTheWindowIcon()
{
    // Checked first, so that a missing resource is told apart from an image that does not load.
    QVERIFY(QFile::exists(QStringLiteral(":/icons/kavel.png")));
    const QImage icon(QStringLiteral(":/icons/kavel.png"));
    QCOMPARE(icon.size(), QSize(32, 32));
    QVERIFY(icon.colorCount() <= 17); // the sixteen colours and transparency
}

QTEST_MAIN(TestSoundFX)
#include "tst_soundfx.moc"
