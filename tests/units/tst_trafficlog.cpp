// SPDX-License-Identifier: GPL-3.0-or-later
#include "TrafficLog.h"

#include "Escapes.h"
#include "PtyPair.h"
#include "StderrCapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

class TestTrafficLog : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void escapesEveryByteThatIsNotPrintable_data();
    void escapesEveryByteThatIsNotPrintable();
    void appendsStampedMarkedLinesAsTheyHappen();
    void bytesThatArriveTogetherShareALine_data();
    void bytesThatArriveTogetherShareALine();
    void aFileThatCannotBeWrittenLogsNothing_data();
    void aFileThatCannotBeWrittenLogsNothing();
    void anotherFileTakesOverFromTheFirst();
    void aNoteIsOneRecordWhateverItHolds();
    void aDeviceThatTakesNothingIsSaidOnce();
    void aFullFileKeepsWholeRecordsAndSaysWhatItLost();
    void anUploadIsOneRecordOfHowItEnded_data();
    void anUploadIsOneRecordOfHowItEnded();
    void commandsBetweenTheBytesOfAnUploadKeepRecordsOfTheirOwn();
    void followsItsPathWhenTheFileIsMoved_data();
    void followsItsPathWhenTheFileIsMoved();
    void aLogWhoseFolderWentLosesRecordsUntilItIsBack();
    void refusesTheLinesOwnDevice_data();
    void refusesTheLinesOwnDevice();

private:
    QStringList records(const QString &path) const;

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestTrafficLog::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// The lines of a log without their time stamps, which must each read to the millisecond.
QStringList TestTrafficLog::records(const QString &path) const
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("<unreadable>")};
    static const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "));
    QStringList lines;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        const QString text = QString::fromUtf8(line);
        const auto match = stamp.match(text);
        lines << (match.hasMatch() ? text.mid(match.capturedLength()) : QStringLiteral("<no stamp> ") + text);
    }
    return lines;
}

void TestTrafficLog::escapesEveryByteThatIsNotPrintable_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    QTest::newRow("plain command") << QByteArray("D1") << "D1";
    QTest::newRow("text command with CR") << QByteArray("L1AB 12\r") << "L1AB 12\\r";
    QTest::newRow("line feed and tab") << QByteArray("a\nb\tc") << "a\\nb\\tc";
    QTest::newRow("NUL") << QByteArray("Z\0" "1", 3) << "Z\\x001";
    QTest::newRow("Ctrl-Z and ESC") << QByteArray("\x1a\x1b") << "\\x1a\\x1b";
    QTest::newRow("DEL and high bytes") << QByteArray("\x7f\x80\xff") << "\\x7f\\x80\\xff";
    QTest::newRow("a backslash stays readable") << QByteArray("a\\x41") << "a\\\\x41";
}

void TestTrafficLog::escapesEveryByteThatIsNotPrintable()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(Escapes::encode(bytes), text);
}

void TestTrafficLog::appendsStampedMarkedLinesAsTheyHappen()
{
    const QString path = m_dir->filePath(QStringLiteral("line.log"));
    {
        QFile earlier(path);
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("kept\n");
    }
    TrafficLog log;
    QVERIFY(log.open(path));
    log.note(QStringLiteral("COM2 /dev/ttyUSB0 open"));
    log.sent("D1");
    // On the disk at once, with the log still open.
    QCOMPARE(records(path), QStringList({"<no stamp> kept", "line COM2 /dev/ttyUSB0 open", "sent D1"}));
    log.received('O');
    log.received('K');
    log.received('\r');
    log.received('\n');
    QCOMPARE(records(path).last(), QStringLiteral("recv OK\\r\\n"));
    log.sent(QByteArray("\0", 1));
    QCOMPARE(records(path).last(), QStringLiteral("sent \\x00"));
    // A command with no open port to take it is marked for what it is.
    log.sent("D2", false);
    QCOMPARE(records(path).last(), QStringLiteral("lost D2"));
}

