// SPDX-License-Identifier: GPL-3.0-or-later
#include "Comm.h"
#include "DeviceServer.h"
#include "LoopbackPort.h"
#include "PortControl.h"
#include "PtyPair.h"
#include "SerialCommDriver.h"
#include "StderrCapture.h"

#include <QCoreApplication>
#include <QTest>

#include <memory>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

using Kind = DeviceServer::Kind;
// Lets the data tables hold a kind as a column, since addColumn and QFETCH pass values through
// Qt's meta-type system. The macro specialises a template, so it stands at global scope, outside
// the unnamed namespace.
Q_DECLARE_METATYPE(DeviceServer::Kind)

namespace {
// Takes ints so that a value such as 0xFF, or a code plus an offset, can be listed without the
// narrowing error a braced list of char could give. Each value must fit in one byte.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray result;
    for (const int value : values)
        result.append(char(value));
    return result;
}

// A component on a device server's port, collecting what it receives the way the monitor does.
struct Line
{
    // Only sets the line up: nothing is opened until the test calls comm->Loaded(), which leaves
    // time to start a StderrCapture or connect a signal first. The receive callback holds this, so
    // a Line has to stay where it was built.
    explicit Line(const QString &address, bool inBackground = false)
    {
        LineOptions options;
        options.connectInBackground = inBackground;
        auto owned = std::make_unique<SerialCommDriver>(options);
        // Taken before the move empties owned. The pointer does not own the driver and is good
        // only as long as comm keeps it.
        driver = owned.get();
        comm = std::make_unique<TComm>(nullptr, std::move(owned));
        comm->setOnReceive([this](QObject *, quint16 Count) {
            QByteArray chunk(Count, '\0');
            // Read may give fewer bytes than announced, or fail, so only the got bytes are kept
            // and the zero filling of the chunk never reaches received.
            const int got = comm->Read(chunk.data(), Count);
            if (got > 0)
                received.append(chunk.constData(), got);
        });
        comm->setPort(TComm::TPort::tptTwo);
        comm->setDevice(address);
    }
    // Bytes written that the server's TCP has not acknowledged yet; the driver's only port is 0.
    int unacknowledged() const
    {
        CommStatus status;
        // A failed query gives -1, which cannot be mistaken for the 0 that means everything was
        // acknowledged.
        return driver->GetCommError(0, &status) == 0 ? status.outQueue : -1;
    }
    SerialCommDriver *driver = nullptr;
    std::unique_ptr<TComm> comm;
    QByteArray received;
};

// The values 0 to 255 in order, so the block holds the bytes a channel is likeliest to mangle:
// NUL, CR, LF, XON, XOFF and 0xFF, which is IAC in the port control protocol.
QByteArray everyByte()
{
    QByteArray bytes(256, '\0');
    for (int i = 0; i < 256; ++i)
        bytes[i] = char(i);
    return bytes;
}

// The serial side as the unit meets it: speed, data bits, parity, stop bits.
QString lineOf(int fd)
{
    // On Linux a termios call on a pseudo-terminal's master reads the settings of its slave, so
    // the master's descriptor shows what the server has set on its own side.
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0)
        return QStringLiteral("unreadable");
    const speed_t speed = ::cfgetospeed(&settings);
    // Only the speeds and sizes these tests use are told apart; others become -1 and so match no
    // expected text. CS7 with PARENB, without PARODD and with CSTOPB, at B38400, reads "38400
    // 7E2".
    const int baud = speed == B9600 ? 9600 : speed == B38400 ? 38400 : speed == B19200 ? 19200 : -1;
    const int bits = (settings.c_cflag & CSIZE) == CS8 ? 8 : (settings.c_cflag & CSIZE) == CS7 ? 7 : -1;
    const char parity = !(settings.c_cflag & PARENB) ? 'N' : (settings.c_cflag & PARODD) ? 'O' : 'E';
    return QStringLiteral("%1 %2%3%4").arg(baud).arg(bits).arg(QChar(parity)).arg(settings.c_cflag & CSTOPB ? 2 : 1);
}

