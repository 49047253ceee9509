// SPDX-License-Identifier: GPL-3.0-or-later
// A unit at a remote site as a station meets it: the panel here, a real OpenSSH server of the
// test's own as the site, the site's line on a pseudo-terminal, and the pacing judged at the
// relay's own writes there.
#include "Kavelwin.h"
#include "Patterns.h"
#include "ProcessTable.h"
#include "ProgramRuns.h"
#include "PtyPair.h"
#include "SshSite.h"

#include "Comm.h"
#include "LineAddress.h"

#include <QAbstractScrollArea>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <unistd.h>

namespace {
// A loaded machine may take many seconds for a handshake; these only bound a failing test.
constexpr int kProcessEnd = 60000;
// Used where a wait takes in the connection to the site coming up or going down. These waits end
// as soon as their condition holds, so the large bound costs a passing run nothing.
constexpr int kLineUp = 60000;

// This process's children of that name that still run: the ssh clients a window started.
QList<pid_t> ownChildrenNamed(const QByteArray &name)
{
    // Direct children alone count: an ssh client started by a separate program process has that
    // process as its parent. State Z is a child that has exited but was not yet reaped, so it
    // counts as ended.
    QList<pid_t> found;
    for (const auto &[pid, entry] : allProcesses())
        if (entry.parent == ::getpid() && entry.name == name && entry.state != 'Z')
            found.append(pid);
    return found;
}
} // namespace

// The tests reach the site in two ways: startShell runs the program as a process of its own,
// makeForm builds the window inside this process. Both get the address from port() and the ssh
// command through KAVEL_SSH_COMMAND. What arrives is then read from the pseudo-terminal and
// compared with the write record in m_siteProgram.
class TestRemote : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void aShellsCommandsReachTheSiteWholeAndPaced_data();
    void aShellsCommandsReachTheSiteWholeAndPaced();
    void aShellPrintsWhatTheSitesUnitAnswers();
    void aShellsUploadCutOffIsSaidAsNotSent();
    void theWindowSendsUploadsAndHearsThroughTheSite();
    void aCutConnectionIsLostThenBackByItself();
    void whyTheSiteCannotBeUsedIsSaid_data();
    void whyTheSiteCannotBeUsedIsSaid();
    void aDevicePathWithShellCharactersIsOnlyAPath();
    void aShellsPortIsTheWindowsWhenSshMakesItTheSameLine_data();
    void aShellsPortIsTheWindowsWhenSshMakesItTheSameLine();

private:
    QString port(const QString &device) const { return QStringLiteral("ssh://%1/%2").arg(SshSite::host(), device.mid(1)); }
    QProcess *startShell(const QStringList &arguments, const QString &device, const QString &config = {});
    std::unique_ptr<TForm1> makeForm(const QString &device, const QString &config = {});
    QString notice(const TForm1 &form) const;
    QString sitePacingProblem(qsizetype bytes) const;

    // Made once for the whole run, while the members below it are renewed by init() for each test
    // row.
    std::unique_ptr<QTemporaryDir> m_config;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ProgramRuns> m_runs;
    std::unique_ptr<SshSite> m_site;
    // Tied to the pseudo-terminal of the current test. Its path goes out as --remote-program, and
    // its writes are what sitePacingProblem() reads back.
    SshSite::SiteProgram m_siteProgram;
    QString m_lastOutput;
};

void TestRemote::initTestCase()
{
    // A skip here, in initTestCase(), skips every test of the class.
    if (const QString missing = SshSite::missingTools(); !missing.isEmpty())
        QSKIP(qPrintable(QStringLiteral("no site of the test's own can be made here: ") + missing));
    m_config = std::make_unique<QTemporaryDir>();
    QVERIFY(m_config->isValid());
    // QSettings looks here for its files, so the clear() calls below empty a temporary folder and
    // not the settings of the user who runs the test. It has to be set before the first QSettings
    // object is made.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config->path()));
}