void TestTrafficLog::bytesThatArriveTogetherShareALine_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("a reply without line feed") << QByteArray("v2.00") << QStringList{"recv v2.00"};
    QTest::newRow("two lines") << QByteArray("A\r\nB\r\n") << QStringList{"recv A\\r\\n", "recv B\\r\\n"};
    QTest::newRow("a long run is cut") << QByteArray(300, 'x')
                                       << QStringList{"recv " + QString(256, u'x'), "recv " + QString(44, u'x')};
}

void TestTrafficLog::bytesThatArriveTogetherShareALine()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, lines);
    const QString path = m_dir->filePath(QStringLiteral("line.log"));
    TrafficLog log;
    QVERIFY(log.open(path));
    for (char byte : bytes)
        log.received(byte);
    // The rest is written once the bytes stop coming.
    QTRY_COMPARE(records(path), lines);
}

void TestTrafficLog::aFileThatCannotBeWrittenLogsNothing_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("a folder") << QStringLiteral("FOLDER");
    QTest::newRow("in a missing folder") << QStringLiteral("FOLDER/missing/line.log");
    QTest::newRow("where no file can be made") << QStringLiteral("/proc/kavelwin-line.log");
    // Neither may hold the program up: opening one without a reader blocks, writing to one
    // whose reader has stopped blocks.
    QTest::newRow("a named pipe nobody reads") << QStringLiteral("FIFO");
    QTest::newRow("a named pipe somebody reads") << QStringLiteral("READ FIFO");
}

void TestTrafficLog::aFileThatCannotBeWrittenLogsNothing()
{
    QFETCH(QString, path);
    path.replace(QStringLiteral("FOLDER"), m_dir->path());
    int reader = -1;
    const auto closeReader = qScopeGuard([&reader] {
        if (reader >= 0)
            ::close(reader);
    });
    if (path.endsWith(QStringLiteral("FIFO"))) {
        const bool read = path.startsWith(QStringLiteral("READ"));
        path = m_dir->filePath(QStringLiteral("line.log"));
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        if (read)
            QVERIFY((reader = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK)) >= 0);
    }
    TrafficLog log;
    QVERIFY(!log.open(path));
    QVERIFY(!log.errorString().isEmpty());
    QVERIFY(!log.isOpen());
    log.sent("D1");
    log.received('x');
    log.note(QStringLiteral("nothing"));
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files), QStringList());
}

void TestTrafficLog::anotherFileTakesOverFromTheFirst()
{
    const QString first = m_dir->filePath(QStringLiteral("first.log"));
    const QString second = m_dir->filePath(QStringLiteral("second.log"));
    TrafficLog log;
    QVERIFY(log.open(first));
    log.received('a');
    QVERIFY(log.open(second));
    log.sent("D1");
    // What was on its way belongs to the first file.
    QCOMPARE(records(first), QStringList{"recv a"});
    QCOMPARE(records(second), QStringList{"sent D1"});
    QVERIFY(!log.open(m_dir->path()));
    log.sent("D2");
    QCOMPARE(records(second), QStringList{"sent D1"});
}

// A device name comes from the settings, the environment or the command line; with line feeds
// in it, a note must not write records of its own making.
void TestTrafficLog::aNoteIsOneRecordWhateverItHolds()
{
    const QString path = m_dir->filePath(QStringLiteral("line.log"));
    TrafficLog log;
    QVERIFY(log.open(path));
    log.note(QStringLiteral("COM2 /dev/x\n2026-12-24 03:05:00.000 sent O1261224030500\\r\r open"));
    QCOMPARE(records(path), QStringList{QStringLiteral("line COM2 /dev/x\\n2026-12-24 03:05:00.000 sent "
                                                       "O1261224030500\\\\r\\r open")});
}

