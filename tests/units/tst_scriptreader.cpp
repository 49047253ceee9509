// SPDX-License-Identifier: GPL-3.0-or-later
#include "ScriptReader.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

// The script reader alone: no window, the real file system.
class TestScriptReader : public QObject
{
    Q_OBJECT

private slots:
    // QTest calls this before each test and each data row, and cleanup() after it, so every row
    // starts in an empty folder of its own.
    void init();
    void cleanup();

    void readsUpToTheFirstCtrlZ_data();
    void readsUpToTheFirstCtrlZ();
    void refusesWhatIsNoScript_data();
    void refusesWhatIsNoScript();
    void findsAFixedNameWhateverItsCase();
    void findsAFixedNameThatIsNoOrdinaryFile();
    void findsAFixedNameBesideNamesThatAreNoText();
    void givesEachErrorItsWords_data();
    void givesEachErrorItsWords();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_previous;
};

void TestScriptReader::init()
{
    // Must be read before the folder changes, since cleanup() goes back to it. The tests then use
    // bare file names, and findFixed(), which is given no folder, looks in the temporary one.
    m_previous = QDir::currentPath();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir::setCurrent(m_dir->path()));
}

void TestScriptReader::cleanup()
{
    // Leave the folder before it is deleted. Otherwise the process would stand in a folder that no
    // longer exists, and the next init() would have no usable path to save.
    QDir::setCurrent(m_previous);
    m_dir.reset();
}

namespace {
// A failed check in here marks the test as failed but returns only from this helper, not from its
// caller. The file is closed when the helper ends.
void writeFile(const QString &name, const QByteArray &bytes)
{
    QFile file(name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Stops at the first negative value, which may be the end or a failure, so the caller checks which
// it was. Byte 0xff has to arrive as 255, or it would end the loop early.
QByteArray readAll(Script::Reader &reader)
{
    QByteArray sent;
    for (int byte; (byte = reader.next()) >= 0;)
        sent.append(char(byte));
    return sent;
}
} // namespace

void TestScriptReader::readsUpToTheFirstCtrlZ_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("sent");
    QByteArray big(10000, 'x');
    // Byte 26 is Ctrl-Z. It stands at index 9000, so exactly the 9000 bytes before it are
    // expected.
    big[9000] = 26;
    QTest::newRow("empty") << QByteArray() << QByteArray();
    // The literal is in two parts because D and 1 are hex digits and would otherwise be read as
    // part of the \x escape.
    QTest::newRow("byte 26 first") << QByteArray("\x1a" "D1") << QByteArray();
    // The length is given because the NUL would end the string after four bytes.
    QTest::newRow("CR LF, NUL and high bytes as they are") << QByteArray("L1\r\n\0\x80\xff", 7) << QByteArray("L1\r\n\0\x80\xff", 7);
    QTest::newRow("byte 26 beyond the first read") << big << big.left(9000);
}

void TestScriptReader::readsUpToTheFirstCtrlZ()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, sent);
    writeFile(QStringLiteral("s.IMG"), file);
    Script::Reader reader;
    QCOMPARE(reader.open(QStringLiteral("s.IMG")), Script::Error::None);
    // The size is that of the whole file, including what follows byte 26: 10000 in the last row,
    // though only 9000 bytes are sent.
    QCOMPARE(reader.size(), file.size());
    QCOMPARE(readAll(reader), sent);
    QCOMPARE(reader.next(), Script::Reader::kEnd); // stays at the end
    QCOMPARE(reader.close(), Script::Error::None);
}

void TestScriptReader::refusesWhatIsNoScript_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<Script::Error>("error");
    QTest::newRow("missing file") << "nosuch.IMG" << Script::Error::FileNotFound;
    // A missing folder gives a different error from a missing file in a folder that exists.
    QTest::newRow("missing folder") << "nofolder/x.IMG" << Script::Error::InvalidFilename;
    // Opening a FIFO to read normally blocks until someone writes, so the reader has to refuse it
    // without waiting.
    QTest::newRow("FIFO") << "fifo.IMG" << Script::Error::AccessDenied;
    QTest::newRow("device") << "/dev/zero" << Script::Error::AccessDenied;
    QTest::newRow("symlink to a device") << "zero.IMG" << Script::Error::AccessDenied;
    QTest::newRow("directory") << "dir.IMG" << Script::Error::AccessDenied;
    QTest::newRow("unreadable") << "locked.IMG" << Script::Error::AccessDenied;
}

