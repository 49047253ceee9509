// SPDX-License-Identifier: GPL-3.0-or-later
#include "Justone.h"
#include "JustoneChannel.h"
#include "JustoneConnection.h"
#include "JustoneListener.h"
#include "SecondStart.h"
#include "StderrCapture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// Three times a peer's deadline, in milliseconds: room for a slow machine when a test waits for
// the listener to drop a silent connection.
constexpr int kPeerGoneTimeout = 3 * int(JustoneChannel::kRequestTimeout.count());

// One justone_host process and everything it has printed so far.
class Host
{
public:
    // Starts the process without waiting for it, so several can be started side by side. Standard
    // error goes straight to the test's own, which keeps it out of the lines compared here.
    explicit Host(const QString &key, const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
    {
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(JUSTONE_HOST), {key});
    }
    // Closing the standard input is the request to end. A host still running after 5 s is killed,
    // so a stuck one does not outlive its test.
    ~Host()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    QProcess &process() { return m_process; }

    // Gives the complete lines printed since the start, however often it is called. What follows
    // the last newline is dropped from the result but kept in the buffer: "first\nsho" gives
    // "first" now, and "shown" once the rest is in.
    QByteArrayList lines()
    {
        m_output += m_process.readAllStandardOutput();
        QByteArrayList result = m_output.split('\n');
        result.removeLast();
        return result;
    }
    // True once the line has been printed, even if that was before the call. A host that has ended
    // cuts the wait short, as no more can come.
    bool waitForLine(const QByteArray &line, int timeout = 10000)
    {
        QDeadlineTimer deadline(timeout);
        while (!lines().contains(line)) {
            // Reads once more before giving up: the line may have come between the last look and
            // the end of the process.
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return lines().contains(line);
            // Short slices let the loop notice the deadline and the end of the process without an
            // event loop.
            m_process.waitForReadyRead(50);
        }
        return true;
    }
    // The guard's verdict: "first", "second" or "unguarded".
    QByteArray waitForVerdict(int timeout = 10000)
    {
        QDeadlineTimer deadline(timeout);
        for (;;) {
            // Skips other output, so the verdict need not be the first line.
            for (const QByteArray &line : lines()) {
                if (line == "first" || line == "second" || line == "unguarded")
                    return line;
            }
            if (deadline.hasExpired())
                return {};
            // A host that has ended may have left its verdict in the pipe. The loop goes round
            // again while bytes are there to read and gives up, with an empty result, when none
            // are.
            if (!m_process.waitForReadyRead(50) && m_process.state() == QProcess::NotRunning) {
                m_process.waitForFinished();
                if (m_process.bytesAvailable() == 0)
                    return {};
            }
        }
    }
    // QProcess queues the bytes and writes them during a later wait or event loop, so a command
    // has to be followed by one, such as waitForLine.
    void tell(const QByteArray &command) { m_process.write(command + '\n'); }

private:
    QProcess m_process;
    // Everything read so far; it is not cut back, as lines() answers for the whole run.
    QByteArray m_output;
};

// A name that does not fit leaves the path all zero, and leaveDeadSocket takes a first byte of
// zero as failure.
sockaddr_un addressOf(const QString &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    // Strictly smaller, so a terminating zero remains: an array of 108 bytes takes a name of 107.
    if (size_t(name.size()) < sizeof address.sun_path)
        std::copy(name.begin(), name.end(), address.sun_path);
    return address;
}

// What a crash leaves behind: a socket file that nobody listens on.
bool leaveDeadSocket(const QString &path)
{
    // Binding creates the file and closing the descriptor does not remove it. As nothing ever
    // listened, a connection to it is refused.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    const sockaddr_un address = addressOf(path);
    const bool bound = address.sun_path[0] != 0
        && ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// Any local process of the user's, talking to the listener at the socket level.
class Client
{
public:
    Client() = default;
    ~Client() { hangUp(); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // The kernel completes the connection even before the listener looks.
    bool connectTo(const QString &path)
    {
        // Drops an earlier connection first, so a Client can be used again without losing a
        // descriptor.
        hangUp();
        // Close-on-exec keeps child processes from inheriting the descriptor; a copy there would
        // hold the connection open after hangUp.
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = addressOf(path);
        if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            hangUp();
            return false;
        }
        // Set after connecting, so the connect itself still succeeds or fails here. From then on a
        // full buffer cannot block send, which would stop the very thread that has to empty it.
        return ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK) == 0;
    }
    // As much as the socket takes now; the listener is in this process and reads only later.
    void send(const QByteArray &bytes)
    {
        // Without MSG_NOSIGNAL, writing to a connection the listener has closed would end the test
        // program with SIGPIPE. A short or failed send is accepted, as the big payloads are not
        // expected to fit.
        if (m_fd >= 0 && !bytes.isEmpty())
            (void)::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
    }
    // May be called repeatedly; the descriptor is set to -1, so it is closed once.
    void hangUp()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    // False once the listener has hung up; the listener never writes, so readable means closed.
    bool isConnected() const
    {
        if (m_fd < 0)
            return false;
        // Asks without waiting. A result of 0 means no event, so the connection stands; data, a
        // hang-up or an error gives something else and counts as closed.
        pollfd entry{m_fd, POLLIN | POLLRDHUP, 0};
        return ::poll(&entry, 1, 0) == 0;
    }

private:
    int m_fd = -1;
};

bool isSocket(const QString &path)
{
    // lstat looks at the entry itself, so a symbolic link to a socket does not pass for one.
    struct stat status{};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISSOCK(status.st_mode);
}

QList<JustonePeer *> peersOf(const TJustOne &guard)
{
    // The connections the listener has taken in are objects below the guard. Counting them shows
    // when one has been accepted and when it has been let go.
    return guard.findChildren<JustonePeer *>();
}
} // namespace

