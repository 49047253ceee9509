// SPDX-License-Identifier: GPL-3.0-or-later
// The one loop that streams a script: how far it goes and why it ended.
#include "ScriptReader.h"
#include "ScriptStream.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Makes the enum a type a QVariant can hold, which is how the expected ending travels from
// addColumn to QFETCH.
Q_DECLARE_METATYPE(ScriptStream::Result::End)

class TestScriptStream : public QObject
{
    Q_OBJECT

private slots:
    void endsWithItsReason_data();
    void endsWithItsReason();
};

void TestScriptStream::endsWithItsReason_data()
{
    using End = ScriptStream::Result::End;
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("lineGoneAt"); // the byte whose send fails; -1 for none
    QTest::addColumn<int>("stopAt");     // the byte before which a stop is asked; -1 for none
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<End>("end");

    QTest::newRow("to the end of the file") << QByteArray("abc") << -1 << -1 << QByteArray("abc") << End::Complete;
    QTest::newRow("an empty file") << QByteArray() << -1 << -1 << QByteArray() << End::Complete;
    // The literal is split because a hex escape takes each hex digit that follows: "\x1acd" would
    // be read as one escape, too large for a char.
    QTest::newRow("to its first Ctrl-Z") << QByteArray("ab\x1a" "cd") << -1 << -1 << QByteArray("ab") << End::ControlZ;
    // With "abcdef" and 2, the sink takes a and b; the third call finds two bytes in line and
    // refuses, so "ab" is what went out.
    QTest::newRow("the line gone at the third byte") << QByteArray("abcdef") << 2 << -1 << QByteArray("ab")
                                                     << End::LineGone;
    QTest::newRow("stopped before the fourth byte") << QByteArray("abcdef") << -1 << 3 << QByteArray("abc")
                                                    << End::Stopped;
    QTest::newRow("stopped before the first byte") << QByteArray("abc") << -1 << 0 << QByteArray() << End::Stopped;
}

void TestScriptStream::endsWithItsReason()
{
    QFETCH(QByteArray, body);
    QFETCH(int, lineGoneAt);
    QFETCH(int, stopAt);
    QFETCH(QByteArray, sent);
    QFETCH(ScriptStream::Result::End, end);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("KAVEL1.IMG"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(body);
    // Closing writes out what QFile buffered; before that, the reader could find the file still
    // empty.
    file.close();
    Script::Reader script;
    QCOMPARE(script.open(path), Script::Error::None);

    QByteArray line;
    QList<qint64> progress;
    ScriptStream::Hooks hooks;
    // A stop is judged by the bytes already taken: with 3 it is asked once "abc" is in line, with
    // 0 before the first byte, and a negative value never asks.
    hooks.stopRequested = [&] { return stopAt >= 0 && line.size() >= stopAt; };
    hooks.progress = [&](qint64 count) { progress.append(count); };
    const ScriptStream::Result result = ScriptStream::run(
        script,
        [&](char byte) {
            // A size is never negative, so -1 refuses nothing.
            if (line.size() == lineGoneAt)
                return false;
            line.append(byte);
            return true;
        },
        hooks);

    QCOMPARE(result.end, end);
    QCOMPARE(line, sent);
    QCOMPARE(result.sent, qint64(sent.size()));
    // The gauge hears of every byte that went out, and of no other.
    QCOMPARE(progress.size(), sent.size());
    // last() needs a non-empty list, and two rows send nothing at all.
    if (!progress.isEmpty())
        QCOMPARE(progress.last(), qint64(sent.size()));
}

// No application object is made: nothing here waits in an event loop.
QTEST_APPLESS_MAIN(TestScriptStream)
#include "tst_scriptstream.moc"
