// SPDX-License-Identifier: GPL-3.0-or-later
// The line session and its shells' queue as shells meet them: requests served in their turn
// and whole, refused at once with the reason, stopped without cutting a command, kept alive
// while they wait.
#include "LineSession.h"
#include "ShellQueue.h"
#include "FakeCommDriver.h"

#include "Com2Choice.h"

#include "Comm.h"
#include "ShellRequest.h"

#include "CommandBuffer.h"
#include "Transmission.h"

#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <memory>

namespace {
const QString kDevice = QStringLiteral("/dev/ttyKAVEL");

// One shell as the session reaches it: every line it was told, and whether it was hung up on.
struct FakeShell
{
    QByteArrayList said;
    bool hungUp = false;
    bool gone = false;

    ShellQueue::Shell reach()
    {
        return {[this](QByteArrayView line) { said.append(line.toByteArray()); }, [this] { hungUp = true; },
                [this] { return gone; }};
    }
    // The last line, which ends the conversation.
    std::optional<ShellReply> answer() const
    {
        if (!hungUp || said.isEmpty())
            return std::nullopt;
        return ShellRequest::parseReply(said.last().chopped(1));
    }
    bool heardWorking() const
    {
        for (const QByteArray &line : said) {
            if (ShellRequest::parseReply(line.chopped(1)) == ShellReply{ShellReply::Kind::Working, {}})
                return true;
        }
        return false;
    }
};

QByteArray request(const QList<SendItem> &items, const QString &port = {}, const QString &log = {})
{
    return ShellRequest::encode({items, port, log}).chopped(1);
}

SendItem command(const QByteArray &bytes)
{
    return {SendItem::Kind::Command, bytes, {}};
}

SendItem script(const QString &path)
{
    return {SendItem::Kind::Script, {}, path};
}
} // namespace

class TestShellQueue : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void servesRequestsInTurnEachWhole();
    void scriptsNeverCutEachOtherWhileCommandsGoBetweenTheirBytes();
    void answersAtOnceWhatItCannotServe_data();
    void answersAtOnceWhatItCannotServe();
    void takesEveryRequestUpToTheBoundThenSaysBusy();
    void stopNeverCutsACommand_data();
    void stopNeverCutsACommand();
    void stopAllAnswersEveryShell();
    void aMoveOfTheLineWaitsForTheCommandAndStopsTheRequest_data();
    void aMoveOfTheLineWaitsForTheCommandAndStopsTheRequest();
    void aWaitingRequestForTheOldDeviceIsRefusedOnceTheLineMoved();
    void aRequestStartedButNotYetRunWhenTheLineMovesSendsNothing();
    void aShellsPortAtASiteIsTheLinesWhenItMeansTheSameLine_data();
    void aShellsPortAtASiteIsTheLinesWhenItMeansTheSameLine();
    void aMoveAwayFromALineThatTakesNothingGivesTheCommandUp();
    void requestOfAShellGoneBeforeItsTurnNeverStarts();
    void keepsAWaitingShellInformed();
    void shellsLogGetsOnlyItsOwnRecords();
    void longestCommandsGoOutWithoutAWarning();

private:
    QString writeScript(const QByteArray &body);
    void stopOnceWritten(qsizetype count, const std::function<void()> &stop);

    std::shared_ptr<FakeCommDriver::State> m_state;
    std::unique_ptr<LineSession> m_line;
    std::unique_ptr<ShellQueue> m_shells;
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestShellQueue::initTestCase()
{
    qputenv("KAVEL_COM2", QFile::encodeName(kDevice));
}

void TestShellQueue::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir->filePath(QStringLiteral("config"))));
    m_state = std::make_shared<FakeCommDriver::State>();
    m_line = std::make_unique<LineSession>(QString(), std::make_unique<FakeCommDriver>(m_state));
    m_shells = std::make_unique<ShellQueue>(*m_line);
    m_line->comm()->Loaded();
    QCOMPARE(m_line->comm()->lineState(), TComm::LineState::Open);
}

void TestShellQueue::cleanup()
{
    m_shells.reset();
    m_line.reset();
    m_state.reset();
    m_dir.reset();
}

QString TestShellQueue::writeScript(const QByteArray &body)
{
    static int count = 0;
    const QString path = m_dir->filePath(QStringLiteral("script%1.IMG").arg(++count));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size())
        return {};
    return path;
}

void TestShellQueue::stopOnceWritten(qsizetype count, const std::function<void()> &stop)
{
    auto *watch = new QTimer(m_line.get());
    connect(watch, &QTimer::timeout, watch, [this, watch, count, stop] {
        if (m_state->written.size() < count)
            return;
        watch->stop();
        stop();
    });
    watch->start(1);
}