class TestJustOne : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void parsesOnlyWellFormedRequests_data();
    void parsesOnlyWellFormedRequests();
    void encodedRequestReadsBack_data();
    void encodedRequestReadsBack();
    void aShellGuardDefersToARunningInstance();

    void socketIsNamedAfterOnlyAPlainKey_data();
    void socketIsNamedAfterOnlyAPlainKey();
    void socketIsPrivateToTheUser();
    void secondGuardEndsAndTheFirstHearsOfIt();
    void passesTheSecondStartsTokensOn();
    void claimsThePathOverWhatACrashLeft_data();
    void claimsThePathOverWhatACrashLeft();
    void ignoresAnythingButTheRequest_data();
    void ignoresAnythingButTheRequest();
    void silentPeerDoesNotHoldUpARequest();
    void leavesPeersBeyondTheLimitWaiting();
    void removesOnlyItsOwnSocketWhenItEnds_data();
    void removesOnlyItsOwnSocketWhenItEnds();
    void differentKeysNeverMeet_data();
    void differentKeysNeverMeet();
    void runsUnguardedWhenThePathCannotBeUsed_data();
    void runsUnguardedWhenThePathCannotBeUsed();
    void ignoresARelativeRuntimeDirectory();
    void findsTheSessionsRuntimeFolderWithoutTheVariable_data();
    void findsTheSessionsRuntimeFolderWithoutTheVariable();
    void saysSoWhenTheFirstInstanceDoesNotAnswer();
    void saysWhyWhenTheFolderIsReadOnly();

    void secondProcessEndsAndBringsTheFirstForward();
    void simultaneousStartsLeaveOneInstance();
    void crashedInstanceIsReplaced();

private:
    // Qt Test uses one object for all the tests, so the counter runs on and a key does not come
    // back in a later one.
    QString freshKey() { return QStringLiteral("tst_justone-%1").arg(++m_keys); }

    std::unique_ptr<QTemporaryDir> m_runtime;
    int m_keys = 0;
};

// The guard finds its socket through XDG_RUNTIME_DIR, so pointing that at an empty directory
// separates the tests from each other and from a program the user has running. It must happen
// before a test asks for a socket path.
void TestJustOne::init()
{
    // Every test gets a runtime directory of its own, as a fresh login would.
    m_runtime = std::make_unique<QTemporaryDir>();
    QVERIFY(m_runtime->isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime->path()));
    // Tokens of the session the suite was started from would otherwise be passed on by a second
    // start and spoil the tests that expect none.
    qunsetenv("XDG_ACTIVATION_TOKEN");
    qunsetenv("DESKTOP_STARTUP_ID");
}

// The guards and clients are locals of the tests and gone by now. The variable still names the
// removed directory until the next init replaces it.
void TestJustOne::cleanup()
{
    m_runtime.reset();
}

// Valid rows state both tokens, with empty meaning absent. In rows marked invalid the token
// columns are fillers that are not compared.
void TestJustOne::parsesOnlyWellFormedRequests_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("activationToken");
    QTest::addColumn<QByteArray>("startupId");

    const QByteArray longest(JustoneChannel::kMaxTokenLength, 'x');
    QTest::newRow("bare verb") << QByteArray("raise") << true << QByteArray() << QByteArray();
    QTest::newRow("activation token") << QByteArray("raise XDG_ACTIVATION_TOKEN=kwin-42") << true
                                      << QByteArray("kwin-42") << QByteArray();
    QTest::newRow("startup id") << QByteArray("raise DESKTOP_STARTUP_ID=host_TIME123") << true << QByteArray()
                                << QByteArray("host_TIME123");
    QTest::newRow("both, either order") << QByteArray("raise DESKTOP_STARTUP_ID=s XDG_ACTIVATION_TOKEN=a") << true
                                        << QByteArray("a") << QByteArray("s");
    // The first '=' ends the field's name; later ones belong to the token.
    QTest::newRow("token with '=' and '/'") << QByteArray("raise XDG_ACTIVATION_TOKEN=a=b/c") << true
                                            << QByteArray("a=b/c") << QByteArray();
    QTest::newRow("token at the length limit") << "raise XDG_ACTIVATION_TOKEN=" + longest << true << longest
                                               << QByteArray();

    QTest::newRow("empty line") << QByteArray() << false << QByteArray() << QByteArray();
    QTest::newRow("other word") << QByteArray("hello") << false << QByteArray() << QByteArray();
    QTest::newRow("verb in capitals") << QByteArray("RAISE") << false << QByteArray() << QByteArray();
    QTest::newRow("verb with more letters") << QByteArray("raised") << false << QByteArray() << QByteArray();
    QTest::newRow("trailing space") << QByteArray("raise ") << false << QByteArray() << QByteArray();
    QTest::newRow("carriage return") << QByteArray("raise\r") << false << QByteArray() << QByteArray();
    // The length is given because the constructor would otherwise stop at the NUL and test the
    // plain verb: 5 letters and the NUL make 6.
    QTest::newRow("NUL after the verb") << QByteArray("raise\0", 6) << false << QByteArray() << QByteArray();
    QTest::newRow("unknown field") << QByteArray("raise DISPLAY=:0") << false << QByteArray() << QByteArray();
    QTest::newRow("field twice") << QByteArray("raise XDG_ACTIVATION_TOKEN=a XDG_ACTIVATION_TOKEN=b") << false
                                 << QByteArray() << QByteArray();
    QTest::newRow("empty token") << QByteArray("raise XDG_ACTIVATION_TOKEN=") << false << QByteArray()
                                 << QByteArray();
    // One byte more than the longest row above, so the two together fix the limit.
    QTest::newRow("token over the length limit") << "raise XDG_ACTIVATION_TOKEN=" + longest + 'x' << false
                                                 << QByteArray() << QByteArray();
    QTest::newRow("control character in token") << QByteArray("raise DESKTOP_STARTUP_ID=a\x1b[2J") << false
                                                << QByteArray() << QByteArray();
    QTest::newRow("non-ASCII token") << QByteArray("raise DESKTOP_STARTUP_ID=\xc3\xa9") << false << QByteArray()
                                     << QByteArray();
}

