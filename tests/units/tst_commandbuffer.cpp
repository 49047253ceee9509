// SPDX-License-Identifier: GPL-3.0-or-later
#include "CommandBuffer.h"

#include <QTest>

// Checks that a CommandBuffer holds no more than thirty bytes, drops what comes after them, and
// gives back zeros and high bytes unchanged. The table test fills the buffer by assignment and
// then by +=, so both ways in are held to the limit; the other test builds it from a whole array.
class TestCommandBuffer : public QObject
{
    Q_OBJECT

private slots:
    void keepsAtMostThirtyBytes_data();
    void keepsAtMostThirtyBytes();
    void holdsEveryByteValue();
};

void TestCommandBuffer::keepsAtMostThirtyBytes_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("appended");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("empty") << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("35 chars: first 30") << QByteArray(35, 'a') + "" << QByteArray() << QByteArray(30, 'a');
    QTest::newRow("30 chars + CR: unchanged") << QByteArray(30, 'b') << QByteArray("\r") << QByteArray(30, 'b');
    QTest::newRow("28 chars + CR: CR kept") << QByteArray(28, 'c') << QByteArray("\r") << QByteArray(28, 'c') + "\r";
    // An append that does not fit is cut, not refused: 29 bytes leave room for one, so only the x
    // goes in.
    QTest::newRow("29 + 3: cut to 30") << QByteArray(29, 'd') << QByteArray("xyz") << QByteArray(29, 'd') + "x";
}

void TestCommandBuffer::keepsAtMostThirtyBytes()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, appended);
    QFETCH(QByteArray, expected);

    CommandBuffer buffer;
    buffer = first;
    buffer += appended;
    QCOMPARE(buffer.bytes(), expected);
    QVERIFY(buffer.size() <= CommandBuffer::Capacity);
}

void TestCommandBuffer::holdsEveryByteValue()
{
    QByteArray all;
    for (int i = 0; i < 30; ++i)
        all.append(char(i * 9));
    // A zero amid other bytes shows that the length does not end at a NUL.
    all[3] = '\0';
    CommandBuffer buffer(all);
    QCOMPARE(buffer.size(), 30);
    QCOMPARE(buffer[3], '\0');
    QCOMPARE(buffer.bytes(), all);
}

QTEST_GUILESS_MAIN(TestCommandBuffer)
#include "tst_commandbuffer.moc"
