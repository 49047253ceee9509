// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QObject>
#include <QStringList>

#include <chrono>
#include <functional>

#include <sys/types.h>

class QSocketNotifier;
class QTimer;

// The ssh client of a remote line as a process of ours: its own process group, so a Ctrl-C at
// the panel's terminal reaches the panel alone and the connection ends when the panel says so;
// pipes of its own on its standard input, output and error and no other descriptor of ours.
// The pipes are handed out as they are: what the line's bytes need (one write per byte, at the
// moment the sender chose) is the caller's to do at its own writes.
class SshProcess : public QObject
{
    Q_OBJECT

public:
    explicit SshProcess(QObject *parent = nullptr);
    // Ends the process as end() does.
    ~SshProcess() override;
    SshProcess(const SshProcess &) = delete;
    SshProcess &operator=(const SshProcess &) = delete;

    // argv[0] is looked for on PATH. On failure, returns false with the system's words in *error.
    bool start(const QStringList &argv, QString *error);

    pid_t pid() const { return m_pid; }
    // -1 while it runs or before it started; a signal's end reads as the shells give it, 128 + N.
    int exitCode() const { return m_exitCode; }
    bool running() const { return m_pid > 0 && m_exitCode < 0; }
    int inputFd() const { return m_input; }
    int outputFd() const { return m_output; }

    // What it wrote on standard error, line by line, the last few kept.
    QStringList said() const { return m_said; }

    // Blocks, handling no events, until ready() says so, the process ends, the deadline
    // passes or interruptDescriptor (-1: none) turns readable; standard error is read meanwhile
    // (saidLine). Returns whether ready() said so.
    bool waitFor(const std::function<bool()> &ready, std::chrono::steady_clock::time_point deadline,
                 int interruptDescriptor = -1);

    // Standard input closed: whatever is on its way still goes, then the far end sees the end.
    void closeInput();
    // Closes standard input and waits for the end, then asks the process group to end and at
    // last makes it; blocks, and the process is reaped when this returns.
    void end();
    // The same without the wait for a willing end: for a connection with nothing to write out.
    void endNow();
    // The same without blocking: finished() comes when it is over.
    void endSoon();

signals:
    // One line of standard error, without its line end.
    void saidLine(const QByteArray &line);
    // The process has ended and been reaped.
    void finished();

private:
    void readError();
    void takeLine(const QByteArray &line);
    // Reaps the process if it has ended; returns whether it has.
    bool reap();
    void signalGroup(int signal) const;
    void endStep();
    void killAndReap();
    void endRestOfGroup(pid_t group, std::chrono::steady_clock::time_point graceEnd);
    void closeDescriptors();

    pid_t m_pid = -1;
    int m_pidFd = -1;
    int m_input = -1;
    int m_output = -1;
    int m_error = -1;
    int m_exitCode = -1;
    QSocketNotifier *m_errorNotifier = nullptr;
    QSocketNotifier *m_endNotifier = nullptr;
    QTimer *m_endTimer = nullptr;
    int m_endStage = 0;
    QByteArray m_partial;
    QStringList m_said;
};
