// SPDX-License-Identifier: GPL-3.0-or-later
#include "DeviceServer.h"
#include "LoopbackPort.h"
#include "PrivateNetwork.h"
#include "ProgramRuns.h"
#include "PtyPair.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <termios.h>

using Kind = DeviceServer::Kind;
// Test rows carry their values as QVariant, so the type of the kind column has to be known to the
// meta-type system. The macro must stand outside any namespace.
Q_DECLARE_METATYPE(DeviceServer::Kind)

namespace {
// Milliseconds. It bounds a hang and sets no pace: the waits that take it return as soon as the
// process ends or the bytes are there.
constexpr int kProcessEnd = 120000;

// Index and value agree, so at(26) is 26 and at(255) is 255. Callers rely on that to take one
// value out by its position.
QByteArray everyByte()
{
    QByteArray bytes(256, '\0');
    for (int i = 0; i < 256; ++i)
        bytes[i] = char(i);
    return bytes;
}

// Works through the master's descriptor, which on Linux reaches the settings of the slave as well.
// Without it the terminal's echo and its carriage return and newline translation would change the
// bytes being compared. If the settings cannot be read they stay as they were and nothing is
// reported.
void makeRaw(const PtyPair &pty)
{
    termios raw{};
    if (::tcgetattr(pty.masterFd(), &raw) == 0) {
        ::cfmakeraw(&raw);
        ::tcsetattr(pty.masterFd(), TCSANOW, &raw);
    }
}
} // namespace

// The real program from outside, on the serial port of Debian's ser2net on 127.0.0.1, whose
// serial side is a pseudo-terminal standing for the unit.
class TestDeviceServer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    // Qt Test pairs the two slots by name: the one ending in _data fills the table, then the other
    // runs once for each row, with init and cleanup around every run.
    void aShellsUploadArrivesWholeAndTheReplyComesBack_data();
    void aShellsUploadArrivesWholeAndTheReplyComesBack();
    void aServerStoppedMidUploadEndsTheShellNamingTheFirstByteNotSent();
    void aPortWithNoServerIsSaid();
    void tellsAHostUnreachableFromOneThatDoesNotAnswer_data();
    void tellsAHostUnreachableFromOneThatDoesNotAnswer();
    void aServerThatStopsAcknowledgingEndsTheUploadNamingTheFirstByteNotAcknowledged();

private:
    // The tests do not delete the process they get back. Without a network the shell starts in the
    // machine's own; with one, what entering() returns is handed on to the start.
    QProcess *startShell(const QString &address, const QStringList &arguments,
                         const PrivateNetwork *network = nullptr);

    std::unique_ptr<ProgramRuns> m_runs;
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Runs before every row, so no process, line or script file is carried over from the row before. A
// failed QVERIFY or a QSKIP here keeps the test body from running.
void TestDeviceServer::init()
{
    m_runs = std::make_unique<ProgramRuns>();
    QVERIFY(m_runs->isValid());
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // The name comes without the row's tag. The two tests excepted below construct no
    // DeviceServer, so they can run where the server program is not there.
    const QByteArray test = QTest::currentTestFunction();
    if (const QString missing = DeviceServer::missing();
        !missing.isEmpty() && test != "aPortWithNoServerIsSaid" && test != "tellsAHostUnreachableFromOneThatDoesNotAnswer")
        QSKIP(qPrintable(missing));
}

// The runs go before the directory, because the processes were started with its path.
void TestDeviceServer::cleanup()
{
    m_runs.reset();
    m_dir.reset();
}