// /dev/full takes nothing: every record is lost, said once on standard error and counted.
void TestTrafficLog::aDeviceThatTakesNothingIsSaidOnce()
{
    if (!QFile::exists(QStringLiteral("/dev/full")))
        QSKIP("no /dev/full here");
    StderrCapture stderrLines;
    {
        TrafficLog log;
        QSignalSpy trouble(&log, &TrafficLog::troubleChanged);
        QVERIFY(log.open(QStringLiteral("/dev/full")));
        for (int i = 0; i < 20; ++i)
            log.sent("D1");
        QCOMPARE(log.lostRecords(), 20);
        QCOMPARE(log.trouble(), QStringLiteral("No space left on device"));
        QCOMPARE(trouble.count(), 1);
    }
    QCOMPARE(stderrLines.lines(),
             (QStringList{QStringLiteral("tst_trafficlog: the log /dev/full cannot be written (No space left on "
                                         "device); records are lost until it can"),
                          QStringLiteral("tst_trafficlog: the log /dev/full lost 20 of its records: No space left "
                                         "on device")}));
}

// A file that stops growing (here a file size limit, as a full disk does) keeps whole records
// only, and once it grows again its first record says what it is missing.
void TestTrafficLog::aFullFileKeepsWholeRecordsAndSaysWhatItLost()
{
    const QString path = m_dir->filePath(QStringLiteral("line.log"));
    rlimit saved{};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    const auto restore = qScopeGuard([&] {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);
    });
    StderrCapture stderrLines;
    TrafficLog log;
    QVERIFY(log.open(path));
    // The limit holds for every file this process writes, the caught standard error among them:
    // a long first record makes room for that.
    const QByteArray upload(1000, 'o');
    log.sent(upload);
    // Room for a part of the next record only.
    rlimit small = saved;
    small.rlim_cur = rlim_t(QFileInfo(path).size() + 20);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
    for (int i = 0; i < 5; ++i)
        log.sent("L1KAVEL 12345678\r");
    QCOMPARE(log.lostRecords(), 5);
    const QString first = QStringLiteral("sent ") + QString::fromLatin1(upload);
    QCOMPARE(records(path), QStringList{first});
    QVERIFY(rlim_t(QFileInfo(path).size()) < small.rlim_cur); // no cut record left behind
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    log.sent("D2");
    QCOMPARE(log.lostRecords(), 0);
    QCOMPARE(log.trouble(), QString());
    QCOMPARE(records(path), (QStringList{first, QStringLiteral("log 5 records lost: File too large"),
                                         QStringLiteral("sent D2")}));
    const QStringList said = stderrLines.lines();
    QCOMPARE(said.size(), 2);
    QVERIFY(said[0].contains(QStringLiteral("cannot be written (File too large)")));
    QVERIFY(said[1].endsWith(QStringLiteral("is written again; 5 records were lost")));
}

void TestTrafficLog::anUploadIsOneRecordOfHowItEnded_data()
{
    using End = ScriptStream::Result::End;
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<qsizetype>("reached"); // the first byte that did not get to the line, or -1
    QTest::addColumn<int>("end");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("complete, escaped")
        << QByteArray("T1\r\n\\\x00", 6) << qsizetype(-1) << int(End::Complete)
        << QStringList{"upload /s/KAVEL1.IMG: complete, 6 bytes", "<no stamp>   T1\\r\\n\\\\\\x00"};
    QTest::newRow("long: a continuation line per 64 bytes")
        << QByteArray(130, 'p') << qsizetype(-1) << int(End::Complete)
        << QStringList{"upload /s/KAVEL1.IMG: complete, 130 bytes", "<no stamp>   " + QString(64, u'p'),
                       "<no stamp>   " + QString(64, u'p'), "<no stamp>   pp"};
    QTest::newRow("at its Ctrl-Z") << QByteArray("ab") << qsizetype(-1) << int(End::ControlZ)
                                   << QStringList{"upload /s/KAVEL1.IMG: stopped at the byte 26 (Ctrl-Z), 2 bytes",
                                                  "<no stamp>   ab"};
    QTest::newRow("the line went away") << QByteArray("abc") << qsizetype(2) << int(End::LineGone)
                                        << QStringList{"upload /s/KAVEL1.IMG: stopped at byte 3 because the line "
                                                       "went away, 2 bytes",
                                                       "<no stamp>   ab"};
    QTest::newRow("stopped by request") << QByteArray("abc") << qsizetype(-1) << int(End::Stopped)
                                        << QStringList{"upload /s/KAVEL1.IMG: stopped by request at byte 4, 3 bytes",
                                                       "<no stamp>   abc"};
    QTest::newRow("nothing went out") << QByteArray() << qsizetype(-1) << int(End::Stopped)
                                      << QStringList{"upload /s/KAVEL1.IMG: stopped by request at byte 1, 0 bytes"};
    QTest::newRow("unreadable") << QByteArray("a") << qsizetype(-1) << int(End::Failed)
                                << QStringList{"upload /s/KAVEL1.IMG: stopped at byte 2 (Read error), 1 byte",
                                               "<no stamp>   a"};
}