void TestJustOne::parsesOnlyWellFormedRequests()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, valid);
    QFETCH(QByteArray, activationToken);
    QFETCH(QByteArray, startupId);

    const std::optional<RaiseRequest> request = JustoneChannel::parseRequest(line);
    QCOMPARE(request.has_value(), valid);
    // A refused line has no tokens to look at; its row ends with the check above.
    if (request) {
        QCOMPARE(request->activationToken, activationToken);
        QCOMPARE(request->startupId, startupId);
    }
}

// The first two columns go in, the last two are what must come out. They differ where a token
// cannot be carried and is left out while the request itself is still made.
void TestJustOne::encodedRequestReadsBack_data()
{
    QTest::addColumn<QByteArray>("activationToken");
    QTest::addColumn<QByteArray>("startupId");
    QTest::addColumn<QByteArray>("expectedToken");
    QTest::addColumn<QByteArray>("expectedStartupId");

    const QByteArray longest(JustoneChannel::kMaxTokenLength, 'x');
    QTest::newRow("no tokens") << QByteArray() << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("both tokens") << QByteArray("abc") << QByteArray("def") << QByteArray("abc") << QByteArray("def");
    // Both tokens at their limit give the longest line that can be made, which must still be
    // within kMaxRequest.
    QTest::newRow("longest tokens fit") << longest << longest << longest << longest;
    // A space separates fields, so this token would split in two. The other token still gets
    // through.
    QTest::newRow("token with a space left out") << QByteArray("a b") << QByteArray("ok") << QByteArray()
                                                 << QByteArray("ok");
    QTest::newRow("overlong token left out") << longest + 'x' << QByteArray() << QByteArray() << QByteArray();
}

void TestJustOne::encodedRequestReadsBack()
{
    QFETCH(QByteArray, activationToken);
    QFETCH(QByteArray, startupId);
    QFETCH(QByteArray, expectedToken);
    QFETCH(QByteArray, expectedStartupId);

    QByteArray line = JustoneChannel::encodeRequest({activationToken, startupId});
    QVERIFY(line.size() <= JustoneChannel::kMaxRequest);
    QVERIFY(line.endsWith('\n'));
    // A newline ends the request, so one inside it would cut it short for the reader.
    QCOMPARE(line.count('\n'), 1);
    // parseRequest takes the line without its newline.
    line.chop(1);
    const std::optional<RaiseRequest> request = JustoneChannel::parseRequest(line);
    QVERIFY(request);
    QCOMPARE(request->activationToken, expectedToken);
    QCOMPARE(request->startupId, expectedStartupId);
}

void TestJustOne::socketIsNamedAfterOnlyAPlainKey_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("plain");

    QTest::newRow("letters, digits, '_' and '-'") << QStringLiteral("Kavel_win-2") << true;
    QTest::newRow("dot inside") << QStringLiteral("kavel.win") << true;
    QTest::newRow("leading '-'") << QStringLiteral("-x") << true;
    // With the next row this fixes the limit: 64 characters are used as they are, 65 are not.
    QTest::newRow("64 characters") << QString(64, u'k') << true;
    QTest::newRow("65 characters") << QString(65, u'k') << false;
    QTest::newRow("leading dot") << QStringLiteral(".kavelwin") << false;
    QTest::newRow("slash") << QStringLiteral("a/b") << false;
    QTest::newRow("space") << QStringLiteral("a b") << false;
    QTest::newRow("trailing newline") << QStringLiteral("kavelwin\n") << false;
    QTest::newRow("non-ASCII letter") << QStringLiteral("kavel\u00e9") << false;
}

// Any key gets a usable file name. A plain one is kept readable; another is replaced by '~' and 32
// characters, so its length no longer depends on the key. With ".socket" that makes 1 + 32 + 7 =
// 40.
void TestJustOne::socketIsNamedAfterOnlyAPlainKey()
{
    QFETCH(QString, key);
    QFETCH(bool, plain);

    const QString name = QFileInfo(TJustOne::socketPath(key)).fileName();
    if (plain) {
        QCOMPARE(name, key + QStringLiteral(".socket"));
    } else {
        QVERIFY2(name.startsWith(u'~'), qPrintable(name));
        QCOMPARE(name.size(), 1 + 32 + int(qstrlen(".socket")));
    }
}

void TestJustOne::socketIsPrivateToTheUser()
{
    const QString key = freshKey();
    const QString path = TJustOne::socketPath(key);
    QCOMPARE(QFileInfo(path).absolutePath(), QFileInfo(m_runtime->path()).absoluteFilePath());
    QCOMPARE(TJustOne::socketPath(), TJustOne::socketPath(QStringLiteral("kavelwin")));

    // Even a user who lets everyone write to new files keeps the socket to himself.
    const mode_t umaskBefore = ::umask(0);
    // The file mask belongs to the whole process, so it is put back even when a check below
    // returns early.
    const auto restoreUmask = qScopeGuard([umaskBefore] { ::umask(umaskBefore); });
    TJustOne guard(nullptr, key);
    QVERIFY(guard.isListening());
    QVERIFY(isSocket(path));
    struct stat status{};
    QCOMPARE(::lstat(QFile::encodeName(path).constData(), &status), 0);
    // Masks out the rights of group and others: 0700 leaves 0, while 0755 would leave 055 and
    // fail.
    QCOMPARE(status.st_mode & 077, 0u);
    QCOMPARE(status.st_uid, ::geteuid());
    // Nothing is left for the next start to trip over.
    QCOMPARE(QDir(m_runtime->path()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QFileInfo(path).fileName()});
}

