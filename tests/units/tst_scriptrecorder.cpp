// SPDX-License-Identifier: GPL-3.0-or-later
#include "ScriptRecorder.h"
#include "PtyPair.h"
#include "StderrCapture.h"

#include "Comm.h"
#include "CommDriver.h"
#include "CommandBuffer.h"
#include "LineSession.h"
#include "Sender.h"
#include "Transmission.h"

#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}
} // namespace

class TestScriptRecorder : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void keepsTheBytesRawAsTheyCome();
    void refusesWhatIsNoPlainFile_data();
    void refusesWhatIsNoPlainFile();
    void aByte26IsSaidAndRecorded();
    void aFullFileStopsTheRecordingWithWholeCommands();
    void recordsWhatReachedTheLineOnly();
    void aReplayOfTheRecordingEndsWithTheBytesItHeld();
    void aRecordingWhoseFileWentStops_data();
    void aRecordingWhoseFileWentStops();
    void refusesTheLinesOwnDevice();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestScriptRecorder::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// Nothing added and nothing held back: what a script file is, whole after every command.
void TestScriptRecorder::keepsTheBytesRawAsTheyCome()
{
    const QString path = m_dir->filePath(QStringLiteral("KAVEL1.IMG"));
    {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("an older script, longer than what follows");
    }
    ScriptRecorder recorder;
    QVERIFY(recorder.start(path));
    QCOMPARE(contents(path), QByteArray()); // replaced, not appended to
    recorder.record("D1");
    QCOMPARE(contents(path), QByteArray("D1"));
    recorder.record(QByteArray("L1AB\r\n\0\xff", 8));
    QCOMPARE(contents(path), QByteArray("D1L1AB\r\n\0\xff", 10));
    QCOMPARE(recorder.bytes(), 10);
    recorder.stop();
    recorder.record("D5");
    QCOMPARE(contents(path), QByteArray("D1L1AB\r\n\0\xff", 10));
}

void TestScriptRecorder::refusesWhatIsNoPlainFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("a folder") << QStringLiteral("folder") << QStringLiteral("Is a directory");
    // Neither may hold the window up.
    QTest::newRow("a named pipe nobody reads")
        << QStringLiteral("fifo") << QStringLiteral("A named pipe or socket, not a file");
    QTest::newRow("a device") << QStringLiteral("/dev/null") << QStringLiteral("Not a file");
    QTest::newRow("in a missing folder") << QStringLiteral("missing") << QStringLiteral("No such file or directory");
}

void TestScriptRecorder::refusesWhatIsNoPlainFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QString path = kind;
    if (kind == u"folder")
        path = m_dir->path();
    else if (kind == u"missing")
        path = m_dir->filePath(QStringLiteral("missing/KAVEL1.IMG"));
    else if (kind == u"fifo") {
        path = m_dir->filePath(QStringLiteral("KAVEL1.IMG"));
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    }
    ScriptRecorder recorder;
    QVERIFY(!recorder.start(path));
    QVERIFY(!recorder.isRecording());
    QCOMPARE(recorder.errorString(), reason);
    recorder.record("D1");
}

// A script is read up to its first byte 26: the replay ends at that command, so it is said
// there, and the recording goes on.
void TestScriptRecorder::aByte26IsSaidAndRecorded()
{
    const QString path = m_dir->filePath(QStringLiteral("KAVEL1.IMG"));
    StderrCapture stderrLines;
    ScriptRecorder recorder;
    QSignalSpy warned(&recorder, &ScriptRecorder::warned);
    QVERIFY(recorder.start(path));
    recorder.record("D1");
    QCOMPARE(warned.count(), 0);
    recorder.record(QByteArray("Q\x1a\x05", 3));
    QCOMPARE(warned.count(), 1);
    recorder.record("D5");
    QCOMPARE(contents(path), QByteArray("D1Q\x1a\x05" "D5"));
    QCOMPARE(stderrLines.lines(),
             QStringList{QStringLiteral("tst_scriptrecorder: the command Q\\x1a\\x05 holds a byte 26: a replay of "
                                        "%1 ends there")
                             .arg(path)});
}

// A full disk (here a file size limit, which every file of this process meets): said once with
// what was kept, no part of a command left in the file, and the recording over.
void TestScriptRecorder::aFullFileStopsTheRecordingWithWholeCommands()
{
    const QString path = m_dir->filePath(QStringLiteral("KAVEL1.IMG"));
    rlimit saved{};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    const auto restore = qScopeGuard([&] {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);
    });
    // The caught standard error needs room under the limit too.
    const QByteArray first(1000, 'o');
    StderrCapture stderrLines;
    ScriptRecorder recorder;
    QVERIFY(recorder.start(path));
    recorder.record(first);
    rlimit small = saved;
    small.rlim_cur = rlim_t(first.size() + 10);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
    recorder.record("L1KAVEL 12345678\r");
    QVERIFY(!recorder.isRecording());
    recorder.record("D1");
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    QCOMPARE(contents(path), first);
    QCOMPARE(recorder.errorString(), QStringLiteral("File too large"));
    QCOMPARE(stderrLines.lines(),
             QStringList{QStringLiteral("tst_scriptrecorder: recording to %1 stopped: File too large; it keeps "
                                        "the 1000 bytes before")
                             .arg(path)});
}

