// SPDX-License-Identifier: GPL-3.0-or-later
#include "ProgramRuns.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>

#include <unistd.h>

// Gives a test's program runs a runtime folder, a work folder and a pseudo-terminal of their own,
// and points each run at them through its environment. Both start() forms record the process in
// m_started, which owns it; endAll() ends and deletes them all. The destructor calls endAll()
// before the members go, so the folders and the line outlast the programs using them. errorsOf()
// and ending() turn a process's result into text for a failure message.
ProgramRuns::ProgramRuns()
    : m_runtime(std::make_unique<QTemporaryDir>())
    , m_work(std::make_unique<QTemporaryDir>())
    , m_line(std::make_unique<PtyPair>())
{
    // The runtime folder is for its owner alone, as XDG_RUNTIME_DIR must be. If any part fails,
    // m_valid is false.
    m_valid = m_runtime->isValid() && m_work->isValid() && m_line->isValid()
        && QFile::setPermissions(m_runtime->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

ProgramRuns::~ProgramRuns()
{
    endAll();
}

QString ProgramRuns::runtimePath() const
{
    return m_runtime->path();
}

QString ProgramRuns::socketPath() const
{
    return m_runtime->filePath(QStringLiteral("kavelwin.socket"));
}

QString ProgramRuns::workPath(const QString &name) const
{
    return m_work->filePath(name);
}

QString ProgramRuns::executable()
{
    return qEnvironmentVariable("KAVEL_BUILD_DIR") + QStringLiteral("/kavelwin");
}

QProcessEnvironment ProgramRuns::environment(int index) const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime->path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_work->filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("KAVEL_COM2"), m_line->slavePath());
    environment.insert(QStringLiteral("LD_PRELOAD"),
                       qEnvironmentVariable("KAVEL_BUILD_DIR") + QStringLiteral("/tests/libkavel_writestamp.so"));
    environment.insert(QStringLiteral("KAVEL_STAMP_DEVICE"), m_line->slavePath());
    // The index keeps the runs' logs apart: run 2 writes to writes-2.log, the file writes(2)
    // names.
    environment.insert(QStringLiteral("KAVEL_STAMP_LOG"), writes(index).logPath);
    environment.remove(QStringLiteral("DISPLAY"));
    return environment;
}

StampedWrites ProgramRuns::writes(int index) const
{
    return {m_work->filePath(QStringLiteral("writes-%1.log").arg(index))};
}

QProcess *ProgramRuns::start(const QStringList &arguments, int index)
{
    return start({executable(), arguments, environment(index), {}, {}, false});
}

QProcess *ProgramRuns::start(const Launch &launch)
{
    auto *process = new QProcess;
    // Recorded before the start, so a program that fails to start is deleted as well. The caller's
    // pointer is good only until endAll().
    m_started.append({process, launch.ownGroup});
    process->setProcessEnvironment(launch.environment);
    if (!launch.workingDirectory.isEmpty())
        process->setWorkingDirectory(launch.workingDirectory);
    if (launch.ownGroup || launch.inChild) {
        // Runs in the child before exec. setsid makes the child leader of a new group whose number
        // is its own process id, which endAll() relies on; inChild then runs already inside that
        // group.
        process->setChildProcessModifier([ownGroup = launch.ownGroup, inChild = launch.inChild] {
            if (ownGroup)
                ::setsid();
            if (inChild)
                inChild();
        });
    }
    process->start(launch.program, launch.arguments);
    return process;
}

void ProgramRuns::endAll()
{
    const auto signal = [](const Started &started, int number) {
        // The id is 0 when no process runs, and kill() with 0 would signal the test's own group. A
        // negative id reaches the whole group: -500 means every process in group 500.
        const auto pid = pid_t(started.process->processId());
        if (pid > 0)
            ::kill(started.ownGroup ? -pid : pid, number);
    };
    // A stopped process must run again to take a gentle end.
    for (const Started &started : m_started)
        if (started.process->state() != QProcess::NotRunning)
            signal(started, SIGCONT);
    // Newest first, so a program ends before those started earlier that it may depend on.
    for (auto it = m_started.crbegin(); it != m_started.crend(); ++it) {
        QProcess *process = it->process;
        // Ended as a user ends it, so it takes its lock file along: a killed one leaves it
        // behind, and another user's run could not open that pseudo-terminal's number again.
        if (process->state() != QProcess::NotRunning) {
            signal(*it, SIGTERM);
            // Ten seconds to end by itself, then SIGKILL, which cannot be ignored.
            if (!process->waitForFinished(10000)) {
                signal(*it, SIGKILL);
                process->waitForFinished(5000);
            }
        }
        delete process;
    }
    // The pointers are deleted by now; the emptied list makes a second call, such as the
    // destructor's, do nothing.
    m_started.clear();
}

QString errorsOf(QProcess *process)
{
    // Reading takes the text out of the process, so what earlier calls read is kept in a property,
    // and each call returns everything said so far.
    const QByteArray errors = process->property("errors").toByteArray() + process->readAllStandardError();
    process->setProperty("errors", errors);
    return QString::fromLocal8Bit(errors);
}

QString ending(QProcess *process)
{
    if (process->state() != QProcess::NotRunning)
        return QStringLiteral("still running, stderr: ") + errorsOf(process).trimmed();
    // A crash has no exit code of its own and shows as -1; a normal end with code 3 reads "exit 3,
    // stderr: ...".
    return QStringLiteral("exit %1, stderr: %2")
        .arg(process->exitStatus() == QProcess::CrashExit ? -1 : process->exitCode())
        .arg(errorsOf(process).trimmed());
}