// Plays both starts in one process: the second guard is made by secondStartEnds with the same key,
// and the first reports it through its signal.
void TestJustOne::secondGuardEndsAndTheFirstHearsOfIt()
{
    // The form owns the guard; the guard knows nothing of windows and only reports.
    QObject form;
    const QString key = freshKey();
    auto *first = new TJustOne(&form, key);
    QVERIFY(first->isListening());
    QVERIFY(first->unguardedReason().isEmpty());
    // Has to watch before the second start, or the signal could go by unseen.
    QSignalSpy raised(first, &TJustOne::raiseRequested);

    QVERIFY(secondStartEnds(key));
    // The waiting check runs the event loop, which the listener needs to read the request and send
    // its signal.
    QTRY_COMPARE(raised.count(), 1);
    QCOMPARE(raised.at(0).at(0).toByteArray(), QByteArray());
    QCOMPARE(raised.at(0).at(1).toByteArray(), QByteArray());
    // A second round shows that the guard goes on listening after it has served one request.
    QVERIFY(secondStartEnds(key));
    QTRY_COMPARE(raised.count(), 2);
}

void TestJustOne::passesTheSecondStartsTokensOn()
{
    const QString key = freshKey();
    TJustOne first(nullptr, key);
    QSignalSpy raised(&first, &TJustOne::raiseRequested);

    // Set after the first guard exists, so these belong to the second start, which takes them from
    // its environment.
    qputenv("XDG_ACTIVATION_TOKEN", "token-of-the-second-start");
    qputenv("DESKTOP_STARTUP_ID", "launcher_TIME4711");
    QVERIFY(secondStartEnds(key));
    qunsetenv("XDG_ACTIVATION_TOKEN");
    qunsetenv("DESKTOP_STARTUP_ID");

    QTRY_COMPARE(raised.count(), 1);
    // The signal's first argument is the activation token and its second the startup id; different
    // values here show that they are not swapped.
    QCOMPARE(raised.at(0).at(0).toByteArray(), QByteArray("token-of-the-second-start"));
    QCOMPARE(raised.at(0).at(1).toByteArray(), QByteArray("launcher_TIME4711"));
    // The token was good for that one activation and does not stay behind.
    QVERIFY(!qEnvironmentVariableIsSet("XDG_ACTIVATION_TOKEN"));
    QVERIFY(!qEnvironmentVariableIsSet("DESKTOP_STARTUP_ID"));
}

void TestJustOne::claimsThePathOverWhatACrashLeft_data()
{
    QTest::addColumn<QString>("leftover");
    QTest::newRow("socket nobody listens on") << QStringLiteral("socket");
    QTest::newRow("plain file at the socket path") << QStringLiteral("file");
    QTest::newRow("lock of a process that died") << QStringLiteral("lock");
    QTest::newRow("dead socket and dead lock") << QStringLiteral("socket+lock");
}

// Puts the leftovers in place by hand, then expects a normal first start over them. The last check
// matters as much: the new socket must also be reachable for a second start.
void TestJustOne::claimsThePathOverWhatACrashLeft()
{
    QFETCH(QString, leftover);
    const QString key = freshKey();
    const QString path = TJustOne::socketPath(key);

    // Matched by part, so "socket+lock" enters this branch and the lock branch too, while "file"
    // is compared whole.
    if (leftover.contains(QLatin1String("socket"))) {
        QVERIFY(leaveDeadSocket(path));
        QVERIFY(isSocket(path));
    }
    if (leftover == QLatin1String("file")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("left over");
    }
    if (leftover.contains(QLatin1String("lock"))) {
        // Gives a process number that really existed and is free again. It is read while the
        // process is known, as it is 0 after the end.
        QProcess gone;
        gone.start(QStringLiteral("true"));
        QVERIFY(gone.waitForStarted());
        const qint64 deadPid = gone.processId();
        QVERIFY(gone.waitForFinished());
        QFile lock(path + QStringLiteral(".lock"));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        // Written in the layout of QLockFile: process number, application name and host name, a
        // line each. The host must be this machine's, since a dead process can be recognised only
        // on its own host.
        lock.write(QByteArray::number(deadPid) + "\njustone_host\n" + QSysInfo::machineHostName().toUtf8()
                   + '\n');
        lock.close();
        QLockFile check(lock.fileName());
        qint64 pid = 0;
        QString host, application;
        // Makes sure QLockFile understands the handmade file. Otherwise the row would test a
        // broken lock instead of a stale one.
        QVERIFY(check.getLockInfo(&pid, &host, &application));
        QCOMPARE(pid, deadPid);
    }

    TJustOne first(nullptr, key);
    QVERIFY(first.isListening());
    QSignalSpy raised(&first, &TJustOne::raiseRequested);
    QVERIFY(secondStartEnds(key));
    QTRY_COMPARE(raised.count(), 1);
}

void TestJustOne::ignoresAnythingButTheRequest_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("hangUp");
    // The listener hangs up as soon as it sees the payload is no request, not at the deadline.
    QTest::addColumn<bool>("cutShort");

    // Where the peer hangs up by itself, cutShort is not looked at, so its value in these rows has
    // no effect.
    QTest::newRow("nothing, then hang up") << QByteArray() << true << false;
    QTest::newRow("noise without a newline, then hang up") << QByteArray("\x01\x02\xffnoise") << true << false;
    QTest::newRow("request cut off before its newline") << QByteArray("raise") << true << false;
    QTest::newRow("other word") << QByteArray("hello\n") << false << true;
    QTest::newRow("verb in capitals") << QByteArray("RAISE\n") << false << true;
    QTest::newRow("unknown field") << QByteArray("raise DISPLAY=:0\n") << false << true;
    // 5 letters, the NUL and the newline make the length of 7.
    QTest::newRow("NUL before the newline") << QByteArray("raise\0\n", 7) << false << true;
    QTest::newRow("line longer than a request") << QByteArray(JustoneChannel::kMaxRequest + 100, 'a') + '\n' << false
                                                << true;
    // Without a limit on length the listener would go on collecting until the deadline; it has to
    // give up as soon as the line is too long.
    QTest::newRow("endless stream without a newline") << QByteArray(256 * 1024, 'r') << false << true;
    // The one row that is ended by the deadline alone, so the listener may take its full time.
    QTest::newRow("nothing, kept open") << QByteArray() << false << false;
}