void TestScriptReader::refusesWhatIsNoScript()
{
    QFETCH(QString, path);
    QFETCH(Script::Error, error);
    // All the obstacles are made for every row, whichever one it opens. That works because each
    // row has a new folder; mkfifo fails on a name already taken.
    QCOMPARE(::mkfifo("fifo.IMG", 0600), 0);
    QCOMPARE(::symlink("/dev/zero", "zero.IMG"), 0);
    QVERIFY(QDir().mkdir(QStringLiteral("dir.IMG")));
    writeFile(QStringLiteral("locked.IMG"), "D1");
    QVERIFY(QFile::setPermissions(QStringLiteral("locked.IMG"), {}));
    // Root can read a file without any permission bits, so that row proves nothing there and is
    // skipped. The other rows still run.
    if (path == u"locked.IMG" && ::access("locked.IMG", R_OK) == 0)
        QSKIP("this user reads files whatever their permissions");

    Script::Reader reader;
    QCOMPARE(reader.open(path), error);
    QCOMPARE(reader.error(), error);
    // After a failed open, next() reports a failure and not the end, so a refused file cannot pass
    // for an empty script.
    QCOMPARE(reader.next(), Script::Reader::kFailed);
}

void TestScriptReader::findsAFixedNameWhateverItsCase()
{
    writeFile(QStringLiteral("kavel2.img"), "D2");
    // The name comes back as it is spelled on disk, since on a file system that tells case apart
    // only that spelling can be opened.
    QCOMPARE(Script::findFixed(QStringLiteral("KAVEL2.IMG")), QStringLiteral("kavel2.img"));
    QCOMPARE(Script::findFixed(QStringLiteral("KAVEL3.IMG")), QString());
}

void TestScriptReader::findsAFixedNameThatIsNoOrdinaryFile()
{
    // Missing alike, whatever else stands under the name; a link to a script counts.
    QCOMPARE(::mkfifo("kavel1.img", 0600), 0);
    // This name matches even in case, so only what the link leads to can rule it out.
    QCOMPARE(::symlink("/dev/zero", "KAVEL2.IMG"), 0);
    QVERIFY(QDir().mkdir(QStringLiteral("Kavel3.img")));
    writeFile(QStringLiteral("real.IMG"), "D4");
    QCOMPARE(::symlink("real.IMG", "kavel4.IMG"), 0);
    QCOMPARE(Script::findFixed(QStringLiteral("KAVEL1.IMG")), QString());
    QCOMPARE(Script::findFixed(QStringLiteral("KAVEL2.IMG")), QString());
    QCOMPARE(Script::findFixed(QStringLiteral("KAVEL3.IMG")), QString());
    // The result is the link's own name, not that of the file it points to.
    QCOMPARE(Script::findFixed(QStringLiteral("KAVEL4.IMG")), QStringLiteral("kavel4.IMG"));
}

void TestScriptReader::findsAFixedNameBesideNamesThatAreNoText()
{
    writeFile(QFile::decodeName("\xff\xfe.IMG"), "junk");
    writeFile(QStringLiteral("Kavel4.Img"), "D4");
    QCOMPARE(Script::findFixed(QStringLiteral("KAVEL4.IMG")), QStringLiteral("Kavel4.Img"));
}

void TestScriptReader::givesEachErrorItsWords_data()
{
    QTest::addColumn<Script::Error>("error");
    QTest::addColumn<int>("systemError");
    QTest::addColumn<QString>("message");
    QTest::newRow("not found") << Script::Error::FileNotFound << 0 << "File not found";
    QTest::newRow("bad name") << Script::Error::InvalidFilename << 0 << "Invalid filename";
    QTest::newRow("too many") << Script::Error::TooManyOpenFiles << 0 << "Too many open files";
    QTest::newRow("denied") << Script::Error::AccessDenied << 0 << "File access denied";
    QTest::newRow("drive") << Script::Error::InvalidDrive << 0 << "Invalid drive";
    // The only row with a system error number, because only this message includes it. The expected
    // text is built from EIO, so it follows the platform's value.
    QTest::newRow("other") << Script::Error::IoError << int(EIO) << QStringLiteral("I/O error %1").arg(EIO);
}

void TestScriptReader::givesEachErrorItsWords()
{
    QFETCH(Script::Error, error);
    QFETCH(int, systemError);
    QFETCH(QString, message);
    QCOMPARE(Script::messageFor(error, systemError), message);
}

QTEST_GUILESS_MAIN(TestScriptReader)
#include "tst_scriptreader.moc"