void TestRemote::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // The window made by makeForm() shares this process's working folder. The upload test puts
    // KAVEL1.IMG there and gives the form no path to it.
    QVERIFY(QDir::setCurrent(m_dir->path()));
    qunsetenv("KAVEL_COM2");
    QSettings(QStringLiteral("kavelwin"), QStringLiteral("kavelwin")).clear();
    m_runs = std::make_unique<ProgramRuns>();
    QVERIFY(m_runs->isValid());
    m_site = std::make_unique<SshSite>();
    QVERIFY2(m_site->isValid(), qPrintable(m_site->problem()));
    // Comes last because it needs both the site and the line's device path.
    m_siteProgram = m_site->siteProgram(m_runs->line().slavePath());
}

// The order matters: programs end first, since a live one would keep its relay running, and the
// site is asked what still runs while it exists.
void TestRemote::cleanup()
{
    // Every shell ends by itself or is ended; then nothing may run at the site any more: each
    // relay ends when its connection's input does.
    if (m_runs)
        m_runs->endAll();
    if (m_site) {
        const QString left = m_site->stillRunning();
        // The site is taken down before the check, because a failing QVERIFY2 returns from the
        // function at once.
        m_site.reset();
        QVERIFY2(left.isEmpty(), qPrintable(left));
    }
    QVERIFY2(ownChildrenNamed("ssh").isEmpty(), "an ssh client outlived its window");
    m_runs.reset();
    // makeForm() sets this in the test's own environment, where it would otherwise last into the
    // next test.
    qunsetenv("KAVEL_SSH_COMMAND");
    QSettings(QStringLiteral("kavelwin"), QStringLiteral("kavelwin")).clear();
    // Leaves the temporary folder before m_dir removes it.
    QDir::setCurrent(QDir::tempPath());
    m_dir.reset();
}

// Starts the program with the site's address and relay program in front of the given arguments. An
// empty config means the site's regular client configuration; another one, such as
// strangerConfig(), replaces it for this process alone.
QProcess *TestRemote::startShell(const QStringList &arguments, const QString &device, const QString &config)
{
    QProcessEnvironment environment = m_runs->environment(0);
    environment.remove(QStringLiteral("KAVEL_COM2"));
    environment.insert(QStringLiteral("KAVEL_SSH_COMMAND"),
                       SshSite::sshCommand(config.isEmpty() ? m_site->clientConfig() : config));
    const QStringList all = QStringList{QStringLiteral("--port"), port(device), QStringLiteral("--remote-program"),
                                        m_siteProgram.path}
        + arguments;
    return m_runs->start({ProgramRuns::executable(), all, environment, m_dir->path(), {}, false});
}

std::unique_ptr<TForm1> TestRemote::makeForm(const QString &device, const QString &config)
{
    // The form runs in this process, so the command goes into the process's own environment, and
    // before the form exists that may start a client with it.
    qputenv("KAVEL_SSH_COMMAND", SshSite::sshCommand(config.isEmpty() ? m_site->clientConfig() : config).toLocal8Bit());
    TForm1::Platform platform;
    // The process id keeps test processes that run at the same time from sharing a key.
    platform.instanceKey = QStringLiteral("tst_remote-%1").arg(QCoreApplication::applicationPid());
    platform.port = port(device);
    // As the program's window does: it goes on while the site connects.
    platform.line = LineOptions{m_siteProgram.path, true};
    auto form = std::make_unique<TForm1>(std::move(platform));
    form->show();
    return form;
}

// Returns what the title says after the fixed caption, for example "host:/dev/pts/3 open". If the
// caption itself is not there, the whole title comes back marked, so a comparison fails and shows
// what stood there instead.
QString TestRemote::notice(const TForm1 &form) const
{
    // The caption counts with its 74 trailing spaces; one more or one fewer would shift the notice
    // or lose the match.
    const QString caption = QStringLiteral(" KAVELwin   v2.00") + QString(74, u' ');
    const QString title = form.windowTitle();
    return title.startsWith(caption) ? title.mid(caption.size()) : QStringLiteral("<caption lost: %1>").arg(title);
}