QProcess *TestDeviceServer::startShell(const QString &address, const QStringList &arguments,
                                       const PrivateNetwork *network)
{
    // Index 0 is the one that writes(0) later reads back, so the stamps a test looks at are those
    // of this shell.
    QProcessEnvironment environment = m_runs->environment(0);
    environment.remove(QStringLiteral("KAVEL_COM2"));
    // The program's sends to the server are stamped, not its writes to the unit's line.
    environment.remove(QStringLiteral("KAVEL_STAMP_DEVICE"));
    environment.insert(QStringLiteral("KAVEL_STAMP_PORT"), address.section(u':', -1));
    // The port option goes ahead of the caller's arguments, so a test passes just what it wants
    // sent.
    return m_runs->start({ProgramRuns::executable(), QStringList{QStringLiteral("--port"), address} + arguments,
                          environment, m_dir->path(), network ? network->entering() : std::function<void()>(),
                          false});
}

void TestDeviceServer::aShellsUploadArrivesWholeAndTheReplyComesBack_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::newRow("port control") << Kind::PortControl;
    QTest::newRow("raw") << Kind::RawTcp;
}

// The bytes go from the script through the shell and ser2net to the unit, and the unit's answer
// takes the same way back. Both kinds must give the same bytes at both ends; they differ in how a
// 255 looks on the network.
void TestDeviceServer::aShellsUploadArrivesWholeAndTheReplyComesBack()
{
    QFETCH(Kind, kind);
    PtyPair &unit = m_runs->line();
    // Has to come before the first byte crosses the line, or the terminal could alter or echo it.
    makeRaw(unit);
    DeviceServer server(kind, unit.slavePath());
    QVERIFY2(server.isValid(), qPrintable(server.problem()));
    // Every byte value, 26 last of all: a script ends at its first byte 26.
    QByteArray body = everyByte();
    // Since position and value agree in everyByte, this removes exactly the byte 26 and leaves 255
    // bytes.
    body.remove(26, 1);
    QFile script(m_dir->filePath(QStringLiteral("all.IMG")));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(body);
    // Flushes the script to disk before the shell opens it; without this the shell could read a
    // short file.
    script.close();
    // The C++ string holds a backslash and an r, two characters, and the program turns them into
    // one carriage return, as the expected bytes show. The wait of 3000 ms keeps the shell there
    // for the reply.
    QProcess *shell = startShell(server.address(), {QStringLiteral("--send"), QStringLiteral("D1\\r"),
                                                    QStringLiteral("--send-file"), script.fileName(),
                                                    QStringLiteral("--wait-ms"), QStringLiteral("3000")});
    // 3 bytes of command and 255 of script make 258.
    const QByteArray expected = "D1\r" + body;
    // The reply is held back until the whole upload is in, so the two directions are checked one
    // after the other.
    QVERIFY2(unit.waitForBytes(expected.size(), kProcessEnd), qPrintable(ending(shell)));
    // The unit answers while the shell still listens; 255 and every other byte come back.
    const QByteArray reply = "KAVEL v2.00\r\n" + everyByte();
    QVERIFY(unit.send(reply));
    QVERIFY2(shell->waitForFinished(kProcessEnd), qPrintable(ending(shell)));
    QVERIFY2(shell->exitStatus() == QProcess::NormalExit && shell->exitCode() == 0, qPrintable(ending(shell)));
    // waitForBytes is content once enough bytes are there. The pause lets a surplus byte turn up
    // before the exact comparison.
    unit.waitForQuiet(100);
    QCOMPARE(unit.receivedBytes(), expected);
    QCOMPARE(shell->readAllStandardOutput(), reply);
    // Each byte its own send, at the sender's pace: the telnet options went before the first,
    // and a doubled 255 is one byte of the unit's.
    QList<WriteStamps::Write> sends = m_runs->writes(0).read();
    QVERIFY2(sends.size() >= expected.size(), qPrintable(QString::number(sends.size())));
    // Keeps the last 258 sends, one for each expected byte, and so drops the option exchange in
    // front. With 261 sends the first 3 go, and index i then means the same byte in both lists.
    sends = sends.mid(sends.size() - expected.size());
    for (qsizetype i = 0; i < sends.size(); ++i) {
        // Telnet doubles a 255 in the data because a single one starts a command; the raw kind
        // sends it as it is. The cast is needed where char is signed, as the byte would otherwise
        // compare as -1.
        const int width = kind == Kind::PortControl && static_cast<unsigned char>(expected.at(i)) == 255 ? 2 : 1;
        QCOMPARE(sends[i].bytes.size(), width);
        sends[i].bytes.resize(1);
    }
    // An empty text means the pace was kept; otherwise it says what was wrong and becomes the
    // failure message.
    const QString pacing = WriteStamps::pacingProblem(sends);
    QVERIFY2(pacing.isEmpty(), qPrintable(pacing));
}