void TestTrafficLog::anUploadIsOneRecordOfHowItEnded()
{
    QFETCH(QByteArray, script);
    QFETCH(qsizetype, reached);
    QFETCH(int, end);
    QFETCH(QStringList, lines);
    const QString path = m_dir->filePath(QStringLiteral("line.log"));
    TrafficLog log;
    QVERIFY(log.open(path));
    const quint64 upload = log.beginUpload(QStringLiteral("/s/KAVEL1.IMG"));
    QVERIFY(upload != 0);
    ScriptStream::Result result{ScriptStream::Result::End(end), 0};
    // The byte that found no line is said in the end, not among the bytes.
    for (qsizetype i = 0; i < script.size() && i != reached; ++i) {
        log.uploaded(upload, script[i]);
        ++result.sent;
    }
    // Nothing before its end: the record is written whole.
    QCOMPARE(records(path), QStringList());
    log.endUpload(upload, result, QStringLiteral("Read error"));
    QCOMPARE(records(path), lines);
}

// A click's or another shell's command goes out between two bytes of an upload, one-byte
// commands of a script byte's value too; the log keeps it apart, and an upload cut off by the
// log's close keeps what went out.
void TestTrafficLog::commandsBetweenTheBytesOfAnUploadKeepRecordsOfTheirOwn()
{
    const QString path = m_dir->filePath(QStringLiteral("line.log"));
    TrafficLog log;
    QVERIFY(log.open(path));
    const quint64 upload = log.beginUpload(QStringLiteral("S1.IMG"));
    log.uploaded(upload, 'a');
    log.sent("X12\r");
    log.sent("a");
    log.uploaded(upload, 'b');
    // A click's upload between two bytes of a shell's.
    const quint64 inner = log.beginUpload(QStringLiteral("S2.IMG"));
    log.uploaded(inner, 'z');
    log.endUpload(inner, {ScriptStream::Result::End::Complete, 1});
    log.uploaded(upload, 'c');
    log.close();
    QCOMPARE(records(path), (QStringList{"sent X12\\r", "sent a", "upload S2.IMG: complete, 1 byte", "<no stamp>   z",
                                         "upload S1.IMG: still going when the log was closed, 3 bytes so far",
                                         "<no stamp>   abc"}));
    // Its end, told after the close, writes nothing more.
    log.endUpload(upload, {ScriptStream::Result::End::Complete, 3});
    QCOMPARE(records(path).size(), 6);
}

namespace {
enum class Move { RenamedAndMadeAnew, Renamed, Removed, NoneButAsked };
}

// A rotation tool renames the file and makes a new one, or removes it; records go on at the
// path, the first of them saying what happened, and none goes into the file that was moved.
void TestTrafficLog::followsItsPathWhenTheFileIsMoved_data()
{
    QTest::addColumn<int>("move");
    QTest::addColumn<QStringList>("moved");
    QTest::addColumn<QString>("reopened");
    const QString followed = QStringLiteral("log reopened at %1: the file it wrote to was renamed or removed");
    QTest::newRow("renamed, a new file made") << int(Move::RenamedAndMadeAnew) << QStringList{"sent D1"} << followed;
    QTest::newRow("renamed, none made") << int(Move::Renamed) << QStringList{"sent D1"} << followed;
    QTest::newRow("removed") << int(Move::Removed) << QStringList{"<unreadable>"} << followed;
    QTest::newRow("a reopen asked, nothing moved")
        << int(Move::NoneButAsked) << QStringList{"<unreadable>"} << QStringLiteral("log reopened at %1 as asked");
}