// The unit never got a command that found no line, so a replay must not send it.
void TestScriptRecorder::recordsWhatReachedTheLineOnly()
{
    const QString path = m_dir->filePath(QStringLiteral("KAVEL1.IMG"));
    PtyPair pty;
    QVERIFY(pty.isValid());
    LineSession line(pty.slavePath(), nullptr);
    line.comm()->Loaded();
    QCOMPARE(line.comm()->lineState(), TComm::LineState::Open);
    QVERIFY(line.recorder()->start(path));
    QVERIFY(line.sender()->send(CommandBuffer(QByteArray("D1")), false));
    pty.closeMaster();
    QTRY_COMPARE_WITH_TIMEOUT(line.comm()->lineState(), TComm::LineState::Unplugged, 30000);
    QVERIFY(!line.sender()->send(CommandBuffer(QByteArray("D5")), false));
    QCOMPARE(contents(path), QByteArray("D1"));
    QCOMPARE(line.recorder()->bytes(), 2);
}

// S1 on the script being recorded: the replay sends what the file held as it began, once, and
// is said; the recording goes on, so it holds the setup and then its replay.
void TestScriptRecorder::aReplayOfTheRecordingEndsWithTheBytesItHeld()
{
    const QString path = m_dir->filePath(QStringLiteral("KAVEL1.IMG"));
    PtyPair pty;
    QVERIFY(pty.isValid());
    LineSession line(pty.slavePath(), nullptr);
    line.comm()->Loaded();
    QCOMPARE(line.comm()->lineState(), TComm::LineState::Open);
    QVERIFY(line.recorder()->start(path));
    const QByteArray setup("D1L1AB\r");
    QVERIFY(line.sender()->send(CommandBuffer(setup), false));
    QSignalSpy warned(line.recorder(), &ScriptRecorder::warned);
    StderrCapture stderrLines;
    Transmission job(*line.sender(), {SendItem{SendItem::Kind::Script, {}, path}});
    const Transmission::Outcome outcome = line.transmit(job);
    QCOMPARE(outcome.end, Transmission::End::Complete);
    QCOMPARE(outcome.sent, setup.size());
    QVERIFY(line.recorder()->isRecording());
    QCOMPARE(contents(path), setup + setup);
    const QString said = QStringLiteral("%1 is being recorded: its upload sends the %2 bytes it held as the upload "
                                        "began, and the recording goes on after them")
                             .arg(path)
                             .arg(setup.size());
    QCOMPARE(warned.count(), 1);
    QCOMPARE(warned.first().first().toString(), said);
    QCOMPARE(stderrLines.lines(), QStringList{QStringLiteral("tst_scriptrecorder: ") + said});
    // What reached the unit: the setup, then its replay a byte at a time, nothing more.
    QVERIFY(pty.waitForBytes(2 * setup.size()));
    pty.waitForQuiet();
    QCOMPARE(pty.receivedBytes(), setup + setup);
}

// Its file renamed or removed, or its folder gone: the bytes would go where nobody looks, so
// the recording stops and says so.
void TestScriptRecorder::aRecordingWhoseFileWentStops_data()
{
    QTest::addColumn<bool>("folder");
    QTest::newRow("the file removed") << false;
    QTest::newRow("its folder removed") << true;
}

void TestScriptRecorder::aRecordingWhoseFileWentStops()
{
    QFETCH(bool, folder);
    const QString where = m_dir->filePath(QStringLiteral("setups"));
    QVERIFY(QDir().mkpath(where));
    const QString path = where + QStringLiteral("/KAVEL1.IMG");
    ScriptRecorder recorder;
    QSignalSpy warned(&recorder, &ScriptRecorder::warned);
    QVERIFY(recorder.start(path));
    recorder.record("D1");
    QVERIFY(folder ? QDir(where).removeRecursively() : QFile::remove(path));
    StderrCapture stderrLines;
    recorder.record("D5");
    QVERIFY(!recorder.isRecording());
    QCOMPARE(recorder.ending(), QStringLiteral("lost"));
    const QString said = QStringLiteral("recording to %1 stopped: the file was renamed or removed, or its folder "
                                        "went; the 2 bytes recorded went with it")
                             .arg(path);
    QCOMPARE(warned.count(), 1);
    QCOMPARE(warned.first().first().toString(), said);
    QCOMPARE(stderrLines.lines(), QStringList{QStringLiteral("tst_scriptrecorder: ") + said});
    QVERIFY(!QFile::exists(path));
}

// Through a link too: the words say it is the line's own device, not only that it is no file.
void TestScriptRecorder::refusesTheLinesOwnDevice()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    const QString link = m_dir->filePath(QStringLiteral("KAVEL1.IMG"));
    QVERIFY(QFile::link(pty.slavePath(), link));
    ScriptRecorder recorder;
    recorder.setLineDevice([&pty] { return pty.slavePath(); });
    QVERIFY(!recorder.start(link));
    QCOMPARE(recorder.errorString(),
             QStringLiteral("It is COM2's own device (%1): its records would go to the unit").arg(pty.slavePath()));
}

QTEST_GUILESS_MAIN(TestScriptRecorder)
#include "tst_scriptrecorder.moc"