// Compares two accounts of a broken upload: what the unit received, and the byte number the shell
// names on standard error.
void TestDeviceServer::aServerStoppedMidUploadEndsTheShellNamingTheFirstByteNotSent()
{
    PtyPair &unit = m_runs->line();
    makeRaw(unit);
    DeviceServer server(Kind::PortControl, unit.slavePath());
    QVERIFY2(server.isValid(), qPrintable(server.problem()));
    // Long enough that the server, stopped after about 20 bytes, is lost with much of the script
    // still to go.
    const QByteArray body(600, 'u');
    QFile script(m_dir->filePath(QStringLiteral("page.IMG")));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(body);
    script.close();
    QProcess *shell = startShell(server.address(), {QStringLiteral("--send-file"), script.fileName()});
    QVERIFY2(unit.waitForBytes(20, kProcessEnd), qPrintable(ending(shell)));
    server.stop();
    QVERIFY2(shell->waitForFinished(kProcessEnd), qPrintable(ending(shell)));
    // Checked ahead of the exit code, which means nothing after a crash.
    QCOMPARE(shell->exitStatus(), QProcess::NormalExit);
    const QString errors = errorsOf(shell);
    QCOMPARE(shell->exitCode(), 1);
    QVERIFY2(errors.contains(QStringLiteral("connection lost")), qPrintable(errors));
    // The captured number counts from 1, so "from byte 21 on" says that bytes 1 to 20 were sent.
    const QRegularExpressionMatch from
        = QRegularExpression(QStringLiteral("not sent: .*page\\.IMG from byte (\\d+) on")).match(errors);
    QVERIFY2(from.hasMatch(), qPrintable(errors));
    unit.waitForQuiet(100);
    // What reached the unit went whole and in order, and nothing past the first byte said not
    // sent is claimed as sent.
    const QByteArray line = unit.receivedBytes();
    QVERIFY2(body.startsWith(line), line.constData());
    // An upper bound and no equality: bytes the shell had sent may be lost inside the stopped
    // server. With 21 named, 20 or fewer may have arrived.
    QVERIFY2(line.size() <= from.captured(1).toLongLong() - 1,
             qPrintable(QStringLiteral("%1 bytes arrived, not sent from byte %2").arg(line.size()).arg(from.captured(1))));
    QVERIFY(from.captured(1).toLongLong() <= body.size());
}

void TestDeviceServer::aPortWithNoServerIsSaid()
{
    // Nothing is started on this port, so the kernel refuses the connection and the test needs no
    // ser2net.
    const QString address = QStringLiteral("tcp://127.0.0.1:%1").arg(freeLoopbackPort());
    QProcess *shell = startShell(address, {QStringLiteral("--send"), QStringLiteral("D1\\r")});
    QVERIFY2(shell->waitForFinished(kProcessEnd), qPrintable(ending(shell)));
    QCOMPARE(shell->exitCode(), 1);
    const QString errors = errorsOf(shell);
    QVERIFY2(errors.contains(QStringLiteral("connection refused")) && errors.contains(QStringLiteral("nothing takes "
                                                                                                   "connections")),
             qPrintable(errors));
}

