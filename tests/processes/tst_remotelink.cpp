// SPDX-License-Identifier: GPL-3.0-or-later
// A remote site over a link that can die without a word: the panel here, a real OpenSSH server
// of the test's own as the site, and between them a link of the test's own that goes silent,
// passing nothing either way and closing nothing.
#include "Patterns.h"
#include "ProcessTable.h"
#include "ProgramRuns.h"
#include "PtyPair.h"
#include "SilentLink.h"
#include "SshSite.h"

#include "RemotePort.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {
// A loaded machine may take many seconds for a handshake; these only bound a failing test.
constexpr int kProcessEnd = 90000;
constexpr int kLineUp = 60000;
} // namespace

class TestRemoteLink : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void anUploadIntoASilentLinkIsNotSentFromTheFirstByteTheSiteDidNotWrite();
    void aSendThroughAHealedLinkTakesTheLineFromTheOrphanedRelay();

private:
    QString port(const QString &device) const { return QStringLiteral("ssh://%1/%2").arg(SshSite::host(), device.mid(1)); }
    QProcess *startShell(const QStringList &arguments, const QString &config, int index = 0);
    // The relays that run under the site's server now.
    QList<pid_t> relaysAtTheSite() const;

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ProgramRuns> m_runs;
    std::unique_ptr<SshSite> m_site;
    SshSite::SiteProgram m_siteProgram;
};

void TestRemoteLink::initTestCase()
{
    if (const QString missing = SshSite::missingTools(); !missing.isEmpty())
        QSKIP(qPrintable(QStringLiteral("no site of the test's own can be made here: ") + missing));
}

void TestRemoteLink::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_runs = std::make_unique<ProgramRuns>();
    QVERIFY(m_runs->isValid());
    m_site = std::make_unique<SshSite>();
    QVERIFY2(m_site->isValid(), qPrintable(m_site->problem()));
    m_siteProgram = m_site->siteProgram(m_runs->line().slavePath());
}

void TestRemoteLink::cleanup()
{
    if (m_runs)
        m_runs->endAll();
    if (m_site) {
        const QString left = m_site->stillRunning();
        m_site.reset();
        QVERIFY2(left.isEmpty(), qPrintable(left));
    }
    m_runs.reset();
    m_dir.reset();
}

QProcess *TestRemoteLink::startShell(const QStringList &arguments, const QString &config, int index)
{
    QProcessEnvironment environment = m_runs->environment(index);
    environment.remove(QStringLiteral("KAVEL_COM2"));
    environment.insert(QStringLiteral("KAVEL_SSH_COMMAND"), SshSite::sshCommand(config));
    const QStringList all = QStringList{QStringLiteral("--port"), port(m_runs->line().slavePath()),
                                        QStringLiteral("--remote-program"), m_siteProgram.path}
        + arguments;
    return m_runs->start({ProgramRuns::executable(), all, environment, m_dir->path(), {}, false});
}

