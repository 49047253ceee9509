// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "PtyPair.h"
#include "WriteStamps.h"

#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QProcess;
class QTemporaryDir;

// Everything a process said on standard error so far; reading it again loses nothing.
QString errorsOf(QProcess *process);
// How a process stands or ended, with what it said, for a failing check's message.
QString ending(QProcess *process);

// The program's writes to the line as the preloaded stamping library logged them.
struct StampedWrites
{
    QString logPath;
    QList<WriteStamps::Write> read() const { return WriteStamps::fromLog(logPath); }
    QString pacingProblem() const { return WriteStamps::pacingProblem(read()); }
};

// Runs of the real program for one test: a private runtime folder, COM2 on a pseudo-terminal
// whose far end the test reads, every run's writes to that line stamped where it makes them.
// Every process started here ends with this object.
class ProgramRuns
{
public:
    struct Launch
    {
        QString program;
        QStringList arguments;
        QProcessEnvironment environment;
        QString workingDirectory;
        // Runs in the child between fork and exec: system calls only.
        std::function<void()> inChild;
        // The child makes itself a process group's leader, and is ended as a group.
        bool ownGroup = false;
    };

    ProgramRuns();
    ~ProgramRuns();
    ProgramRuns(const ProgramRuns &) = delete;
    ProgramRuns &operator=(const ProgramRuns &) = delete;

    bool isValid() const { return m_valid; }
    PtyPair &line() { return *m_line; }
    QString runtimePath() const;
    QString socketPath() const;
    // A path in a folder of the test's own, apart from the runtime folder.
    QString workPath(const QString &name) const;

    // The environment a run with this index gets: the runtime folder, an offscreen display,
    // COM2 on the line, and its writes stamped into writes(index).
    QProcessEnvironment environment(int index) const;
    QProcess *start(const QStringList &arguments, int index = 0);
    QProcess *start(const Launch &launch);
    StampedWrites writes(int index) const;

    // Ends every process still running, by its process number, the newest first.
    void endAll();

    static QString executable();

private:
    struct Started
    {
        QProcess *process;
        bool ownGroup;
    };

    std::unique_ptr<QTemporaryDir> m_runtime;
    std::unique_ptr<QTemporaryDir> m_work;
    std::unique_ptr<PtyPair> m_line;
    QList<Started> m_started;
    bool m_valid = false;
};