// Returns an empty string when the record is in order. Call it once the line is quiet, since it
// reads the record as it stands at that moment.
QString TestRemote::sitePacingProblem(qsizetype bytes) const
{
    const QList<WriteStamps::Write> writes = m_siteProgram.writes.read();
    // One write per byte is checked first, as the gaps between writes would not show two bytes put
    // into the same one. For the 302 bytes of the script row, 301 writes are already a failure.
    if (writes.size() != bytes)
        return QStringLiteral("the relay made %1 writes to the line for %2 bytes").arg(writes.size()).arg(bytes);
    return WriteStamps::pacingProblem(writes);
}

void TestRemote::aShellsCommandsReachTheSiteWholeAndPaced_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QByteArray>("line");

    // The backslash and the r reach the program as two characters, and it must turn them into one
    // carriage return. The last option uses the joined form with an equals sign.
    QTest::newRow("commands, in order") << QStringList{"--send", "D1", "--send", "O1261222030915\\r", "--send=K71"}
                                        << QByteArray() << QByteArray("D1O1261222030915\rK71");
    // A command-line argument cannot hold a zero byte, so the bytes are written as escapes. The
    // expected value needs its length of 9, because without it the zero would end it after five
    // bytes.
    QTest::newRow("every byte value the unit may get") << QStringList{"--send", "a\\r\\n\\t\\\\\\x00\\x7E\\xFFz"}
                                                       << QByteArray() << QByteArray("a\r\n\t\\\0\x7e\xff" "z", 9);
    // More than the network carries in one go, and a Ctrl-Z that ends the script.
    const QByteArray body = lowercasePattern(300);
    // The expected line is 300 bytes of script and the two of D1. The Ctrl-Z and the word after it
    // must not go out, yet the next command still must.
    QTest::newRow("a script, then a command") << QStringList{"--send-file", "page.IMG", "--send", "D1"}
                                              << body + "\x1a" "never" << body + "D1";
}

void TestRemote::aShellsCommandsReachTheSiteWholeAndPaced()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, line);
    // An empty script means the row needs no file. The file closes at the end of this block, so
    // its content is on disk before the shell starts.
    if (!script.isEmpty()) {
        QFile file(m_dir->filePath(QStringLiteral("page.IMG")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(script), script.size());
    }
    PtyPair &pty = m_runs->line();
    QProcess *shell = startShell(arguments, pty.slavePath());
    // Allows 20 ms for each byte on top of the fixed bound, twice the 10 ms pace: 6040 ms more for
    // 302 bytes.
    QVERIFY2(shell->waitForFinished(kProcessEnd + 20 * line.size()), qPrintable(ending(shell)));
    QVERIFY2(shell->exitStatus() == QProcess::NormalExit && shell->exitCode() == 0, qPrintable(ending(shell)));
    QVERIFY(pty.waitForBytes(line.size()));
    // The wait before it ends once enough bytes have come; the quiet time lets any surplus byte
    // show up, so the comparison can catch it.
    pty.waitForQuiet(100);
    QCOMPARE(pty.receivedBytes(), line);
    // However the network bunched them, the relay wrote them one at a time, 10 ms apart.
    const QString pacing = sitePacingProblem(line.size());
    QVERIFY2(pacing.isEmpty(), qPrintable(pacing));
    // A second judgement, from the reading end of the line and not from the relay's own record.
    const QString arrival = PtyPair::arrivalProblem(pty.received());
    QVERIFY2(arrival.isEmpty(), qPrintable(arrival));
}

void TestRemote::aShellPrintsWhatTheSitesUnitAnswers()
{
    PtyPair &pty = m_runs->line();
    QProcess *shell = startShell({"--send", "I", "--wait-ms", "4000"}, pty.slavePath());
    // The answer is sent only after the question has arrived, so it meets a shell that is
    // listening. The first byte includes the time to connect, hence the long bound.
    QVERIFY2(pty.waitForBytes(1, kLineUp), qPrintable(ending(shell)));
    QCOMPARE(pty.receivedBytes(), QByteArray("I"));
    QVERIFY(pty.send("KAVEL v2.00\r\n"));
    QVERIFY2(shell->waitForFinished(kProcessEnd), qPrintable(ending(shell)));
    QCOMPARE(shell->exitCode(), 0);
    // The answer must come out byte for byte, its CR LF included.
    QCOMPARE(shell->readAllStandardOutput(), QByteArray("KAVEL v2.00\r\n"));
}

