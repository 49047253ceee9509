// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ProgramRuns.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

#include <sys/types.h>

class QTemporaryDir;

// A site of the test's own: OpenSSH's server on 127.0.0.1 at a port of its own, with its own
// host key and one authorized key, serving the user who runs the test, and a client
// configuration that reaches it as the host kavel-site, so that
// KAVEL_SSH_COMMAND="ssh -F <config>" is all a run needs. Neither the machine's ssh
// configuration nor the user's keys, agent or known hosts take part. The server and every
// process it started end with this object.
class SshSite
{
public:
    SshSite();
    ~SshSite();
    SshSite(const SshSite &) = delete;
    SshSite &operator=(const SshSite &) = delete;

    static QString serverProgram();
    // Empty where a site can be set up here, else why not (for a test to skip with).
    static QString missingTools();

    bool isValid() const { return m_problem.isEmpty(); }
    QString problem() const { return m_problem; }
    static QString host() { return QStringLiteral("kavel-site"); }
    int port() const { return m_port; }

    // The client configuration for the authorized key, and one for a key the site never saw.
    QString clientConfig() const;
    QString strangerConfig() const;
    // A client configuration for the authorized key that reaches the server through another
    // port of 127.0.0.1 (a link of the test's own in between).
    QString clientConfigThrough(int port) const;
    // KAVEL_SSH_COMMAND's text for a client configuration.
    static QString sshCommand(const QString &config);

    // Runs ssh through a configuration with a command at the site; its exit code, or -1 when it
    // did not end by the deadline. Output and error go to the pointers given.
    int runSsh(const QString &config, const QStringList &command, QByteArray *output = nullptr,
               QByteArray *errors = nullptr, int timeoutMs = 60000) const;

    // A remote program for --remote-program: a script that runs the built kavelwin at the site
    // with a runtime folder of the site's own, so its guards never meet the test's or the
    // user's, and its writes to stampDevice stamped into the returned writes.
    struct SiteProgram
    {
        QString path;
        StampedWrites writes;
    };
    SiteProgram siteProgram(const QString &stampDevice, const QString &name = QStringLiteral("kavelwin-site")) const;

    // Whether the site lets the authorized key in; off, every new connection is refused its key.
    bool setKeyAccepted(bool accepted);

    // The processes serving connections now: the server's children and everything below them,
    // the relays included.
    QList<pid_t> connectionProcesses() const;
    // Cuts every connection as a network that goes away would: the server's processes for each
    // connection are killed; what ran under them sees its input end. Returns how many it cut.
    int cutConnections();
    // Waits until no process serves a connection any more; false at the deadline.
    bool waitUntilIdle(int timeoutMs = 30000) const;
    // For a test's end, once every panel has ended: empty when nothing runs at the site any
    // more, else what is wrong, with the server's log.
    QString stillRunning() const;

    // The server's log, for a failing test to show.
    QString log() const;
    QString filePath(const QString &name) const;

private:
    bool start();
    bool startServer();
    void stopServer();
    bool makeKey(const QString &name);
    bool writeClientConfig(const QString &path, const QString &key, int port = 0) const;
    bool waitForOrphans(int timeoutMs) const;

    // A process that ran under a cut connection, known by its start as well as its number.
    struct Orphan
    {
        pid_t pid;
        unsigned long long started;
    };

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_problem;
    pid_t m_server = -1;
    int m_port = 0;
    QList<Orphan> m_orphans;
};