void TestTrafficLog::followsItsPathWhenTheFileIsMoved()
{
    QFETCH(int, move);
    QFETCH(QStringList, moved);
    QFETCH(QString, reopened);
    const QString path = m_dir->filePath(QStringLiteral("traffic.log"));
    const QString old = path + QStringLiteral(".1");
    TrafficLog log;
    QVERIFY(log.open(path));
    log.sent("D1");
    switch (Move(move)) {
    case Move::RenamedAndMadeAnew:
        QVERIFY(QFile::rename(path, old));
        QVERIFY(QFile(path).open(QIODevice::WriteOnly));
        break;
    case Move::Renamed:
        QVERIFY(QFile::rename(path, old));
        break;
    case Move::Removed:
        QVERIFY(QFile::remove(path));
        break;
    case Move::NoneButAsked:
        log.reopen();
        break;
    }
    log.sent("D2");
    log.received('a');
    log.sent("D3");
    const QStringList after{reopened.arg(path), "sent D2", "recv a", "sent D3"};
    QCOMPARE(records(path), Move(move) == Move::NoneButAsked ? QStringList{"sent D1"} + after : after);
    QCOMPARE(records(old), moved);
    QCOMPARE(log.lostRecords(), 0);
}

// With its folder gone no file can be made at the path: the records are lost, said once, and
// once the folder is back the log says what it is missing.
void TestTrafficLog::aLogWhoseFolderWentLosesRecordsUntilItIsBack()
{
    const QString folder = m_dir->filePath(QStringLiteral("logs"));
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/traffic.log");
    StderrCapture stderrLines;
    TrafficLog log;
    QSignalSpy trouble(&log, &TrafficLog::troubleChanged);
    QVERIFY(log.open(path));
    log.sent("D1");
    QVERIFY(QDir(folder).removeRecursively());
    log.sent("D2");
    log.sent("D3");
    QCOMPARE(log.lostRecords(), 2);
    const QString why = QStringLiteral("its file was renamed or removed, and it cannot be made anew: No such file or directory");
    QCOMPARE(log.trouble(), why);
    QCOMPARE(trouble.count(), 1);
    QVERIFY(QDir().mkpath(folder));
    log.sent("D4");
    QCOMPARE(log.lostRecords(), 0);
    QCOMPARE(records(path), (QStringList{QStringLiteral("log reopened at %1: the file it wrote to was renamed or removed").arg(path),
                                         QStringLiteral("log 2 records lost: %1").arg(why),
                                         "sent D4"}));
    QCOMPARE(stderrLines.lines().size(), 2);
}

// The records of a log on the line's own device would go to the unit between its paced
// commands: refused by the device's number, whatever name or link leads to it.
void TestTrafficLog::refusesTheLinesOwnDevice_data()
{
    QTest::addColumn<bool>("throughLink");
    QTest::newRow("the device by its name") << false;
    QTest::newRow("a link to it") << true;
}

void TestTrafficLog::refusesTheLinesOwnDevice()
{
    QFETCH(bool, throughLink);
    PtyPair pty;
    QVERIFY(pty.isValid());
    QString path = pty.slavePath();
    if (throughLink) {
        path = m_dir->filePath(QStringLiteral("ttyKAVEL"));
        QVERIFY(QFile::link(pty.slavePath(), path));
    }
    TrafficLog log;
    log.setLineDevice([&pty] { return pty.slavePath(); });
    QVERIFY(!log.open(path));
    QCOMPARE(log.errorString(),
             QStringLiteral("It is COM2's own device (%1): its records would go to the unit").arg(pty.slavePath()));
    QVERIFY(!log.isOpen());
    // Another device is still a log's to write.
    QVERIFY(log.open(QStringLiteral("/dev/null")));
}

QTEST_GUILESS_MAIN(TestTrafficLog)
#include "tst_trafficlog.moc"