void TestRemote::aShellsUploadCutOffIsSaidAsNotSent()
{
    const QByteArray body = lowercasePattern(400);
    QFile file(m_dir->filePath(QStringLiteral("page.IMG")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(body), body.size());
    // The file object lives to the end of the test, so it is closed by hand to have all 400 bytes
    // on disk for the shell.
    file.close();
    PtyPair &pty = m_runs->line();
    QProcess *shell = startShell({"--send-file", file.fileName()}, pty.slavePath());
    // At 10 ms a byte the upload lasts about four seconds, so a cut after 20 bytes falls well
    // inside it.
    QVERIFY2(pty.waitForBytes(20, kLineUp), qPrintable(ending(shell)));
    // Refusing comes before cutting, so that no new connection can get in between. The cut must
    // hit exactly one connection, the shell's.
    QVERIFY(m_site->setKeyAccepted(false));
    QCOMPARE(m_site->cutConnections(), 1);

    QVERIFY2(shell->waitForFinished(kProcessEnd), qPrintable(ending(shell)));
    QCOMPARE(shell->exitStatus(), QProcess::NormalExit);
    const QString errors = errorsOf(shell);
    QCOMPARE(shell->exitCode(), 1);
    QVERIFY2(errors.contains(QStringLiteral("connection lost")) && errors.contains(QStringLiteral("not sent")),
             qPrintable(errors));
    // The relay is a process apart from the shell and may end later. Received bytes and write
    // record are final only when the site is idle and the line quiet.
    QVERIFY(m_site->waitUntilIdle());
    pty.waitForQuiet(100);
    // What went out went whole and in order; what did not is not claimed as sent.
    const QByteArray line = pty.receivedBytes();
    // Fewer bytes than the file, and a beginning of it: a gap or a swapped byte fails as surely as
    // a complete upload.
    QVERIFY2(line.size() < body.size() && body.startsWith(line), line.constData());
    const QString pacing = sitePacingProblem(line.size());
    QVERIFY2(pacing.isEmpty(), qPrintable(pacing));
}

void TestRemote::theWindowSendsUploadsAndHearsThroughTheSite()
{
    PtyPair &pty = m_runs->line();
    const QByteArray body = lowercasePattern(120);
    {
        QFile file(m_dir->filePath(QStringLiteral("KAVEL1.IMG")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(body + "\x1a" "not sent");
    }
    auto form = makeForm(pty.slavePath());
    auto *comm = form->findChild<TComm *>("Comm1");
    QTRY_COMPARE_WITH_TIMEOUT(comm->lineState(), TComm::LineState::Open, kLineUp);
    QCOMPARE(notice(*form), LineAddress::display(port(pty.slavePath())) + QStringLiteral(" open"));
    // Spells the address out as host, colon and device path, since the comparison above takes its
    // expected text from LineAddress::display() itself.
    QVERIFY2(notice(*form).startsWith(SshSite::host() + u':' + pty.slavePath()), qPrintable(notice(*form)));

    form->findChild<QPushButton *>("Button1")->click();
    // The upload's handler returns after its last byte; the command after it goes after it.
    form->findChild<QPushButton *>("Button66")->click();
    form->findChild<QPushButton *>("Button2")->click();
    // Button1 gives D1, Button66 the file up to its Ctrl-Z and Button2 D2: 2 + 120 + 2 = 124
    // bytes, which the relay must make in 124 writes.
    const QByteArray line = "D1" + body + "D2";
    QVERIFY(pty.waitForBytes(line.size()));
    pty.waitForQuiet(100);
    QCOMPARE(pty.receivedBytes(), line);
    const QString pacing = sitePacingProblem(line.size());
    QVERIFY2(pacing.isEmpty(), qPrintable(pacing));

    // What the site's unit says reaches the monitor.
    auto *monitor = form->findChild<QAbstractScrollArea *>("Memo1");
    QVERIFY(monitor);
    QVERIFY(pty.send("KAVEL v2.00\r\nfrom the hill\r\n"));
    QTRY_VERIFY_WITH_TIMEOUT(monitor->property("plainText").toString().contains(QStringLiteral("from the hill")), 30000);
    // Each CR LF must become one line break, with no empty line between the two texts.
    QVERIFY2(monitor->property("plainText").toString().contains(QStringLiteral("KAVEL v2.00\nfrom the hill")),
             qPrintable(monitor->property("plainText").toString()));

    // Destroying the form must have ended its ssh client by the time this returns; the check
    // follows at once, with no wait.
    form.reset();
    QVERIFY2(ownChildrenNamed("ssh").isEmpty(), "the window's ssh client outlived it");
}

void TestRemote::aCutConnectionIsLostThenBackByItself()
{
    PtyPair &pty = m_runs->line();
    auto form = makeForm(pty.slavePath());
    auto *comm = form->findChild<TComm *>("Comm1");
    QTRY_COMPARE_WITH_TIMEOUT(comm->lineState(), TComm::LineState::Open, kLineUp);
    const QString open = LineAddress::display(port(pty.slavePath())) + QStringLiteral(" open");
    QCOMPARE(notice(*form), open);
    // Notices are collected as they change, because "connection lost" may soon give way to the
    // next one and a look at the current title could miss it.
    QStringList notices;
    connect(form.get(), &QWidget::windowTitleChanged, this, [&] { notices << notice(*form); });

    // The site keeps refusing while the test clicks, so the click meets a line that is down.
    QVERIFY(m_site->setKeyAccepted(false));
    QCOMPARE(m_site->cutConnections(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(comm->lineState() != TComm::LineState::Open, kLineUp);
    QTRY_VERIFY_WITH_TIMEOUT(notices.contains(LineAddress::display(port(pty.slavePath())) + QStringLiteral(" connection lost")),
                             kLineUp);
    const QString hint = form->findChild<QLabel *>("Panel2")->toolTip();
    QVERIFY2(hint.contains(SshSite::host()), qPrintable(hint));
    // Nothing sent while the line is down waits for it to come back.
    form->findChild<QPushButton *>("Button1")->click();

    QVERIFY(m_site->setKeyAccepted(true));
    // Nothing is clicked or restarted here: the window has to connect again by itself once the key
    // is accepted.
    QTRY_COMPARE_WITH_TIMEOUT(comm->lineState(), TComm::LineState::Open, kLineUp);
    QCOMPARE(notice(*form), open);
    form->findChild<QPushButton *>("Button2")->click();
    QVERIFY(pty.waitForBytes(2));
    // Gives a D1 held back from the time the line was down the chance to appear; the line must
    // carry D2 alone.
    pty.waitForQuiet(300);
    QCOMPARE(pty.receivedBytes(), QByteArray("D2"));
    const QString pacing = sitePacingProblem(2);
    QVERIFY2(pacing.isEmpty(), qPrintable(pacing));
}

void TestRemote::whyTheSiteCannotBeUsedIsSaid_data()
{
    QTest::addColumn<bool>("stranger");
    QTest::addColumn<bool>("missingDevice");
    QTest::addColumn<QString>("said");
    QTest::addColumn<QString>("remedy");
    // The third column is the short notice expected in the title and among the shell's errors; the
    // fourth is a word that the longer hint must contain.
    QTest::newRow("a key the site never saw") << true << false << "key refused" << "authorized_keys";
    QTest::newRow("no such device at the site") << false << true << "not found" << "no-such-tty";
}

void TestRemote::whyTheSiteCannotBeUsedIsSaid()
{
    QFETCH(bool, stranger);
    QFETCH(bool, missingDevice);
    QFETCH(QString, said);
    QFETCH(QString, remedy);
    // The missing device is a name in the test's own folder that is never created.
    const QString device = missingDevice ? m_dir->filePath(QStringLiteral("no-such-tty")) : m_runs->line().slavePath();
    const QString config = stranger ? m_site->strangerConfig() : QString();

    QProcess *shell = startShell({"--send", "D1"}, device, config);
    QVERIFY2(shell->waitForFinished(kProcessEnd), qPrintable(ending(shell)));
    QCOMPARE(shell->exitStatus(), QProcess::NormalExit);
    const QString errors = errorsOf(shell);
    QCOMPARE(shell->exitCode(), 1);
    QVERIFY2(errors.contains(said) && errors.contains(remedy), qPrintable(errors));

    // The same failure seen from the window: its notice is the address followed by the short
    // reason, and the tooltip carries the remedy.
    auto form = makeForm(device, config);
    const QString expected = LineAddress::display(port(device)) + u' ' + said;
    QTRY_COMPARE_WITH_TIMEOUT(notice(*form), expected, kLineUp);
    const QString hint = form->findChild<QLabel *>("Panel2")->toolTip();
    QVERIFY2(hint.contains(remedy), qPrintable(hint));
    // With the form gone nothing more can be sent, so an empty line now shows that neither the
    // shell nor the window got a byte through.
    form.reset();
    m_runs->line().waitForQuiet(100);
    QCOMPARE(m_runs->line().receivedBytes(), QByteArray());
}

void TestRemote::aDevicePathWithShellCharactersIsOnlyAPath()
{
    // Each piece would make the marker were the site's shell to read the path as anything but
    // one word; folders of these names lead to a link to the line.
    const QString marker = m_dir->filePath(QStringLiteral("marker"));
    // The marker's own path holds slashes, so this text makes a chain of nested folders, not one.
    // The last part, "line", is the link to the pseudo-terminal.
    const QString device = m_dir->filePath(QStringLiteral("a b 'q' \"d\"; touch ") + marker
                                           + QStringLiteral("; x=$(touch ") + marker + QStringLiteral(") `touch ")
                                           + marker + QStringLiteral("` * & touch ") + marker
                                           + QStringLiteral(" #/line"));
    QVERIFY(QDir().mkpath(QFileInfo(device).path()));
    QVERIFY(QFile::link(m_runs->line().slavePath(), device));
    // Shows that the address itself is accepted, so a later failure lies beyond the parsing.
    QVERIFY(LineAddress::parse(port(device)));

    QProcess *shell = startShell({"--send", "D1"}, device);
    QVERIFY2(shell->waitForFinished(kProcessEnd), qPrintable(ending(shell)));
    QVERIFY2(shell->exitStatus() == QProcess::NormalExit && shell->exitCode() == 0, qPrintable(ending(shell)));
    QVERIFY(m_runs->line().waitForBytes(2));
    QCOMPARE(m_runs->line().receivedBytes(), QByteArray("D1"));
    // The marker is looked for only after the site has finished, as its absence would prove
    // nothing while commands might still run there.
    QVERIFY(m_site->waitUntilIdle());
    QVERIFY2(!QFile::exists(marker), "the site's shell ran a piece of the device path");
}

// The window runs as its own process on the site's line; shells name that line in other words.
// ssh -G through the site's client configuration decides, as OpenSSH would connect.
void TestRemote::aShellsPortIsTheWindowsWhenSshMakesItTheSameLine_data()
{
    // The shell's port: user@ (may be empty), host, port (0: the site's own, written out) and
    // what stands between /dev and the device's name.
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("sshPort");
    QTest::addColumn<QString>("between");
    QTest::addColumn<bool>("same");
    // For a device /dev/pts/3 the path becomes /dev/.//pts/3. The window's own address names no
    // port, so the match also needs the port that the configuration supplies.
    QTest::newRow("the configuration's port written out, capitals, /./ and //")
        << QString() << SshSite::host().toUpper() << 0 << "/.//" << true;
    QTest::newRow("another port") << QString() << SshSite::host() << 1 << "/" << false;
    QTest::newRow("another user") << "somebody-else@" << SshSite::host() << 0 << "/" << false;
}

void TestRemote::aShellsPortIsTheWindowsWhenSshMakesItTheSameLine()
{
    QFETCH(QString, user);
    QFETCH(QString, host);
    QFETCH(int, sshPort);
    QFETCH(QString, between);
    QFETCH(bool, same);
    PtyPair &pty = m_runs->line();
    const QString device = pty.slavePath();
    QVERIFY(device.startsWith(QStringLiteral("/dev/")));
    const QString spelled = QStringLiteral("ssh://%1%2:%3/dev%4%5")
                                .arg(user, host)
                                .arg(sshPort == 0 ? m_site->port() : sshPort)
                                .arg(between, device.mid(5));

    // Window and shells share this environment, so they resolve addresses through the same ssh
    // configuration.
    QProcessEnvironment environment = m_runs->environment(0);
    environment.remove(QStringLiteral("KAVEL_COM2"));
    environment.insert(QStringLiteral("KAVEL_SSH_COMMAND"), SshSite::sshCommand(m_site->clientConfig()));
    QProcess *window = m_runs->start({ProgramRuns::executable(),
                                      {QStringLiteral("--port"), port(device), QStringLiteral("--remote-program"),
                                       m_siteProgram.path},
                                      environment, m_dir->path(), {}, false});
    // Runs one shell to its end and hands it back for judging. After a timeout it may still be
    // running, which is why the state is checked before the exit code below.
    const auto send = [&](const QString &asked, const QString &command) {
        QProcess *shell = m_runs->start({ProgramRuns::executable(),
                                         {QStringLiteral("--port"), asked, QStringLiteral("--send"), command},
                                         environment, m_dir->path(), {}, false});
        shell->waitForFinished(kProcessEnd);
        return shell;
    };
    // Every shell from here on finds the window running: none sends on a line of its own.
    QVERIFY2(QTest::qWaitFor([&] { return QFile::exists(m_runs->socketPath()); }, kProcessEnd), qPrintable(ending(window)));
    // The window's own words for its line, until it is up at the site.
    QProcess *first = nullptr;
    // Each try is a new shell, repeated until one succeeds. The predicate runs at least once, so
    // first is set afterwards. A failed try must leave nothing on the line, as the check for a
    // single A below shows.
    const bool up = QTest::qWaitFor(
        [&] {
            first = send(port(device), QStringLiteral("A"));
            return first->exitStatus() == QProcess::NormalExit && first->exitCode() == 0;
        },
        kLineUp);
    QVERIFY2(up, qPrintable(ending(first) + QStringLiteral("; the window: ") + ending(window)));
    QVERIFY(pty.waitForBytes(1));
    QCOMPARE(pty.receivedBytes(), QByteArray("A"));

    QProcess *shell = send(spelled, QStringLiteral("B"));
    QVERIFY2(shell->state() == QProcess::NotRunning, qPrintable(ending(shell)));
    if (same) {
        QVERIFY2(shell->exitCode() == 0, qPrintable(spelled + u' ' + ending(shell)));
        QVERIFY(pty.waitForBytes(2));
        // B follows A on the same pseudo-terminal, so the command went out on the window's line
        // although the shell spelled it differently.
        QCOMPARE(pty.receivedBytes(), QByteArray("AB"));
    } else {
        QVERIFY2(shell->exitCode() != 0, qPrintable(spelled));
        QVERIFY2(errorsOf(shell).contains(QStringLiteral("the running window uses ")), qPrintable(ending(shell)));
        // A refused command must not come through late either, so the line gets time before it is
        // compared.
        pty.waitForQuiet(200);
        QCOMPARE(pty.receivedBytes(), QByteArray("A"));
    }
    // Neither outcome may end the window.
    QVERIFY2(window->state() == QProcess::Running, qPrintable(ending(window)));
}

// The tests show real widgets in this process, so the main function made here has to set up an
// application object for them.
QTEST_MAIN(TestRemote)
#include "tst_remote.moc"