// A port control server of the test's own, for what ser2net never does: it takes one client,
// agrees to the port control and answers every setting with the one given, or not at all.
class OwnServer
{
public:
    // Listens before the port is given out, so a client may connect even before the thread reaches
    // accept4. If a step fails the constructor returns early with port() at 0 and no thread, a
    // state the destructor copes with; tests check port() first.
    explicit OwnServer(QByteArray answers)
        : m_answers(std::move(answers))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port is left at zero, so the kernel picks a free one at bind and getsockname reads
        // it back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(m_listener, 1) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        // No way to stop the server, no server: port() stays 0.
        if (::pipe2(m_stop, O_CLOEXEC) != 0)
            return;
        m_port = ntohs(address.sin_port);
        // Started last: serve() uses the listener, the pipe and the answers without a lock, so
        // they must be complete before the thread runs and are not changed while it does.
        m_thread = std::thread([this] { serve(); });
    }
    ~OwnServer()
    {
        // The byte is never read, so the pipe stays readable and ends whichever of the two polls
        // in serve() the thread is in or comes to next.
        if (m_stop[1] >= 0)
            [[maybe_unused]] auto told = ::write(m_stop[1], "x", 1);
        if (m_thread.joinable())
            m_thread.join();
        // Closed only after the join, because the thread may still be polling these descriptors
        // until then.
        for (const int fd : {m_listener, m_stop[0], m_stop[1]}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    OwnServer(const OwnServer &) = delete;
    OwnServer &operator=(const OwnServer &) = delete;

    int port() const { return m_port; }

private:
    // Runs on the server's thread. It waits for one client, offers the port control, then reads
    // and discards what the client sends until the client leaves or the destructor writes to the
    // pipe.
    void serve()
    {
        pollfd waits[2] = {{m_listener, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        // The stop is looked at before the listener, so a server being destroyed does not take a
        // client that arrived at the same moment.
        if (::poll(waits, 2, -1) <= 0 || (waits[1].revents & POLLIN))
            return;
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        const QByteArray hello = bytes({PortControl::IAC, PortControl::DO, PortControl::COM_PORT_OPTION});
        // MSG_NOSIGNAL matters here: if the client has already gone, a plain send would raise
        // SIGPIPE and end the whole test process.
        [[maybe_unused]] auto sent = ::send(client, hello.constData(), size_t(hello.size()), MSG_NOSIGNAL);
        bool answered = false;
        pollfd reads[2] = {{client, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        while (::poll(reads, 2, -1) > 0 && !(reads[1].revents & POLLIN)) {
            char buffer[512];
            if (::recv(client, buffer, sizeof buffer, 0) <= 0)
                break;
            // The prepared answers go out once, in one piece, on the first bytes from the client,
            // whatever these are. With no answers the server goes on reading and stays silent,
            // which is the "silent" row.
            if (!answered && !m_answers.isEmpty()) {
                answered = true;
                [[maybe_unused]] auto told = ::send(client, m_answers.constData(), size_t(m_answers.size()), MSG_NOSIGNAL);
            }
        }
        ::close(client);
    }

    QByteArray m_answers;
    int m_listener = -1;
    int m_port = 0;
    // -1 marks an end that was never opened, so the destructor neither writes to it nor closes it.
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
};

// Frames one setting's answer as a subnegotiation, with the code shifted by kServerOffset to mark
// it as the server's. The value is copied as it is: a 0xFF in it must already be doubled by the
// caller, or it would be read as the start of a command.
QByteArray answer(unsigned char code, const QByteArray &value)
{
    return bytes({PortControl::IAC, PortControl::SB, PortControl::COM_PORT_OPTION, code + PortControl::kServerOffset})
        + value + bytes({PortControl::IAC, PortControl::SE});
}
} // namespace

// Each test declares its server before its line, so the line is destroyed first and its server is
// still there while it closes.
class TestNetChannel : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void setsTheServersLine_data();
    void setsTheServersLine();
    void carriesEveryByteBothWays_data();
    void carriesEveryByteBothWays();
    void saysAServerThatDoesNotConfirmTheSettings_data();
    void saysAServerThatDoesNotConfirmTheSettings();
    void tellsWhyALineDoesNotOpen_data();
    void tellsWhyALineDoesNotOpen();
    void comesBackWhenTheServerDoes();
    void theWindowsOpenWaitsForNothing();
};

void TestNetChannel::init()
{
    // Runs before every data row. The DoesNotConfirm test brings its own OwnServer and so still
    // runs where the real device server is missing; the match is on the function's name, so
    // renaming that test would make it skip too.
    if (const QString missing = DeviceServer::missing(); !missing.isEmpty()
        && !QByteArray(QTest::currentTestFunction()).contains("DoesNotConfirm"))
        QSKIP(qPrintable(missing));
}

void TestNetChannel::setsTheServersLine_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    // The server starts at settings that differ from the wanted ones in speed, data bits, parity
    // and stop bits, so reading 9600 8N1 afterwards shows that each was changed.
    QTest::newRow("port control: 38400 7E2 set to 9600 8N1") << Kind::PortControl << "38400e72" << "9600 8N1";
    // A raw port is as the server was set up: the program has no say in it.
    QTest::newRow("raw: as set up") << Kind::RawTcp << "9600n81" << "9600 8N1";
}

void TestNetChannel::setsTheServersLine()
{
    QFETCH(Kind, kind);
    QFETCH(QString, before);
    QFETCH(QString, after);
    PtyPair unit;
    QVERIFY(unit.isValid());
    DeviceServer server(kind, unit.slavePath(), before);
    QVERIFY2(server.isValid(), qPrintable(server.problem()));
    StderrCapture errors;
    Line line(server.address());
    line.comm->Loaded();
    QCOMPARE(line.comm->lineState(), TComm::LineState::Open);
    // The server opens its serial side as the client comes; the settings follow the greeting.
    QTRY_COMPARE_WITH_TIMEOUT(lineOf(unit.masterFd()), after, 30000);
    QVERIFY2(!errors.text().contains("confirm"), "a server that confirmed is not doubted");
    QCOMPARE(line.comm->lineProblem(), QString());
}

void TestNetChannel::carriesEveryByteBothWays_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::newRow("port control: IAC doubled and undoubled") << Kind::PortControl;
    QTest::newRow("raw") << Kind::RawTcp;
}

void TestNetChannel::carriesEveryByteBothWays()
{
    QFETCH(Kind, kind);
    PtyPair unit;
    QVERIFY(unit.isValid());
    // The unit's side raw, as the server keeps it: nothing of the pseudo-terminal's own
    // processing may change a byte on the far end either.
    termios raw{};
    QCOMPARE(::tcgetattr(unit.masterFd(), &raw), 0);
    ::cfmakeraw(&raw);
    QCOMPARE(::tcsetattr(unit.masterFd(), TCSANOW, &raw), 0);
    DeviceServer server(kind, unit.slavePath());
    QVERIFY2(server.isValid(), qPrintable(server.problem()));
    Line line(server.address());
    line.comm->Loaded();
    QCOMPARE(line.comm->lineState(), TComm::LineState::Open);

    const QByteArray every = everyByte();
    // One byte a write, as the sender paces them, then a block.
    for (const char byte : every)
        QCOMPARE(line.comm->Write(&byte, 1), 1);
    QCOMPARE(line.comm->Write(every.constData(), quint16(every.size())), int(every.size()));
    // Two passes of 256 bytes, 512 in all. The quiet time that follows lets surplus bytes arrive,
    // such as an IAC left doubled, so that the comparison catches them.
    QVERIFY2(unit.waitForBytes(2 * every.size()), qPrintable(server.log()));
    unit.waitForQuiet(200);
    QCOMPARE(unit.receivedBytes(), every + every);
    // Everything written has been taken by the server's TCP.
    QTRY_COMPARE_WITH_TIMEOUT(line.unacknowledged(), 0, 30000);

    QVERIFY(unit.send(every));
    // Waits for at least the full count and compares afterwards, so wrong or extra bytes show up
    // as a difference and not as a timeout.
    QTRY_VERIFY_WITH_TIMEOUT(line.received.size() >= every.size(), 30000);
    QCOMPARE(line.received, every);
}

void TestNetChannel::saysAServerThatDoesNotConfirmTheSettings_data()
{
    QTest::addColumn<QByteArray>("answers");
    QTest::addColumn<QString>("said");
    const auto one = [](quint8 v) { return QByteArray(1, char(v)); };
    // The speed travels as four bytes, highest first: 0x4B00 is 75 * 256 = 19200.
    const QByteArray baud19200 = bytes({0, 0, 0x4B, 0});
    QTest::newRow("other settings") << answer(PortControl::SET_BAUDRATE, baud19200)
            + answer(PortControl::SET_DATASIZE, one(7)) + answer(PortControl::SET_PARITY, one(3))
            + answer(PortControl::SET_STOPSIZE, one(1)) + answer(PortControl::SET_CONTROL, one(1))
                                    << "it answered 19200 7E1, no flow control";
    // The speed's last byte is 0xFF and is sent doubled. Undoubled, the value is 0x000025FF, 37 *
    // 256 + 255 = 9727; a client that kept both would see five bytes where four belong.
    QTest::newRow("an IAC inside an answer") << answer(PortControl::SET_BAUDRATE, bytes({0, 0, 0x25, 0xFF, 0xFF}))
            + answer(PortControl::SET_DATASIZE, one(8)) + answer(PortControl::SET_PARITY, one(1))
            + answer(PortControl::SET_STOPSIZE, one(1)) + answer(PortControl::SET_CONTROL, one(1))
                                             << "it answered 9727 8N1, no flow control";
    QTest::newRow("silent") << QByteArray() << "it answered none";
}

// The line still opens: a server set up by hand for 9600 8N1 is a working line.
void TestNetChannel::saysAServerThatDoesNotConfirmTheSettings()
{
    QFETCH(QByteArray, answers);
    QFETCH(QString, said);
    OwnServer server(answers);
    QVERIFY(server.port() > 0);
    StderrCapture errors;
    Line line(QStringLiteral("rfc2217://127.0.0.1:%1").arg(server.port()));
    line.comm->Loaded();
    QCOMPARE(line.comm->lineState(), TComm::LineState::Open);
    const QString text = QString::fromUtf8(errors.text());
    // The whole phrase is matched with its brackets, for example "did not confirm 9600 8N1 (it
    // answered none)", so the wanted settings and the server's answer both have to be reported.
    QVERIFY2(text.contains(QStringLiteral("did not confirm 9600 8N1 (") + said + u')'), qPrintable(text));
    // The title's notice says it too, as the line's reservation.
    QVERIFY2(line.comm->lineProblem().startsWith(QStringLiteral("settings not confirmed: ")),
             qPrintable(line.comm->lineProblem()));
}

void TestNetChannel::tellsWhyALineDoesNotOpen_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("secondClient");
    QTest::addColumn<QString>("notice");
    const int nobody = freeLoopbackPort();
    QTest::newRow("no server") << QStringLiteral("tcp://127.0.0.1:%1").arg(nobody) << false << "connection refused";
    // The .invalid top-level domain is reserved never to exist, so the lookup fails on any
    // properly set up resolver.
    QTest::newRow("unknown host") << QStringLiteral("rfc2217://no-such-host.invalid:2000") << false << "unknown host";
    // The address is empty because the server's is known only once it runs; the test fills it in.
    QTest::newRow("a second client, port control") << QString() << true << "server refused";
}