void TestShellQueue::servesRequestsInTurnEachWhole()
{
    FakeShell first, second, third;
    m_shells->take(request({command("O1261224154500\r"), command("A\r")}), first.reach());
    m_shells->take(request({command("B22\r")}), second.reach());
    m_shells->take(request({command("C333\r")}), third.reach());
    QCOMPARE(m_shells->waiting(), 3);

    QTRY_VERIFY(third.answer().has_value());
    for (const FakeShell *shell : {&first, &second, &third})
        QCOMPARE(shell->answer(), std::optional<ShellReply>(ShellReply{ShellReply::Kind::Done, {}}));
    QCOMPARE(m_state->written, QByteArray("O1261224154500\rA\rB22\rC333\r"));
    QCOMPARE(m_shells->waiting(), 0);
}

void TestShellQueue::scriptsNeverCutEachOtherWhileCommandsGoBetweenTheirBytes()
{
    const QByteArray first(40, 'a');
    const QByteArray second(40, 'b');
    FakeShell one, two, command;
    m_shells->take(request({script(writeScript(first))}), one.reach());
    m_shells->take(request({script(writeScript(second))}), two.reach());
    m_shells->take(request({::command("X1\r")}), command.reach());
    QTRY_VERIFY_WITH_TIMEOUT(two.answer().has_value(), 30000);
    for (const FakeShell *shell : {&one, &two, &command})
        QCOMPARE(shell->answer()->kind, ShellReply::Kind::Done);

    QByteArray written = m_state->written;
    const qsizetype at = written.indexOf("X1\r");
    QVERIFY2(at > 0 && at < first.size(), written.constData());
    QCOMPARE(written.remove(at, 3), first + second);
}

void TestShellQueue::answersAtOnceWhatItCannotServe_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<ShellReply::Kind>("kind");
    QTest::addColumn<QString>("text");
    QTest::newRow("malformed") << QByteArray("send c:zz") << ShellReply::Kind::Failed << "hexadecimal";
    QTest::newRow("another device") << request({command("A\r")}, QStringLiteral("/dev/ttyUSB0"))
                                    << ShellReply::Kind::WrongPort << kDevice;
}

void TestShellQueue::answersAtOnceWhatItCannotServe()
{
    QFETCH(QByteArray, line);
    QFETCH(ShellReply::Kind, kind);
    QFETCH(QString, text);

    FakeShell shell;
    m_shells->take(line, shell.reach());
    // Before any turn of the loop: nothing of it waits.
    QVERIFY(shell.answer().has_value());
    QCOMPARE(shell.answer()->kind, kind);
    QVERIFY2(shell.answer()->text.contains(text), qPrintable(shell.answer()->text));
    QCOMPARE(m_shells->waiting(), 0);
    QTest::qWait(50);
    QCOMPARE(m_state->written, QByteArray());
}

void TestShellQueue::takesEveryRequestUpToTheBoundThenSaysBusy()
{
    std::vector<std::unique_ptr<FakeShell>> shells;
    for (qsizetype i = 0; i <= ShellQueue::kMaxWaiting; ++i) {
        shells.push_back(std::make_unique<FakeShell>());
        m_shells->take(request({command("Q\r")}), shells.back()->reach());
    }
    // The one past the bound is told at once; all before it wait their turn.
    QCOMPARE(shells.back()->answer()->kind, ShellReply::Kind::Busy);
    QCOMPARE(m_shells->waiting(), ShellQueue::kMaxWaiting);
    for (qsizetype i = 0; i < ShellQueue::kMaxWaiting; ++i)
        QVERIFY(!shells[size_t(i)]->hungUp);

    // Far more than a stopped turn takes: the rest are stopped here, each answered.
    QTRY_VERIFY(shells[3]->answer().has_value());
    m_shells->stopAll();
    QTRY_COMPARE(m_shells->waiting(), 0);
    qsizetype done = 0;
    for (qsizetype i = 0; i < ShellQueue::kMaxWaiting; ++i) {
        const std::optional<ShellReply> answer = shells[size_t(i)]->answer();
        QVERIFY(answer.has_value());
        QVERIFY(answer->kind == ShellReply::Kind::Done || answer->kind == ShellReply::Kind::Stopped);
        done += answer->kind == ShellReply::Kind::Done;
    }
    QCOMPARE(m_state->written, QByteArray("Q\r").repeated(done));
}

void TestShellQueue::stopNeverCutsACommand_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("a command under way") << "command";
    QTest::newRow("a script under way") << "script";
    QTest::newRow("a request not yet started") << "waiting";
}