void TestRemoteLink::anUploadIntoASilentLinkIsNotSentFromTheFirstByteTheSiteDidNotWrite()
{
    SilentLink link(m_site->port());
    QVERIFY(link.isValid());
    const QString config = m_site->clientConfigThrough(link.port());
    QVERIFY(!config.isEmpty());
    const QByteArray body = lowercasePattern(400);
    QFile file(m_dir->filePath(QStringLiteral("page.IMG")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(body), body.size());
    file.close();

    PtyPair &pty = m_runs->line();
    QProcess *shell = startShell({QStringLiteral("--send-file"), file.fileName()}, config);
    QVERIFY2(pty.waitForBytes(60, kLineUp), qPrintable(ending(shell)));
    link.goSilent();
    QElapsedTimer silent;
    silent.start();

    QVERIFY2(shell->waitForFinished(kProcessEnd), qPrintable(ending(shell)));
    const qint64 heard = silent.elapsed();
    const QString errors = errorsOf(shell);
    QCOMPARE(shell->exitStatus(), QProcess::NormalExit);
    QVERIFY2(shell->exitCode() == 1, qPrintable(ending(shell)));
    // The panel found the silence itself, before ssh's own keepalive would have.
    QVERIFY2(errors.contains(QStringLiteral("said nothing for")), qPrintable(errors));
    QVERIFY2(heard < std::chrono::milliseconds(RemotePort::kSshSilence).count(), qPrintable(errors));

    // The relay at the site writes what reached it before the silence, then, its panel silent
    // for its own deadline, lets the line go and ends.
    QVERIFY2(QTest::qWaitFor([&] { return relaysAtTheSite().isEmpty(); }, kProcessEnd), qPrintable(m_site->log()));
    const QRegularExpressionMatch from =
        QRegularExpression(QStringLiteral("from byte (\\d+) on(?: \\(give or take (?:the (\\d+) bytes|the byte) in flight)?"))
            .match(errors);
    QVERIFY2(from.hasMatch(), qPrintable(errors));
    const qint64 first = from.captured(1).toLongLong();
    const qint64 inFlight = !from.captured(2).isEmpty()                               ? from.captured(2).toLongLong()
                            : from.captured(0).contains(QStringLiteral("the byte in flight")) ? 1
                                                                                              : 0;
    pty.waitForQuiet(100);
    const QByteArray line = pty.receivedBytes();
    QVERIFY2(body.startsWith(line), line.constData());
    // Every byte before the one named reached the unit; the bytes said to be in flight may have.
    QVERIFY2(first - 1 <= line.size() && line.size() <= first - 1 + inFlight,
             qPrintable(QStringLiteral("the line got %1 bytes; %2").arg(line.size()).arg(errors)));
    QVERIFY2(!errors.contains(QStringLiteral("everything went out")), qPrintable(errors));
}

void TestRemoteLink::aSendThroughAHealedLinkTakesTheLineFromTheOrphanedRelay()
{
    SilentLink link(m_site->port());
    QVERIFY(link.isValid());
    const QString config = m_site->clientConfigThrough(link.port());
    QVERIFY(!config.isEmpty());
    PtyPair &pty = m_runs->line();
    // A shell that waits on the site's unit: its relay holds the line when the link dies.
    QProcess *first = startShell({QStringLiteral("--send"), QStringLiteral("A1"), QStringLiteral("--wait-ms"),
                                  QStringLiteral("60000")},
                                 config);
    QVERIFY2(pty.waitForBytes(2, kLineUp), qPrintable(ending(first)));
    link.goSilent();
    // The panel's end of it is gone; the site's relay does not know yet.
    m_runs->endAll();
    QCOMPARE(relaysAtTheSite().size(), 1);

    // The link healed: a new connection passes, and its relay takes the line over at once,
    // rather than the send being refused as in use until the orphan's own deadline.
    QProcess *second = startShell({QStringLiteral("--send"), QStringLiteral("B2")}, config, 1);
    QVERIFY2(second->waitForFinished(kProcessEnd), qPrintable(ending(second)));
    QVERIFY2(second->exitStatus() == QProcess::NormalExit && second->exitCode() == 0, qPrintable(ending(second)));
    QVERIFY(pty.waitForBytes(4));
    QCOMPARE(pty.receivedBytes(), QByteArray("A1B2"));
    QVERIFY(QTest::qWaitFor([&] { return relaysAtTheSite().isEmpty(); }, kProcessEnd));
}

QList<pid_t> TestRemoteLink::relaysAtTheSite() const
{
    QList<pid_t> relays;
    const auto table = allProcesses();
    for (const pid_t pid : m_site->connectionProcesses())
        if (const auto entry = table.find(pid); entry != table.end() && entry->second.name == "kavelwin"
                                                && !entry->second.isZombie())
            relays.append(pid);
    return relays;
}

QTEST_GUILESS_MAIN(TestRemoteLink)
#include "tst_remotelink.moc"