void TestNetChannel::tellsWhyALineDoesNotOpen()
{
    QFETCH(QString, address);
    QFETCH(bool, secondClient);
    QFETCH(QString, notice);
    PtyPair unit;
    std::unique_ptr<DeviceServer> server;
    std::unique_ptr<Line> first;
    // The first line opens and stays connected until the test ends, so the line under test meets a
    // server that is already taken.
    if (secondClient) {
        server = std::make_unique<DeviceServer>(Kind::PortControl, unit.slavePath());
        QVERIFY2(server->isValid(), qPrintable(server->problem()));
        first = std::make_unique<Line>(server->address());
        first->comm->Loaded();
        QCOMPARE(first->comm->lineState(), TComm::LineState::Open);
        address = server->address();
    }
    StderrCapture errors;
    Line line(address);
    line.comm->Loaded();
    QVERIFY(line.comm->lineState() != TComm::LineState::Open);
    // The row's notice must open lineProblem(), followed by a colon, and also appear in what was
    // written to stderr.
    QVERIFY2(line.comm->lineProblem().startsWith(notice + QStringLiteral(": ")), qPrintable(line.comm->lineProblem()));
    const QString text = QString::fromUtf8(errors.text());
    QVERIFY2(text.contains(notice), qPrintable(text));
    if (secondClient)
        QVERIFY2(text.contains(QStringLiteral("the device server refused the connection: another client may hold it")),
                 qPrintable(text));
}