void TestShellQueue::stopNeverCutsACommand()
{
    QFETCH(QString, what);
    const QByteArray body(200, 's');
    const QString path = writeScript(body);
    QVERIFY(!path.isEmpty());
    const QByteArray first("O1261224154500\r");

    FakeShell before, shell;
    if (what == u"waiting")
        m_shells->take(request({command(first)}), before.reach());
    const std::function<void()> stop = m_shells->take(
        request({what == u"script" ? script(path) : command(first), command("Z9\r")}), shell.reach());
    // The request goes out nested in this loop's turns, so the stop comes from one of them.
    stopOnceWritten(3, stop);
    QTRY_VERIFY(shell.answer().has_value());
    QCOMPARE(shell.answer()->kind, ShellReply::Kind::Stopped);
    QTRY_COMPARE(m_shells->waiting(), 0);

    const QByteArray written = m_state->written;
    if (what == u"command") {
        // The command under way went out whole; the later item did not.
        QCOMPARE(written, first);
        QVERIFY2(shell.answer()->text.contains(QStringLiteral("Z9\\r")), qPrintable(shell.answer()->text));
    } else if (what == u"script") {
        QVERIFY(written.size() < body.size());
        QCOMPARE(written, body.first(written.size()));
        QVERIFY2(shell.answer()->text.contains(QStringLiteral("%1 from byte %2 on").arg(path).arg(written.size() + 1)),
                 qPrintable(shell.answer()->text));
    } else {
        QCOMPARE(written, first);
        QCOMPARE(before.answer()->kind, ShellReply::Kind::Done);
        QCOMPARE(shell.answer()->text, QStringLiteral("all of it"));
    }
}

void TestShellQueue::aMoveOfTheLineWaitsForTheCommandAndStopsTheRequest_data()
{
    QTest::addColumn<bool>("isScript");
    QTest::newRow("a command under way") << false;
    QTest::newRow("a script under way") << true;
}

void TestShellQueue::aMoveOfTheLineWaitsForTheCommandAndStopsTheRequest()
{
    QFETCH(bool, isScript);
    const QByteArray longest = "L9" + QByteArray(28, 'b');
    const QByteArray body(200, 's');
    const QString path = writeScript(body);
    QVERIFY(!path.isEmpty());
    const QString other = QStringLiteral("/dev/ttyOTHER");

    FakeShell shell;
    m_shells->take(request({isScript ? script(path) : command(longest), command("Z9\r")}), shell.reach());
    qsizetype writtenAtMove = -1;
    qsizetype callsBeforeMove = -1;
    stopOnceWritten(10, [&] {
        callsBeforeMove = m_state->calls.size();
        m_line->useChosenDevice(other);
        writtenAtMove = m_state->written.size();
    });
    QTRY_VERIFY(shell.answer().has_value());
    QTRY_COMPARE(m_shells->waiting(), 0);
    QCOMPARE(m_line->comm()->lineDevice(), other);

    // Every byte handed over went out before the device changed, and nothing of the request
    // after: no command is split between two devices, no script goes on on the other.
    const QByteArray written = m_state->written;
    QCOMPARE(written.size(), writtenAtMove);
    const QStringList afterMove = m_state->calls.mid(callsBeforeMove);
    const auto moved = std::find(afterMove.begin(), afterMove.end(),
                                 FakeCommDriver::setDevicePath(QStringLiteral("COM2:"), other));
    QVERIFY2(moved != afterMove.end(), qPrintable(afterMove.join(u'\n')));
    QVERIFY(std::none_of(moved, afterMove.end(), [](const QString &call) { return call.startsWith(u"WriteComm"); }));
    if (isScript) {
        QVERIFY(written.size() >= 10 && written.size() < body.size());
        QCOMPARE(written, body.first(written.size()));
    } else {
        QCOMPARE(written, longest);
    }
    // Told as a stop, with the reason and what did not go out.
    const ShellReply reply = *shell.answer();
    QCOMPARE(reply.kind, ShellReply::Kind::Failed);
    QVERIFY2(reply.text.startsWith(QStringLiteral("stopped as COM2 moved from %1 to %2; not sent: ").arg(kDevice, other)),
             qPrintable(reply.text));
    QVERIFY2(reply.text.endsWith(QStringLiteral("Z9\\r")), qPrintable(reply.text));
}

