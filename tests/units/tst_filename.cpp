// SPDX-License-Identifier: GPL-3.0-or-later
// File names as the system has them: every byte string reads back as itself.
#include "FileName.h"

#include <QTest>

// Sends byte strings through FileName::decode and back through FileName::encode and expects the
// same bytes. The rows mix proper UTF-8 with sequences the encoding forbids; for the proper ones
// the decoded text is compared too, so a mapping that merely undoes itself is not enough.
class TestFileName : public QObject
{
    Q_OBJECT

private slots:
    void readsBackByteForByte_data();
    void readsBackByteForByte();
};

void TestFileName::readsBackByteForByte_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text"); // what valid text reads as; empty where it is none
    QTest::newRow("plain") << QByteArray("/home/op/KAVEL1.IMG") << QStringLiteral("/home/op/KAVEL1.IMG");
    QTest::newRow("UTF-8 text") << QByteArray("Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x93\xba")
                                << QString::fromUtf8("Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x93\xba");
    QTest::newRow("a Latin-1 byte") << QByteArray("SETUP_\xe9.IMG") << QString();
    QTest::newRow("a Latin-1 byte before text") << QByteArray("\xe9\xc3\xa9") << QString();
    // C0 AF is a two-byte spelling of the slash, which UTF-8 forbids. The literal is split because
    // b is a hex digit and would otherwise join the escape.
    QTest::newRow("an overlong slash") << QByteArray("a\xc0\xaf" "b") << QString();
    QTest::newRow("a surrogate written as UTF-8") << QByteArray("\xed\xb3\xa9") << QString();
    QTest::newRow("a sequence cut short") << QByteArray("x\xe2\x82") << QString();
    QTest::newRow("beyond Unicode") << QByteArray("\xf4\x90\x80\x80") << QString();
    QTest::newRow("every high byte alone") << [] {
        QByteArray all;
        // The underscore after each byte keeps neighbours from combining into a valid sequence.
        for (int b = 0x80; b <= 0xFF; ++b)
            all += char(b) + QByteArray("_");
        return all;
    }() << QString();
}

void TestFileName::readsBackByteForByte()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    const QString name = FileName::decode(bytes);
    QCOMPARE(FileName::encode(name), bytes);
    if (!text.isEmpty())
        QCOMPARE(name, text);
}

QTEST_GUILESS_MAIN(TestFileName)
#include "tst_filename.moc"