// The server stopped, the line is lost and said so; the server back, the line is too.
void TestNetChannel::comesBackWhenTheServerDoes()
{
    PtyPair unit;
    QVERIFY(unit.isValid());
    DeviceServer server(Kind::PortControl, unit.slavePath());
    QVERIFY2(server.isValid(), qPrintable(server.problem()));
    Line line(server.address());
    line.comm->Loaded();
    QCOMPARE(line.comm->lineState(), TComm::LineState::Open);
    // Begun only once the line is open, so the "connection lost" looked for at the end comes from
    // the stop and not from the first connect.
    StderrCapture errors;
    server.stop();
    QTRY_VERIFY_WITH_TIMEOUT(line.comm->lineState() != TComm::LineState::Open, 30000);
    QVERIFY2(line.comm->lineProblem().startsWith(QStringLiteral("connection lost: ")), qPrintable(line.comm->lineProblem()));
    // The line is not given a new address, so it can return only if the server listens where it
    // did before.
    QVERIFY(server.start());
    QTRY_COMPARE_WITH_TIMEOUT(line.comm->lineState(), TComm::LineState::Open, 60000);
    // An Open state alone would not show that the new connection reaches the unit; two bytes
    // arriving there do.
    QCOMPARE(line.comm->Write("D1", 2), 2);
    QVERIFY(unit.waitForBytes(2));
    QVERIFY2(QString::fromUtf8(errors.text()).contains(QStringLiteral("connection lost")), "the loss is said");
}

