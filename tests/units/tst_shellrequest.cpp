// SPDX-License-Identifier: GPL-3.0-or-later
// The shell's requests and the instance's replies as they travel between the processes.
#include "ShellRequest.h"

#include "Escapes.h"
#include "FileName.h"
#include "LineAddress.h"
#include "ShellSend.h"

#include <QTest>

// Checks the one-line forms in which a shell's request and the reply to it travel, mostly by
// writing a value out, reading it back and comparing the two. The encoders end a line with a
// newline but the parsers are given it without one, so the tests chop one byte in between.
// Malformed requests go straight to the parser and are matched on part of the reason it reports.
// The last test takes a command's bytes through their readable, escaped form and back. The tests
// share no state; rows come from the matching _data slots.
class TestShellRequest : public QObject
{
    Q_OBJECT

private slots:
    void requestReadsBackInOrder_data();
    void requestReadsBackInOrder();
    void refusesMalformedRequests_data();
    void refusesMalformedRequests();
    void replyReadsBack_data();
    void replyReadsBack();
    void replyStaysOneLine();
    void commandWrittenBackReadsTheSame_data();
    void commandWrittenBackReadsTheSame();
};

void TestShellRequest::requestReadsBackInOrder_data()
{
    QTest::addColumn<SendRequest>("request");
    SendRequest items;
    items.items.append({SendItem::Kind::Command, QByteArray("O1261222030915\r"), {}});
    items.items.append({SendItem::Kind::Script, {}, QStringLiteral("/home/op/a script with spaces.IMG")});
    // The explicit length keeps the zero byte, at which a plain string literal would end. A
    // command may hold any byte value, 0x00 and 0xff included.
    items.items.append({SendItem::Kind::Command, QByteArray("\0\xff", 2), {}});
    QTest::newRow("commands and a script") << items;
    SendRequest withPortAndLog = items;
    withPortAndLog.port = QStringLiteral("/dev/ttyUSB0");
    withPortAndLog.log = QStringLiteral("/home/op/kavel log.txt");
    QTest::newRow("with the shell's port and log") << withPortAndLog;
    SendRequest withSite = items;
    // The space in this port must survive although a space also separates the fields of a request
    // line.
    withSite.port = QStringLiteral("ssh://kavel@[::1]:2222/dev/serial/by-id/usb-FTDI if00");
    QTest::newRow("with a port at a site") << withSite;
    SendRequest longest;
    // Thirty bytes is the longest command accepted; the refusals below start at 31.
    longest.items.append({SendItem::Kind::Command, QByteArray(30, '\xff'), {}});
    QTest::newRow("a command of 30 bytes") << longest;
    // Names written in another locale travel as their bytes, not as text.
    SendRequest latin1Names;
    latin1Names.items.append({SendItem::Kind::Script, {}, FileName::decode("/home/op/SETUP_\xe9.IMG")});
    latin1Names.log = FileName::decode("/home/op/traffic_\xe9.log");
    QTest::newRow("names that are no UTF-8") << latin1Names;
}

void TestShellRequest::requestReadsBackInOrder()
{
    QFETCH(SendRequest, request);
    const QByteArray line = ShellRequest::encode(request);
    QVERIFY(line.endsWith('\n'));
    QCOMPARE(line.count('\n'), 1);
    // Looks for the name's own bytes in hexadecimal within the line. The round trip alone would
    // also pass if encoding and parsing shared the same mistake.
    if (!request.log.isEmpty())
        QVERIFY(line.contains(FileName::encode(request.log).toHex()));
    QString reason;
    QCOMPARE(ShellRequest::parse(line.chopped(1), &reason), std::optional<SendRequest>(request));
    QVERIFY(reason.isEmpty());
}