// Where the machine lets the test have a network of its own, with only its loopback: there a
// host is unreachable for want of a route, and a port whose packets are dropped never answers.
namespace {
// Returns the reason to skip, or an empty string when the test can go on. The packet filter is
// asked for up front, even for rows that drop nothing.
QString whyNoPrivateNetwork(const PrivateNetwork &network)
{
    if (!network.isValid())
        return network.problem();
    if (PrivateNetwork::filterProgram().isEmpty())
        return QStringLiteral("nft is not installed (scripts/install-deps.sh --test installs nftables)");
    return {};
}
} // namespace

void TestDeviceServer::tellsAHostUnreachableFromOneThatDoesNotAnswer_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("dropped");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<QString>("remedy");
    // PORT is the test's free port; only the loopback has a route in the private network.
    QTest::newRow("no route to the host") << "tcp://192.0.2.1:2000" << false << "unreachable"
                                          << "192.0.2.1 port 2000 cannot be reached from here (Network is "
                                             "unreachable): check the network and the address";
    QTest::newRow("a connection request dropped") << "rfc2217://127.0.0.1:PORT" << true << "timed out"
                                                  << "127.0.0.1 port PORT did not answer in 10 s: check that the device "
                                                     "server is on and the address is right; a firewall may drop the "
                                                     "connection";
    // Same address as the row before; only the dropped flag differs, so a refusal and a silence
    // are told apart on the same port.
    QTest::newRow("nothing listens") << "rfc2217://127.0.0.1:PORT" << false << "connection refused"
                                     << "nothing takes connections at 127.0.0.1 port PORT: start the device server's "
                                        "port there, or check the port number";
}

void TestDeviceServer::tellsAHostUnreachableFromOneThatDoesNotAnswer()
{
    QFETCH(QString, address);
    QFETCH(bool, dropped);
    QFETCH(QString, notice);
    QFETCH(QString, remedy);
    PrivateNetwork network;
    if (const QString why = whyNoPrivateNetwork(network); !why.isEmpty())
        QSKIP(qPrintable(why));
    const QString port = QString::number(freeLoopbackPort());
    // Address and expected advice get the same number, so the message can be compared word for
    // word. The row without the placeholder stays as it is.
    address.replace(QStringLiteral("PORT"), port);
    remedy.replace(QStringLiteral("PORT"), port);
    // The rule has to be in place before the shell starts, or its first connection request would
    // be refused instead of lost.
    if (dropped) {
        const QString refused = network.dropTo(port.toInt());
        QVERIFY2(refused.isEmpty(), qPrintable(refused));
    }
    QElapsedTimer running;
    // Started before the process, so the measured time includes the start-up and cannot come out
    // shorter than the shell's own wait.
    running.start();
    QProcess *shell = startShell(address, {QStringLiteral("--send"), QStringLiteral("D1\\r")}, &network);
    QVERIFY2(shell->waitForFinished(kProcessEnd), qPrintable(ending(shell)));
    const qint64 ranMs = running.elapsed();
    QCOMPARE(shell->exitStatus(), QProcess::NormalExit);
    QCOMPARE(shell->exitCode(), 1);
    const QString errors = errorsOf(shell);
    QVERIFY2(errors.contains(QStringLiteral("COM2 is %1: %2: %3").arg(address, notice, remedy)), qPrintable(errors));
    // The colons on both sides matter: the advice for a missing route also contains the word
    // "unreachable", and that must not count as a notice.
    for (const char *other : {": unreachable:", ": timed out:", ": connection refused:"}) {
        if (QString::fromLatin1(other) != QStringLiteral(": %1:").arg(notice))
            QVERIFY2(!errors.contains(QLatin1String(other)), qPrintable(errors));
    }
    // A wait it names has been waited whole.
    const QRegularExpressionMatch waited = QRegularExpression(QStringLiteral("did not answer in (\\d+) s")).match(errors);
    // A message naming 10 s needs a run of at least 10000 ms. Rows whose message names no wait
    // skip this.
    if (waited.hasMatch())
        QVERIFY2(ranMs >= waited.captured(1).toLongLong() * 1000, qPrintable(QStringLiteral("%1 ms").arg(ranMs)));
}