// Two connections are open at once: the peer under test and a silent one that serves as a clock.
// Neither may cause a raise, and afterwards the guard must still work.
void TestJustOne::ignoresAnythingButTheRequest()
{
    QFETCH(QByteArray, payload);
    QFETCH(bool, hangUp);
    QFETCH(bool, cutShort);

    const QString key = freshKey();
    TJustOne first(nullptr, key);
    QSignalSpy raised(&first, &TJustOne::raiseRequested);

    // Its deadline runs out after that of the peer under test could have started.
    Client silent;
    QVERIFY(silent.connectTo(TJustOne::socketPath(key)));
    // Waits until the silent peer has been taken in, so its deadline is running before the other
    // one connects.
    QTRY_COMPARE(peersOf(first).size(), 1);

    Client peer;
    QVERIFY(peer.connectTo(TJustOne::socketPath(key)));
    peer.send(payload);
    if (hangUp) {
        peer.hangUp();
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!peer.isConnected(), kPeerGoneTimeout);
        // The silent peer came first, so its deadline is due first. If it is still connected when
        // the other has been dropped, the content was the reason and not the time.
        if (cutShort)
            QVERIFY(silent.isConnected());
    }
    silent.hangUp();
    QTRY_VERIFY_WITH_TIMEOUT(peersOf(first).isEmpty(), kPeerGoneTimeout);
    // Asked after both peers are gone, when no request of theirs can still be on its way.
    QCOMPARE(raised.count(), 0);

    // And it still serves the next real start.
    QVERIFY(secondStartEnds(key));
    QTRY_COMPARE(raised.count(), 1);
}

void TestJustOne::silentPeerDoesNotHoldUpARequest()
{
    const QString key = freshKey();
    TJustOne first(nullptr, key);
    QSignalSpy raised(&first, &TJustOne::raiseRequested);

    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 3; ++i) {
        silent.push_back(std::make_unique<Client>());
        QVERIFY(silent.back()->connectTo(TJustOne::socketPath(key)));
    }
    // The silent ones must have been accepted first; if they were still in the queue, the request
    // would not have to get past them.
    QTRY_COMPARE(peersOf(first).size(), 3);

    QVERIFY(secondStartEnds(key));
    QTRY_COMPARE(raised.count(), 1);
    // The request went through while the silent peers were still being waited for.
    for (const auto &peer : silent)
        QVERIFY(peer->isConnected());
    // Being passed over does not spare them: each is still dropped at its own deadline.
    for (const auto &peer : silent)
        QTRY_VERIFY_WITH_TIMEOUT(!peer->isConnected(), kPeerGoneTimeout);
}

// Fills every place with silent peers, then sends a proper request through one connection more. It
// must wait without being refused and be served when a place is free.
void TestJustOne::leavesPeersBeyondTheLimitWaiting()
{
    const QString key = freshKey();
    TJustOne first(nullptr, key);
    QSignalSpy raised(&first, &TJustOne::raiseRequested);

    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < JustoneChannel::kMaxPeers; ++i) {
        silent.push_back(std::make_unique<Client>());
        QVERIFY(silent.back()->connectTo(TJustOne::socketPath(key)));
        // The kernel's queue is shorter than the limit: the listener takes them in as they come.
        QCoreApplication::processEvents();
    }
    QTRY_COMPARE(peersOf(first).size(), JustoneChannel::kMaxPeers);

    // Not turned away: it waits in the queue and is heard once a place is free.
    Client extra;
    QVERIFY(extra.connectTo(TJustOne::socketPath(key)));
    // The kernel keeps these bytes in the connection's buffer until the listener accepts it.
    extra.send(JustoneChannel::encodeRequest({}));
    // That nothing happens can only be shown by waiting. The pause has to stay well below the
    // request deadline, or the silent peers would time out and make room.
    QTest::qWait(200);
    QVERIFY(extra.isConnected());
    QCOMPARE(raised.count(), 0);
    QCOMPARE(peersOf(first).size(), JustoneChannel::kMaxPeers);
    // One place is enough; the request already sent is then read without the client doing more.
    silent.front()->hangUp();
    QTRY_COMPARE(raised.count(), 1);

    silent.clear();
    extra.hangUp();
    QTRY_VERIFY_WITH_TIMEOUT(peersOf(first).isEmpty(), kPeerGoneTimeout);
    // With the places free again a usual second start gets through, which brings the count to 2.
    QVERIFY(secondStartEnds(key));
    QTRY_COMPARE(raised.count(), 2);
}

void TestJustOne::removesOnlyItsOwnSocketWhenItEnds_data()
{
    QTest::addColumn<bool>("replaced");
    QTest::newRow("its own socket is removed") << false;
    QTest::newRow("a file put in its place stays") << true;
}