void TestShellRequest::refusesMalformedRequests_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no items") << QByteArray("send") << "nothing to send";
    QTest::newRow("only a port") << "send p:" + QByteArray("/dev/ttyS0").toHex() << "nothing to send";
    QTest::newRow("another verb") << QByteArray("format c:41") << "unknown request";
    QTest::newRow("unknown item") << QByteArray("send x:41") << "neither a command nor a script";
    QTest::newRow("odd hex") << QByteArray("send c:414") << "hexadecimal";
    // QByteArray::fromHex skips characters that are not hexadecimal digits, so the parser cannot
    // rely on it alone to refuse this.
    QTest::newRow("not hex") << QByteArray("send c:4g") << "hexadecimal";
    // An item without bytes is refused as bad hexadecimal, not as a request with nothing to send.
    QTest::newRow("empty command") << QByteArray("send c:") << "hexadecimal";
    QTest::newRow("31 bytes") << "send c:" + QByteArray(31, 'A').toHex() << "longer than 30 bytes";
    QTest::newRow("relative script") << "send f:" + QByteArray("KAVEL1.IMG").toHex() << "absolute path";
    QTest::newRow("relative log") << "send c:41 l:" + QByteArray("kavel.log").toHex() << "absolute path";
    // The schemes are taken from LineAddress, so the expected text follows its list.
    const QString neitherPathNorPort
        = QStringLiteral("neither an absolute path nor an %1 port").arg(LineAddress::remoteSchemes());
    QTest::newRow("relative port") << "send c:41 p:" + QByteArray("ttyUSB0").toHex()
                                   << neitherPathNorPort;
    QTest::newRow("another scheme for a port") << "send c:41 p:" + QByteArray("telnet://site/dev/ttyUSB0").toHex()
                                               << neitherPathNorPort;
    // An ssh address is accepted as a port, but a log has to be an absolute path.
    QTest::newRow("a log at a site") << "send c:41 l:" + QByteArray("ssh://site/var/log/kavel").toHex()
                                     << "absolute path";
    // The length of 9 counts seven characters, the NUL and the b. The path starts with a slash, so
    // the NUL is the only ground for refusal.
    QTest::newRow("NUL in a path") << "send f:" + QByteArray("/home/a\0b", 9).toHex() << "absolute path";
    // The second space leaves an empty field, which is refused, not skipped.
    QTest::newRow("two spaces") << QByteArray("send  c:41") << "neither a command nor a script";
    QByteArray many("send");
    // 257 items of five characters after "send" make 1289 bytes, far below the limit on the line's
    // length, so only the count is exceeded.
    for (int i = 0; i < 257; ++i)
        many += " c:41";
    QTest::newRow("257 items") << many << "more than 256 items";
    // With the seven characters in front the line has 16391 bytes. Its digits are valid and would
    // decode to 8192 bytes, also too long for a command, so the expected reason shows that the
    // line's length is judged first.
    QTest::newRow("over 16 KB") << "send c:" + QByteArray(16384, 'a') << "longer than 16384 bytes";
}

void TestShellRequest::refusesMalformedRequests()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, reason);
    QString said;
    QVERIFY(!ShellRequest::parse(line, &said));
    QVERIFY2(said.contains(reason), qPrintable(said));
}

void TestShellRequest::replyReadsBack_data()
{
    QTest::addColumn<ShellReply>("reply");
    QTest::newRow("done") << ShellReply{ShellReply::Kind::Done, {}};
    QTest::newRow("working") << ShellReply{ShellReply::Kind::Working, {}};
    QTest::newRow("busy") << ShellReply{ShellReply::Kind::Busy, QStringLiteral("256 requests wait already")};
    QTest::newRow("another port") << ShellReply{ShellReply::Kind::WrongPort, QStringLiteral("/dev/ttyS1")};
    QTest::newRow("stopped") << ShellReply{ShellReply::Kind::Stopped, QStringLiteral("/home/op/a.IMG from byte 3 on")};
    QTest::newRow("failed, in UTF-8") << ShellReply{ShellReply::Kind::Failed, QStringLiteral("Datei »x« fehlt")};
}

void TestShellRequest::replyReadsBack()
{
    QFETCH(ShellReply, reply);
    const QByteArray line = ShellRequest::encodeReply(reply);
    QVERIFY(line.endsWith('\n'));
    QCOMPARE(line.count('\n'), 1);
    QCOMPARE(ShellRequest::parseReply(line.chopped(1)), std::optional<ShellReply>(reply));
}

void TestShellRequest::replyStaysOneLine()
{
    // A reason that spans lines (a system's message, say) would end the answer early.
    const QByteArray line = ShellRequest::encodeReply({ShellReply::Kind::Failed, QStringLiteral("first\nsecond")});
    QCOMPARE(line.count('\n'), 1);
    // The line break inside the text comes back as a space.
    QCOMPARE(ShellRequest::parseReply(line.chopped(1))->text, QStringLiteral("first second"));
}

// What a shell is told did not go out reads as the --send that would send it.
void TestShellRequest::commandWrittenBackReadsTheSame_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("a clock command") << QByteArray("O1261224154500\r") << QStringLiteral("O1261224154500\\r");
    QTest::newRow("escapes") << QByteArray("\t\n\\") << QStringLiteral("\\t\\n\\\\");
    // The length of 3 keeps the zero byte in the middle. Bytes without a short escape are written
    // as \x and two lowercase digits.
    QTest::newRow("control and high bytes") << QByteArray("\x1a\x00\xff", 3) << QStringLiteral("\\x1a\\x00\\xff");
}

void TestShellRequest::commandWrittenBackReadsTheSame()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(Escapes::encode(bytes), text);
    QString error;
    QCOMPARE(ShellSend::decodeCommand(text, &error), std::optional<QByteArray>(bytes));
}

// Runs without an application object, since nothing here needs an event loop.
QTEST_APPLESS_MAIN(TestShellRequest)
#include "tst_shellrequest.moc"
