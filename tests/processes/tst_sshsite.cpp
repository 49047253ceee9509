// SPDX-License-Identifier: GPL-3.0-or-later
// The site the remote-line tests reach: a real OpenSSH server of the test's own, which lets in
// its one key and no other, runs what it is asked to, can lose its connections on demand, and
// leaves nothing running behind it.
#include "ProcessTable.h"
#include "SshSite.h"

#include <QProcess>
#include <QTest>

#include <memory>

#include <csignal>

namespace {
bool anyAlive(const QList<pid_t> &pids)
{
    for (const pid_t pid : pids)
        if (const std::optional<ProcessEntry> entry = processEntry(pid); entry && entry->state != 'Z')
            return true;
    return false;
}
} // namespace

class TestSshSite : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void runsACommandForTheAuthorizedKey();
    void refusesAKeyItNeverSaw();
    void runsTheBuiltProgramAsTheSiteProgram();
    void aCutConnectionEndsTheClientAndWhatRanUnderIt();
    void nothingOutlivesTheSite();
};

void TestSshSite::init()
{
    if (const QString missing = SshSite::missingTools(); !missing.isEmpty())
        QSKIP(qPrintable(missing));
}

void TestSshSite::runsACommandForTheAuthorizedKey()
{
    SshSite site;
    QVERIFY2(site.isValid(), qPrintable(site.problem()));
    QByteArray output;
    QByteArray errors;
    QCOMPARE(site.runSsh(site.clientConfig(), {QStringLiteral("echo"), QStringLiteral("from the site")}, &output, &errors), 0);
    QCOMPARE(output, QByteArray("from the site\n"));

    // The way the program reaches it: KAVEL_SSH_COMMAND's text with the host after it.
    QProcess shell;
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), SshSite::sshCommand(site.clientConfig()) + QStringLiteral(" \"$@\""),
                                             QStringLiteral("ssh"), QStringLiteral("-o"), QStringLiteral("BatchMode=yes"),
                                             SshSite::host(), QStringLiteral("echo through the command")});
    QVERIFY(shell.waitForFinished(60000));
    QCOMPARE(shell.exitCode(), 0);
    QCOMPARE(shell.readAllStandardOutput(), QByteArray("through the command\n"));
}

void TestSshSite::refusesAKeyItNeverSaw()
{
    SshSite site;
    QVERIFY2(site.isValid(), qPrintable(site.problem()));
    QByteArray output;
    QByteArray errors;
    QCOMPARE(site.runSsh(site.strangerConfig(), {QStringLiteral("echo"), QStringLiteral("let in")}, &output, &errors), 255);
    QVERIFY(output.isEmpty());
    QVERIFY2(errors.contains("Permission denied"), errors.constData());
}

void TestSshSite::runsTheBuiltProgramAsTheSiteProgram()
{
    SshSite site;
    QVERIFY2(site.isValid(), qPrintable(site.problem()));
    const SshSite::SiteProgram program = site.siteProgram(QStringLiteral("/dev/null"));
    QByteArray output;
    QByteArray errors;
    QCOMPARE(site.runSsh(site.clientConfig(), {program.path, QStringLiteral("--version")}, &output, &errors), 0);
    QVERIFY2(output.startsWith("kavelwin "), (output + errors).constData());
}

void TestSshSite::aCutConnectionEndsTheClientAndWhatRanUnderIt()
{
    SshSite site;
    QVERIFY2(site.isValid(), qPrintable(site.problem()));
    QProcess ssh;
    // cat ends when its input does, as the relay does.
    ssh.start(QStringLiteral("ssh"), {QStringLiteral("-F"), site.clientConfig(), QStringLiteral("-T"), SshSite::host(),
                                      QStringLiteral("echo up; exec cat")});
    QVERIFY(ssh.waitForReadyRead(60000));
    QCOMPARE(ssh.readLine(), QByteArray("up\n"));
    ssh.write("echoed\n");
    QTRY_VERIFY_WITH_TIMEOUT(ssh.canReadLine(), 30000);
    QCOMPARE(ssh.readLine(), QByteArray("echoed\n"));
    QVERIFY(!site.connectionProcesses().isEmpty());

    QCOMPARE(site.cutConnections(), 1);
    QVERIFY(ssh.waitForFinished(60000));
    QCOMPARE(ssh.exitCode(), 255);
    QVERIFY2(site.waitUntilIdle(), qPrintable(site.log()));
    // The server still takes new connections.
    QByteArray output;
    QCOMPARE(site.runSsh(site.clientConfig(), {QStringLiteral("echo"), QStringLiteral("again")}, &output), 0);
    QCOMPARE(output, QByteArray("again\n"));
}

void TestSshSite::nothingOutlivesTheSite()
{
    auto site = std::make_unique<SshSite>();
    QVERIFY2(site->isValid(), qPrintable(site->problem()));
    QProcess ssh;
    // A program under the connection that ignores its input's end too: the site ends it itself.
    ssh.start(QStringLiteral("ssh"), {QStringLiteral("-F"), site->clientConfig(), QStringLiteral("-T"), SshSite::host(),
                                      QStringLiteral("echo up; exec sleep 600")});
    QVERIFY(ssh.waitForReadyRead(60000));
    const QList<pid_t> underIt = site->connectionProcesses();
    QVERIFY(!underIt.isEmpty());
    site.reset();
    QVERIFY(!anyAlive(underIt));
    QVERIFY(ssh.waitForFinished(60000));
}

QTEST_GUILESS_MAIN(TestSshSite)
#include "tst_sshsite.moc"