// The inner block ends the guard's life before the check. At the end the path must exist exactly
// when another file was put there.
void TestJustOne::removesOnlyItsOwnSocketWhenItEnds()
{
    QFETCH(bool, replaced);
    const QString key = freshKey();
    const QString path = TJustOne::socketPath(key);
    {
        TJustOne first(nullptr, key);
        QVERIFY(first.isListening());
        QVERIFY(isSocket(path));
        if (replaced) {
            // Made beside it first, so it cannot take over the socket's inode number.
            QFile file(path + QStringLiteral(".new"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Renaming replaces the socket in one step, so the path now leads to a file that is
            // not the guard's.
            QCOMPARE(::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData()), 0);
        }
    }
    QCOMPARE(QFileInfo::exists(path), replaced);
}

void TestJustOne::differentKeysNeverMeet_data()
{
    QTest::addColumn<QString>("one");
    QTest::addColumn<QString>("other");
    QTest::newRow("two plain keys") << QStringLiteral("tst_justone-a") << QStringLiteral("tst_justone-b");
    // Would collide if a character that cannot be in a file name were just replaced by an
    // underscore.
    QTest::newRow("slash and underscore") << QStringLiteral("a/b") << QStringLiteral("a_b");
    QTest::newRow("path-like key and its last part") << QStringLiteral("../x") << QStringLiteral("x");
    // 101 characters that differ in the last one: cutting long keys to a fixed length would make
    // them equal.
    QTest::newRow("long keys sharing a prefix") << QString(100, u'k') + u'1' << QString(100, u'k') + u'2';
    QTest::newRow("default and another") << QString() << QStringLiteral("kavelwin2");
}

void TestJustOne::differentKeysNeverMeet()
{
    QFETCH(QString, one);
    QFETCH(QString, other);

    const QString onePath = TJustOne::socketPath(one);
    const QString otherPath = TJustOne::socketPath(other);
    QVERIFY(onePath != otherPath);
    // Both stay in the same folder, so the key with "../" does not lead out of it.
    QCOMPARE(QFileInfo(onePath).absolutePath(), QFileInfo(otherPath).absolutePath());

    TJustOne first(nullptr, one);
    QSignalSpy raised(&first, &TJustOne::raiseRequested);
    // An optional lets the guard be made inside the try block and live on after it, so that both
    // exist for the checks below.
    std::optional<TJustOne> second;
    try {
        second.emplace(nullptr, other);
    } catch (const EndProgram &) {
        QFAIL("a guard with another key ended this start");
    }
    QVERIFY(first.isListening());
    QVERIFY(second->isListening());
    // Time for a request that went to the wrong guard to arrive.
    QTest::qWait(100);
    QCOMPARE(raised.count(), 0);
}

void TestJustOne::runsUnguardedWhenThePathCannotBeUsed_data()
{
    QTest::addColumn<QString>("obstacle");
    QTest::addColumn<QString>("reason"); // the stderr line after "running without the single-instance guard: "
    QTest::newRow("directory at the socket path") << QStringLiteral("directory") << QStringLiteral("^cannot listen on ");
    // 107 bytes is what fits in a local socket's address beside the terminating zero.
    QTest::newRow("runtime directory too deep for a socket name")
        << QStringLiteral("deep") << QStringLiteral("^the socket path .* is longer than a local socket takes \\(107 ");
}

// An unusable path must neither end the program nor go unmentioned: the guard is made, does not
// listen, and gives the same reason on standard error and through unguardedReason.
void TestJustOne::runsUnguardedWhenThePathCannotBeUsed()
{
    QFETCH(QString, obstacle);
    QFETCH(QString, reason);
    const QString key = freshKey();

    if (obstacle == QLatin1String("directory")) {
        QVERIFY(QDir().mkpath(TJustOne::socketPath(key)));
    } else {
        // A single name of 120 characters is already over the 107, yet within the 255 that a file
        // name may have, so the folder can be made.
        const QString deep = m_runtime->path() + u'/' + QString(120, u'd');
        QVERIFY(QDir().mkpath(deep));
        QVERIFY(QFile::setPermissions(deep, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(deep));
        // Confirms that the folder was accepted as runtime directory, so the length is what fails
        // later and not the choice of folder.
        QCOMPARE(QFileInfo(TJustOne::socketPath(key)).absolutePath(), deep);
    }

    // One line, saying why.
    const QString linePrefix = QStringLiteral("^%1: running without the single-instance guard: ")
                                   .arg(QCoreApplication::applicationName());
    // The pattern matches any text, so a warning from Qt beside the guard's own line fails the
    // test.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
    std::optional<TJustOne> first;
    StderrCapture capture;
    try {
        first.emplace(nullptr, key);
    } catch (const EndProgram &) {
        QFAIL("an unusable path ended the program");
    }
    const QStringList said = QString::fromLocal8Bit(capture.text()).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(said.size(), 1);
    // The prefix is already anchored at the start of the line; mid(1) drops the reason's own '^',
    // which could not match in the middle.
    QVERIFY2(QRegularExpression(linePrefix + reason.mid(1)).match(said.first()).hasMatch(), qPrintable(said.first()));
    QVERIFY(!first->isListening());
    QVERIFY2(QRegularExpression(reason).match(first->unguardedReason()).hasMatch(),
             qPrintable(first->unguardedReason()));
}

void TestJustOne::ignoresARelativeRuntimeDirectory()
{
    // The file dialog changes the current folder; a socket there would move with it.
    const QString before = QDir::currentPath();
    // Restores the folder on every way out, as the current one lies in a directory that cleanup
    // removes.
    const auto restore = qScopeGuard([&before] { QDir::setCurrent(before); });
    QVERIFY(QDir::setCurrent(m_runtime->path()));
    QVERIFY(QDir().mkdir(QStringLiteral("relative")));
    // Owner-only rights, so that being relative is the one thing wrong with this folder.
    QVERIFY(QFile::setPermissions(QStringLiteral("relative"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    qputenv("XDG_RUNTIME_DIR", "relative");

    const QString path = TJustOne::socketPath(freshKey());
    QVERIFY2(QFileInfo(path).isAbsolute(), qPrintable(path));
    // Making the name absolute against the current folder would give a path below m_runtime, so
    // this rules that out too.
    QVERIFY2(!QFileInfo(path).absolutePath().startsWith(m_runtime->path()), qPrintable(path));
    // Ignored, not dropped: the variable stays as it was for whoever reads it next.
    QCOMPARE(qgetenv("XDG_RUNTIME_DIR"), QByteArray("relative"));
}

void TestJustOne::findsTheSessionsRuntimeFolderWithoutTheVariable_data()
{
    QTest::addColumn<QByteArray>("variable"); // XDG_RUNTIME_DIR, null for unset
    QTest::addColumn<int>("mode");            // of the session's folder; 0 for none
    QTest::addColumn<QString>("expected");    // "variable", "session" or "stand-in"
    QTest::newRow("the variable wins") << QByteArray("/set") << 0700 << "variable";
    QTest::newRow("unset: the session's folder") << QByteArray() << 0700 << "session";
    QTest::newRow("relative: the session's folder") << QByteArray("relative") << 0700 << "session";
    QTest::newRow("a session folder others may read is none") << QByteArray() << 0750 << "stand-in";
    QTest::newRow("no session folder") << QByteArray() << 0 << "stand-in";
}

// Builds a session folder and a set folder below the test's own directory, asks which one is
// chosen, then checks that settling writes that choice to the variable.
void TestJustOne::findsTheSessionsRuntimeFolderWithoutTheVariable()
{
    QFETCH(QByteArray, variable);
    QFETCH(int, mode);
    QFETCH(QString, expected);
    const QString root = m_runtime->filePath(QStringLiteral("run-user"));
    // The session's folder is named after the user's number: 1000 gives run-user/1000.
    const QString session = root + u'/' + QString::number(::geteuid());
    QVERIFY(QDir().mkpath(root));
    if (mode) {
        QVERIFY(QDir().mkpath(session));
        // Set explicitly, because the mode mkpath gives depends on the process's file mask.
        QCOMPARE(::chmod(QFile::encodeName(session).constData(), mode_t(mode)), 0);
    }
    const QString set = m_runtime->filePath(QStringLiteral("set"));
    QVERIFY(QDir().mkpath(set));
    QVERIFY(QFile::setPermissions(set, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // Moves the place where session folders are looked for into the test's directory, so the
    // result does not depend on the session the suite runs in.
    qputenv("KAVEL_RUNTIME_ROOT", QFile::encodeName(root));
    const auto restore = qScopeGuard([] { qunsetenv("KAVEL_RUNTIME_ROOT"); });
    // Null stands for an unset variable, which is not the same as one set to an empty value.
    // "/set" is a marker, replaced below by the real path.
    if (variable.isNull())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", variable == "/set" ? QFile::encodeName(set) : variable);

    // Whichever it is, no warning of Qt's about a missing variable reaches the user.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
    StderrCapture capture;
    // Asked before settling, which changes the variable that this answer depends on.
    const QString found = TJustOne::runtimeDirectory();
    // Settled at start, the variable names that folder for Qt and everyone after.
    TJustOne::settleRuntimeDirectory();
    const QByteArray settled = qgetenv("XDG_RUNTIME_DIR");
    QCOMPARE(capture.text(), QByteArray());
    QCOMPARE(QFile::decodeName(settled), found);
    if (expected == u"variable")
        QCOMPARE(found, set);
    else if (expected == u"session")
        QCOMPARE(found, session);
    else
        QVERIFY2(!found.isEmpty() && found != session && !found.startsWith(m_runtime->path()), qPrintable(found));
}

void TestJustOne::saysSoWhenTheFirstInstanceDoesNotAnswer()
{
    // A first instance that is stuck: the kernel takes the connection, nobody reads it.
    const QString key = freshKey();
    const QString path = TJustOne::socketPath(key);
    // Binds and listens but does not accept. The queue alone lets a connection succeed, so the
    // second start gets through to it and then waits for an answer in vain.
    const int stuck = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto closeStuck = qScopeGuard([stuck] { ::close(stuck); });
    const sockaddr_un address = addressOf(path);
    QCOMPARE(::bind(stuck, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    QCOMPARE(::listen(stuck, 4), 0);

    StderrCapture capture;
    // Stays empty if the constructor returns normally, which the comparison with 1 then reports as
    // a failure.
    std::optional<int> exitCode;
    try {
        TJustOne second(nullptr, key);
    } catch (const EndProgram &end) {
        exitCode = end.exitCode;
    }
    const QByteArray said = capture.text();
    QCOMPARE(exitCode, std::optional<int>(1));
    // Taken from the constant, so the expected text follows it when it changes. The cast cuts to
    // whole seconds: 2500 ms would read as 2.
    const QByteArray within = "did not answer within "
        + QByteArray::number(qlonglong(std::chrono::duration_cast<std::chrono::seconds>(JustoneChannel::kAnswerTimeout).count()))
        + " s";
    QVERIFY2(said.contains(within), said.constData());
    ::unlink(address.sun_path);
}

void TestJustOne::saysWhyWhenTheFolderIsReadOnly()
{
    // A read-only runtime folder needs a read-only file system, which a private mount gives.
    if (QProcess::execute(QStringLiteral("unshare"), {QStringLiteral("-m"), QStringLiteral("true")}) != 0)
        QSKIP("no private mounts here (unshare -m)");
    const QString folder = m_runtime->filePath(QStringLiteral("readonly"));
    QVERIFY(QDir().mkdir(folder));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder);
    // A plain QProcess instead of Host, because the text on standard error is compared here and
    // Host passes it on.
    QProcess host;
    host.setProcessEnvironment(environment);
    // The word after the script becomes $0, so the folder is $1, the host program $2 and the key
    // $3. exec puts the host in the shell's place, so its exit code is the one seen, and the empty
    // input lets it come to its end without being told.
    host.start(QStringLiteral("unshare"),
               {QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"),
                QStringLiteral("mount -t tmpfs -o ro,mode=700 none \"$1\" && exec \"$2\" \"$3\" </dev/null"),
                QStringLiteral("sh"), folder, QStringLiteral(JUSTONE_HOST), freshKey()});
    QVERIFY(host.waitForFinished(20000));
    const QByteArray output = host.readAllStandardOutput();
    const QList<QByteArray> errors = host.readAllStandardError().trimmed().split('\n');
    // A mount that is not permitted fails before the host starts and is a limit of the machine, so
    // it skips the test.
    if (host.exitCode() != 0 && errors.value(0).startsWith("mount:"))
        QSKIP("no tmpfs mounts here");
    QCOMPARE(host.exitCode(), 0);
    QVERIFY2(output.startsWith("unguarded\n"), output.constData());
    QCOMPARE(errors.size(), 1);
    const QRegularExpression line(QStringLiteral("^justone_host: running without the single-instance guard: "
                                                 "cannot make the lock file .* \\(Read-only file system\\)$"));
    QVERIFY2(line.match(QString::fromLocal8Bit(errors.value(0))).hasMatch(),
             errors.value(0).constData());
}

// The same meeting as within one process, now between two real ones, down to the state of the
// first one's window.
void TestJustOne::secondProcessEndsAndBringsTheFirstForward()
{
    const QString key = freshKey();
    Host first(key);
    QCOMPARE(first.waitForVerdict(), QByteArray("first"));
    QVERIFY(first.waitForLine("shown"));
    // Minimised beforehand, so that the return to normal is a change the second start must have
    // caused.
    first.tell("minimise");
    QVERIFY(first.waitForLine("state minimised"));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_ACTIVATION_TOKEN"), QStringLiteral("token-of-the-second"));
    Host second(key, environment);
    QVERIFY(second.process().waitForFinished(10000));
    QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.process().exitCode(), 0);
    // Ended before its window could show.
    QCOMPARE(second.lines(), QByteArrayList{"second"});

    // The dash stands for the startup id, which is absent because init cleared it before the
    // environment was copied.
    QVERIFY(first.waitForLine("raised token-of-the-second -"));
    QVERIFY(first.waitForLine("state normal"));
    QCOMPARE(first.process().state(), QProcess::Running);
}

void TestJustOne::simultaneousStartsLeaveOneInstance()
{
    // A race: a few rounds give a guard without its lock a fair chance to be caught.
    constexpr int kRounds = 3;
    constexpr int kStarts = 6;
    for (int round = 0; round < kRounds; ++round) {
        const QString key = freshKey();
        std::vector<std::unique_ptr<Host>> hosts;
        // All are started before a verdict is read, so they compete for the socket at the same
        // time.
        for (int i = 0; i < kStarts; ++i)
            hosts.push_back(std::make_unique<Host>(key));

        Host *survivor = nullptr;
        for (const auto &host : hosts) {
            // The survivor can come at any place in the list. Every other host must say "second";
            // an empty verdict from one that hung or crashed fails too.
            const QByteArray verdict = host->waitForVerdict();
            if (verdict == "first") {
                QVERIFY2(!survivor, "two instances listen at once");
                survivor = host.get();
            } else {
                QCOMPARE(verdict, QByteArray("second"));
                QVERIFY(host->process().waitForFinished(10000));
                QCOMPARE(host->process().exitCode(), 0);
                QVERIFY(!host->lines().contains("shown"));
            }
        }
        QVERIFY(survivor);
        // Each loser must have got its request through: 6 starts leave 5 such lines.
        QTRY_COMPARE_WITH_TIMEOUT(survivor->lines().count("raised - -"), kStarts - 1, 10000);
    }
}

void TestJustOne::crashedInstanceIsReplaced()
{
    const QString key = freshKey();
    const QString path = TJustOne::socketPath(key);
    {
        Host crashing(key);
        QCOMPARE(crashing.waitForVerdict(), QByteArray("first"));
        // A kill leaves the guard no chance to clean up, which is how its socket file stays
        // behind.
        crashing.process().kill();
        QVERIFY(crashing.process().waitForFinished());
    }
    // Without this leftover the rest would only test an ordinary start.
    QVERIFY(isSocket(path));

    Host next(key);
    QCOMPARE(next.waitForVerdict(), QByteArray("first"));
    // Shows that the replacement can be reached as well: a later start finds it and is reported
    // there.
    Host after(key);
    QCOMPARE(after.waitForVerdict(), QByteArray("second"));
    QVERIFY(next.waitForLine("raised - -"));
}

void TestJustOne::aShellGuardDefersToARunningInstance()
{
    // The process number keeps the key apart from that of another run of the suite.
    const QString key = QStringLiteral("tst_justone-shell-%1").arg(QCoreApplication::applicationPid());
    {
        // Alone, a shell takes the guard, and a later start is told to wait rather than raise.
        TJustOne shell(nullptr, key, TJustOne::Role::Shell);
        QVERIFY(shell.isListening());
        QVERIFY(!shell.anotherInstanceRuns());
        std::optional<JustoneChannel::RaiseResult> result;
        // Runs once the check below has started the event loop. The request needs a thread of its
        // own because it blocks until it is answered, and the answer comes from this thread.
        QTimer::singleShot(0, [&] {
            // From another thread: the listener answers from this one's event loop.
            std::thread asker([&] { result = JustoneChannel::sendRequest(TJustOne::socketPath(key), {}); });
            // Keeps the listener going while the other thread waits; joining at once would leave
            // both waiting for each other.
            while (!result)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            // The thread uses locals by reference, so it has to end before this function returns.
            asker.join();
        });
        QTRY_VERIFY(result.has_value());
        // The answer tells the asker that the guard is held but there is no window to bring
        // forward.
        QCOMPARE(*result, JustoneChannel::RaiseResult::NoWindow);
    }
    // With a window's guard there, a shell's guard only notes it and takes nothing.
    TJustOne window(nullptr, key);
    QVERIFY(window.isListening());
    TJustOne shell(nullptr, key, TJustOne::Role::Shell);
    // The shell learns this from its constructor, without the exception that ends a second
    // window's start, so it can go on and decide for itself.
    QVERIFY(shell.anotherInstanceRuns());
    QVERIFY(!shell.isListening());
}

// No display is needed: the windows whose state is checked belong to the separate host processes.
QTEST_GUILESS_MAIN(TestJustOne)
#include "tst_justone.moc"
