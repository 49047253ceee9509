// SPDX-License-Identifier: GPL-3.0-or-later
#include "TrafficLog.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

// Each test writes through a TrafficLog into a new temporary folder and reads the file back from
// disk. records() strips the time stamps, so the lines can be compared as fixed text.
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
    // A marker instead of an empty list, so that an unreadable file cannot pass for an empty log.
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("<unreadable>")};
    // The pattern includes the blank after the milliseconds, so cutting off the match leaves the
    // line starting at its marker, such as sent or recv.
    static const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "));
    QStringList lines;
    for (const QByteArray &line : file.readAll().split('\n')) {
        // The newline that ends the last record leaves an empty piece behind it.
        if (line.isEmpty())
            continue;
        const QString text = QString::fromUtf8(line);
        const auto match = stamp.match(text);
        // A line without a stamp is kept and marked, so it spoils the comparison unless a test
        // expects it.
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
    // The literal is split because \01 would be read as a single octal escape. The length 3 keeps
    // the NUL, and in the result just the two digits after x belong to the escape; the 1 is text.
    QTest::newRow("NUL") << QByteArray("Z\0" "1", 3) << "Z\\x001";
    QTest::newRow("Ctrl-Z and ESC") << QByteArray("\x1a\x1b") << "\\x1a\\x1b";
    QTest::newRow("DEL and high bytes") << QByteArray("\x7f\x80\xff") << "\\x7f\\x80\\xff";
    // These bytes are a backslash, x, 4 and 1 after the a, not the byte 0x41. Doubling the
    // backslash keeps the two cases apart in the log.
    QTest::newRow("a backslash stays readable") << QByteArray("a\\x41") << "a\\\\x41";
}

void TestTrafficLog::escapesEveryByteThatIsNotPrintable()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(TrafficLog::escaped(bytes), text);
}

void TestTrafficLog::appendsStampedMarkedLinesAsTheyHappen()
{
    const QString path = m_dir->filePath(QStringLiteral("line.log"));
    {
        // The block closes this file before the log opens it. The line must survive, so the log
        // has to append.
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
    // Four separate bytes become one record, and the line feed completes it: the line is in the
    // file without any wait.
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

    // No line feed ends this one, so the record is written because the bytes stop, not because a
    // line is complete.
    QTest::newRow("a reply without line feed") << QByteArray("v2.00") << QStringList{"recv v2.00"};
    QTest::newRow("two lines") << QByteArray("A\r\nB\r\n") << QStringList{"recv A\\r\\n", "recv B\\r\\n"};
    // A record holds at most 256 bytes, so 300 become 256 + 44.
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
    // FOLDER is a placeholder that the test fills in, because init() makes the temporary folder
    // after these rows are built.
    QTest::newRow("a folder") << QStringLiteral("FOLDER");
    QTest::newRow("in a missing folder") << QStringLiteral("FOLDER/missing/line.log");
    // The proc file system takes no new files, not even from root.
    QTest::newRow("where no file can be made") << QStringLiteral("/proc/kavelwin-line.log");
}

void TestTrafficLog::aFileThatCannotBeWrittenLogsNothing()
{
    QFETCH(QString, path);
    path.replace(QStringLiteral("FOLDER"), m_dir->path());
    TrafficLog log;
    QVERIFY(!log.open(path));
    QVERIFY(!log.errorString().isEmpty());
    QVERIFY(!log.isOpen());
    // After the failed open these calls must simply do nothing: no crash, and no file in the
    // folder.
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
    // The a has no line feed yet, so it is still pending here. Opening another file must write it
    // to the first one before switching.
    QVERIFY(log.open(second));
    log.sent("D1");
    // What was on its way belongs to the first file.
    QCOMPARE(records(first), QStringList{"recv a"});
    QCOMPARE(records(second), QStringList{"sent D1"});
    // A folder cannot be opened for writing. The failed attempt also ends logging to the second
    // file, so D2 must not turn up there.
    QVERIFY(!log.open(m_dir->path()));
    log.sent("D2");
    QCOMPARE(records(second), QStringList{"sent D1"});
}

QTEST_GUILESS_MAIN(TestTrafficLog)
#include "tst_trafficlog.moc"