void TestShellQueue::aWaitingRequestForTheOldDeviceIsRefusedOnceTheLineMoved()
{
    const QByteArray first("O1261224154500\r");
    const QString other = QStringLiteral("/dev/ttyOTHER");
    FakeShell going, named, unnamed;
    m_shells->take(request({command(first)}), going.reach());
    // Both taken while COM2 was still the device the first names.
    m_shells->take(request({command("N1\r")}, kDevice), named.reach());
    m_shells->take(request({command("U1\r")}), unnamed.reach());
    stopOnceWritten(3, [&] { m_line->useChosenDevice(other); });
    QTRY_COMPARE(m_shells->waiting(), 0);

    // Its one command went out whole: nothing of it was left to stop.
    QCOMPARE(going.answer()->kind, ShellReply::Kind::Done);
    // The one that named the old device is told where the line is now, and nothing of it goes.
    QCOMPARE(*named.answer(), (ShellReply{ShellReply::Kind::WrongPort, other}));
    // One that named none goes to the line wherever it is.
    QCOMPARE(unnamed.answer()->kind, ShellReply::Kind::Done);
    QCOMPARE(m_state->written, first + "U1\r");
}

// The window may run a request's turn a little later than it starts it (a handler deeper than
// it lets nest waits its turn); a move meanwhile stops it as it stops one under way.
void TestShellQueue::aRequestStartedButNotYetRunWhenTheLineMovesSendsNothing()
{
    std::function<void()> held;
    m_shells->setRunner([&held](std::function<void()> job) { held = std::move(job); });
    const QString other = QStringLiteral("/dev/ttyOTHER");
    FakeShell shell;
    m_shells->take(request({command("A1\r"), command("B2\r")}), shell.reach());
    QTRY_VERIFY(held);
    m_line->useChosenDevice(other);
    held();
    QTRY_VERIFY(shell.answer().has_value());
    QCOMPARE(m_state->written, QByteArray());
    QCOMPARE(*shell.answer(),
             (ShellReply{ShellReply::Kind::Failed,
                         QStringLiteral("stopped as COM2 moved from %1 to %2; not sent: the command A1\\r, the command B2\\r")
                             .arg(kDevice, other)}));
}

// The line's device as KAVEL_COM2 names it, the shell's --port as typed: the shell sends its
// port as the shell's own start makes it a full device path.
void TestShellQueue::aShellsPortAtASiteIsTheLinesWhenItMeansTheSameLine_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("shell");
    QTest::addColumn<bool>("same");
    const QString site = QStringLiteral("ssh://kavel@site/dev/ttyUSB0");
    QTest::newRow("the same address") << site << site << true;
    QTest::newRow("written otherwise") << "SSH://site:022/dev/ttyUSB0" << " ssh://site:22/dev/ttyUSB0" << true;
    QTest::newRow("an IPv6 site") << "ssh://[::1]:2222/dev/ttyUSB0" << "ssh://[::1]:2222/dev/ttyUSB0" << true;
    QTest::newRow("another user") << site << "ssh://op@site/dev/ttyUSB0" << false;
    QTest::newRow("another ssh port") << site << "ssh://kavel@site:2222/dev/ttyUSB0" << false;
    QTest::newRow("another device at the site") << site << "ssh://kavel@site/dev/ttyUSB1" << false;
    QTest::newRow("a device of that name here") << site << "/dev/ttyUSB0" << false;
    QTest::newRow("a site's device of the line's name") << kDevice << "ssh://site" + kDevice << false;
}

void TestShellQueue::aShellsPortAtASiteIsTheLinesWhenItMeansTheSameLine()
{
    QFETCH(QString, line);
    QFETCH(QString, shell);
    QFETCH(bool, same);
    const auto restore = qScopeGuard([] { qputenv("KAVEL_COM2", QFile::encodeName(kDevice)); });
    qputenv("KAVEL_COM2", line.toUtf8());
    m_shells.reset();
    m_line = std::make_unique<LineSession>(QString(), std::make_unique<FakeCommDriver>(m_state));
    m_shells = std::make_unique<ShellQueue>(*m_line);
    m_line->comm()->Loaded();

    FakeShell asking;
    m_shells->take(request({command("A\r")}, fullDevicePath(shell)), asking.reach());
    if (same) {
        QTRY_VERIFY(asking.answer().has_value());
        QCOMPARE(*asking.answer(), (ShellReply{ShellReply::Kind::Done, {}}));
        QCOMPARE(m_state->written, QByteArray("A\r"));
    } else {
        QCOMPARE(*asking.answer(), (ShellReply{ShellReply::Kind::WrongPort, m_line->comm()->lineDevice()}));
        QCOMPARE(m_state->written, QByteArray());
    }
}