// A server whose TCP stops acknowledging mid-upload, as one whose network went away: the
// socket's user timeout finds it while bytes wait, and no byte it never took is claimed sent.
void TestDeviceServer::aServerThatStopsAcknowledgingEndsTheUploadNamingTheFirstByteNotAcknowledged()
{
    PrivateNetwork network;
    if (const QString why = whyNoPrivateNetwork(network); !why.isEmpty())
        QSKIP(qPrintable(why));
    PtyPair &unit = m_runs->line();
    makeRaw(unit);
    // The server enters the same private network as the shell, since each network has its own
    // loopback and they could not meet otherwise.
    DeviceServer server(Kind::PortControl, unit.slavePath(), QStringLiteral("9600n81"), {}, network.entering());
    QVERIFY2(server.isValid(), qPrintable(server.problem()));
    QByteArray body;
    // The alphabet repeats every 26 bytes, so a lost, doubled or swapped byte shows in the final
    // comparison.
    for (int i = 0; i < 800; ++i)
        body.append(char('a' + i % 26));
    QFile script(m_dir->filePath(QStringLiteral("page.IMG")));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(body);
    script.close();
    QProcess *shell = startShell(server.address(), {QStringLiteral("--send-file"), script.fileName()}, &network);
    QVERIFY2(unit.waitForBytes(20, kProcessEnd), qPrintable(ending(shell)));
    // Cuts the connection only after 20 bytes have arrived, so it was established and the upload
    // under way.
    const QString refused = network.dropTo(server.port());
    QVERIFY2(refused.isEmpty(), qPrintable(refused));
    // Everything the unit had by now was acknowledged before the server fell silent.
    const qsizetype arrivedBefore = unit.receivedBytes().size();
    QVERIFY2(shell->waitForFinished(kProcessEnd), qPrintable(ending(shell)));
    QCOMPARE(shell->exitStatus(), QProcess::NormalExit);
    const QString errors = errorsOf(shell);
    QCOMPARE(shell->exitCode(), 1);
    QVERIFY2(errors.contains(QStringLiteral("connection lost")) && errors.contains(QStringLiteral("Connection timed out")),
             qPrintable(errors));
    const QRegularExpressionMatch from
        = QRegularExpression(QStringLiteral("not sent: .*page\\.IMG from byte (\\d+) on")).match(errors);
    QVERIFY2(from.hasMatch(), qPrintable(errors));
    const qsizetype firstNotSent = from.captured(1).toLongLong();
    // With 25 bytes arrived beforehand the shell must name byte 26 or a later one; a lower number
    // would deny bytes that the unit has.
    QVERIFY2(firstNotSent - 1 >= arrivedBefore,
             qPrintable(QStringLiteral("%1 bytes had arrived, not sent from byte %2").arg(arrivedBefore).arg(firstNotSent)));
    QVERIFY(firstNotSent <= body.size());
    // The bytes said sent are exactly those the server took: all of them reach the unit, in
    // order, and none after them.
    QTRY_VERIFY2_WITH_TIMEOUT(unit.receivedBytes().size() >= firstNotSent - 1,
                              qPrintable(QStringLiteral("%1 of %2 arrived").arg(unit.receivedBytes().size()).arg(firstNotSent - 1)),
                              30000);
    // Leaves time for a byte beyond the claimed ones to show up, which the exact comparison then
    // catches.
    unit.waitForQuiet(200);
    QCOMPARE(unit.receivedBytes(), body.left(firstNotSent - 1));
}

// Gives the test a QCoreApplication without a display. The moc include after it is needed because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestDeviceServer)
#include "tst_deviceserver.moc"
