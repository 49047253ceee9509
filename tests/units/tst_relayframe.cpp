// SPDX-License-Identifier: GPL-3.0-or-later
// The panel's stream to a relay: the unit's bytes and the marks between them, told apart
// however the network cuts the stream.
#include "RelayFrame.h"

#include <QTest>

#include <vector>

namespace {
using RelayFrame::Item;
using Items = std::vector<Item>;

// The explicit cast is needed inside the braces: an int that is not a constant may not be narrowed
// to char there. Where char is signed, 0xFF is held as -1.
Item byte(int value)
{
    return {Item::Kind::Byte, char(value)};
}
const Item kEnd{Item::Kind::CommandEnd, 0};
const Item kAlive{Item::Kind::KeepAlive, 0};

// Frames the items in order with RelayFrame's own encoders, so the round trip shows only that
// encoder and decoder agree. The literal streams in readsAStreamOfTheWire_data() pin down the
// actual bytes.
QByteArray encode(const Items &items)
{
    QByteArray stream;
    for (const Item &item : items) {
        switch (item.kind) {
        case Item::Kind::Byte:
            stream += RelayFrame::encodeByte(item.byte);
            break;
        case Item::Kind::CommandEnd:
            stream += RelayFrame::commandEnd();
            break;
        case Item::Kind::KeepAlive:
            stream += RelayFrame::keepAlive();
            break;
        }
    }
    return stream;
}

// Gives 512 items, an end after each value. The counter is an int because one of eight bits could
// never reach 256 and the loop would not stop.
Items every256()
{
    Items items;
    for (int value = 0; value < 256; ++value) {
        items.push_back(byte(value));
        items.push_back(kEnd);
    }
    return items;
}

// Only an odd run of escapes at the end leaves a mark begun.
bool oddEscapesAtEnd(QByteArrayView stream)
{
    qsizetype escapes = 0;
    // The size test comes first, so an empty stream or one made only of escapes stops before at()
    // would be given a negative index.
    while (escapes < stream.size() && stream.at(stream.size() - 1 - escapes) == RelayFrame::kEscape)
        ++escapes;
    // Escapes pair off from the start of their run: in FF FF FF the first two are one data byte
    // and the third still waits for its code, so 3 gives true. FF FF gives false.
    return escapes % 2 == 1;
}

// Text for a failed check: 'V' and an end come out as "56 END". The cast to quint8 keeps a byte
// such as 0xFF from being printed as a negative number.
QString shown(const Items &items)
{
    QStringList parts;
    for (const Item &item : items)
        parts.append(item.kind == Item::Kind::Byte         ? QString::number(quint8(item.byte), 16)
                     : item.kind == Item::Kind::CommandEnd ? QStringLiteral("END")
                                                           : QStringLiteral("ALIVE"));
    return parts.join(u' ');
}
} // namespace

// Lets Items be the type of a test column. It stands outside the unnamed namespace because the
// macro specialises a template of the global one.
Q_DECLARE_METATYPE(Items)

class TestRelayFrame : public QObject
{
    Q_OBJECT

private slots:
    void readsBackWhatWasFramedHoweverTheStreamIsCut_data();
    void readsBackWhatWasFramedHoweverTheStreamIsCut();
    void readsAStreamOfTheWire_data();
    void readsAStreamOfTheWire();
};

void TestRelayFrame::readsBackWhatWasFramedHoweverTheStreamIsCut_data()
{
    QTest::addColumn<Items>("items");

    QTest::newRow("a command") << Items{byte('V'), byte('?'), byte('\r'), kEnd};
    QTest::newRow("every byte value, each a command of its own") << every256();
    QTest::newRow("the escape byte as data, alone") << Items{byte(0xFF), kEnd};
    QTest::newRow("the escape byte before each code's value")
        << Items{byte(0xFF), byte(0x01), byte(0xFF), byte(0x02), byte(0xFF), byte(0xFF), kEnd};
    // Three doubled escapes and the end's own make seven FF in a row before 01, so the decoder has
    // to keep count of the pairs to find the mark.
    QTest::newRow("a run of escape bytes") << Items{byte(0xFF), byte(0xFF), byte(0xFF), kEnd, byte(0xFF)};
    QTest::newRow("a keep-alive inside a command") << Items{byte('A'), kAlive, byte(0xFF), kAlive, byte('B'), kEnd};
    QTest::newRow("marks only") << Items{kAlive, kEnd, kEnd, kAlive};
    QTest::newRow("a command left open") << Items{byte('x'), byte(0xFF)};
}

void TestRelayFrame::readsBackWhatWasFramedHoweverTheStreamIsCut()
{
    QFETCH(Items, items);
    const QByteArray stream = encode(items);

    // Whole, then cut in two at every place, then a byte a read: a mark split across two reads
    // is read whole from the second.
    for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
        // A fresh decoder for each cut, so no state left by the previous cut can hide a fault in
        // this one.
        RelayFrame::Decoder decoder;
        Items read;
        decoder.feed(QByteArrayView(stream).first(cut), &read);
        decoder.feed(QByteArrayView(stream).sliced(cut), &read);
        QVERIFY2(read == items, qPrintable(QStringLiteral("cut at %1: %2").arg(cut).arg(shown(read))));
        // encode() writes only whole marks, so nothing may be left begun once both parts are in.
        QVERIFY(!decoder.midMark());
    }
    RelayFrame::Decoder decoder;
    Items read;
    for (qsizetype i = 0; i < stream.size(); ++i) {
        decoder.feed(QByteArrayView(stream).sliced(i, 1), &read);
        // Checked after each byte: within an end, FF 01, it is true after FF and false again after
        // 01.
        QCOMPARE(decoder.midMark(), oddEscapesAtEnd(QByteArrayView(stream).first(i + 1)));
    }
    QVERIFY2(read == items, qPrintable(shown(read)));
}

void TestRelayFrame::readsAStreamOfTheWire_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<Items>("items");

    // The length is given because the stream starts with a zero byte, which would otherwise end
    // the literal at once.
    QTest::newRow("bytes without the escape pass as they are")
        << QByteArray("\x00\x01\x02\xFE", 4) << Items{byte(0), byte(1), byte(2), byte(0xFE)};
    QTest::newRow("the escape doubled is one data byte") << QByteArray("\xFF\xFF", 2) << Items{byte(0xFF)};
    QTest::newRow("a command's end") << QByteArray("A\xFF\x01", 3) << Items{byte('A'), kEnd};
    QTest::newRow("a keep-alive") << QByteArray("\xFF\x02", 2) << Items{kAlive};
    // A later panel's mark never reaches the unit.
    QTest::newRow("a code it does not know is passed over")
        << QByteArray("A\xFF\x7F" "B", 4) << Items{byte('A'), byte('B')};
    QTest::newRow("three escapes: a data byte and a mark begun") << QByteArray("\xFF\xFF\xFF", 3) << Items{byte(0xFF)};
}

void TestRelayFrame::readsAStreamOfTheWire()
{
    QFETCH(QByteArray, stream);
    QFETCH(Items, items);
    RelayFrame::Decoder decoder;
    Items read;
    decoder.feed(stream, &read);
    QVERIFY2(read == items, qPrintable(shown(read)));
    // Only the row of three escapes expects true here; its last FF yields no item and shows up in
    // midMark() alone.
    QCOMPARE(decoder.midMark(), oddEscapesAtEnd(stream));
}

QTEST_GUILESS_MAIN(TestRelayFrame)
#include "tst_relayframe.moc"