void TestShellQueue::aMoveAwayFromALineThatTakesNothingGivesTheCommandUp()
{
    const QByteArray longest = "L9" + QByteArray(28, 'b');
    const QString other = QStringLiteral("/dev/ttyOTHER");
    FakeShell shell;
    m_shells->take(request({command(longest), command("Z9\r")}), shell.reach());
    bool moved = false;
    stopOnceWritten(10, [&] {
        // The old line holds every byte from here on, as one whose far end never reads.
        m_state->refuseWrites = std::numeric_limits<int>::max();
        m_line->useChosenDevice(other);
        moved = true;
        m_state->refuseWrites = 0;
    });
    // The switch is not held up for ever, and the command's rest never reaches the new device.
    QTRY_VERIFY_WITH_TIMEOUT(moved, 10000);
    QTRY_VERIFY(shell.answer().has_value());
    QCOMPARE(m_line->comm()->lineDevice(), other);
    QCOMPARE(m_state->written, longest.first(10));
    const ShellReply reply = *shell.answer();
    QCOMPARE(reply.kind, ShellReply::Kind::Failed);
    QVERIFY2(reply.text.startsWith(QStringLiteral("stopped as COM2 moved from %1 to %2; not sent: ").arg(kDevice, other)),
             qPrintable(reply.text));
}

void TestShellQueue::stopAllAnswersEveryShell()
{
    const QString path = writeScript(QByteArray(300, 's'));
    FakeShell running, waiting;
    m_shells->take(request({script(path)}), running.reach());
    // A script waits for the one going out.
    m_shells->take(request({script(writeScript("AAAA"))}), waiting.reach());
    stopOnceWritten(2, [this] { m_shells->stopAll(); });
    QTRY_COMPARE(m_shells->waiting(), 0);
    QCOMPARE(running.answer()->kind, ShellReply::Kind::Stopped);
    QCOMPARE(waiting.answer()->kind, ShellReply::Kind::Stopped);
    QVERIFY(!m_state->written.contains('A'));
}

void TestShellQueue::requestOfAShellGoneBeforeItsTurnNeverStarts()
{
    // A shell that gave up on a window that did not answer in time, say.
    FakeShell gone, next;
    m_shells->take(request({command("D1\r")}), gone.reach());
    gone.gone = true;
    m_shells->take(request({command("M\r")}), next.reach());
    QTRY_VERIFY(next.answer().has_value());
    QCOMPARE(next.answer()->kind, ShellReply::Kind::Done);
    QVERIFY(gone.hungUp);
    QCOMPARE(m_state->written, QByteArray("M\r"));
    QCOMPARE(m_shells->waiting(), 0);
}

void TestShellQueue::keepsAWaitingShellInformed()
{
    // Longer than the keep-alive's interval several times over, and the second shell waits it out.
    const QString path = writeScript(QByteArray(400, 's'));
    FakeShell uploading, queued;
    m_shells->take(request({script(path)}), uploading.reach());
    m_shells->take(request({script(writeScript("AAAA"))}), queued.reach());
    QTRY_VERIFY_WITH_TIMEOUT(queued.answer().has_value(), 60000);
    QCOMPARE(uploading.answer()->kind, ShellReply::Kind::Done);
    QCOMPARE(queued.answer()->kind, ShellReply::Kind::Done);
    QVERIFY(uploading.heardWorking());
    QVERIFY(queued.heardWorking());
}

void TestShellQueue::shellsLogGetsOnlyItsOwnRecords()
{
    const QString ownLog = m_dir->filePath(QStringLiteral("shell.log"));
    FakeShell logged, other;
    m_shells->take(request({command("B1\r"), command("C2\r")}, {}, ownLog), logged.reach());
    m_shells->take(request({command("D3\r")}), other.reach());
    QTRY_VERIFY(other.answer().has_value());
    QCOMPARE(logged.answer()->kind, ShellReply::Kind::Done);

    QFile file(ownLog);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines[0].endsWith(" sent B1\\r"), lines[0].constData());
    QVERIFY2(lines[1].endsWith(" sent C2\\r"), lines[1].constData());
    QCOMPARE(lines[2], QByteArray());
}

void TestShellQueue::longestCommandsGoOutWithoutAWarning()
{
    // Each takes longer than the sender keeps its priority after the last activity; a shell's
    // standard error must still carry only what the program says.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
    const QByteArray longest(CommandBuffer::Capacity, 'L');
    Transmission job(*m_line->sender(), {command(longest), command(longest), command(longest)});
    QCOMPARE(m_line->transmit(job).end, Transmission::End::Complete);
    QCOMPARE(m_state->written, longest.repeated(3));
    // The priority's own wait runs out after the last.
    QTest::qWait(400);
}

QTEST_GUILESS_MAIN(TestShellQueue)
#include "tst_shellqueue.moc"