// The window's open returns at once; the line comes up in the background and is announced.
void TestNetChannel::theWindowsOpenWaitsForNothing()
{
    PtyPair unit;
    QVERIFY(unit.isValid());
    DeviceServer server(Kind::PortControl, unit.slavePath(), QStringLiteral("38400e72"));
    QVERIFY2(server.isValid(), qPrintable(server.problem()));
    Line line(server.address(), true);
    QList<TComm::LineState> seen;
    // Connected before Loaded(), or the first change, to Connecting, would be missed and
    // seen.first() would be a later state.
    connect(line.comm.get(), &TComm::lineStateChanged, this, [&](TComm::LineState state) { seen << state; });
    line.comm->Loaded();
    // No events are processed between Loaded() and this check, so the state is the one the call
    // itself left behind.
    QCOMPARE(line.comm->lineState(), TComm::LineState::Connecting);
    QTRY_COMPARE_WITH_TIMEOUT(line.comm->lineState(), TComm::LineState::Open, 60000);
    QCOMPARE(seen.first(), TComm::LineState::Connecting);
    // The server began at 38400 7E2, so this also shows that a line opened in the background sends
    // its settings. They may arrive after the line is open, hence the wait before anything is
    // written.
    QTRY_COMPARE_WITH_TIMEOUT(lineOf(unit.masterFd()), QStringLiteral("9600 8N1"), 30000);
    QCOMPARE(line.comm->Write("D1", 2), 2);
    QVERIFY(unit.waitForBytes(2));
    QCOMPARE(unit.receivedBytes(), QByteArray("D1"));
}

// Gives the tests a QCoreApplication, whose event loop the waits above depend on, without needing
// a display.
QTEST_GUILESS_MAIN(TestNetChannel)
#include "tst_netchannel.moc"
