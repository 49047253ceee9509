// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <mutex>
#include <thread>

// A pseudo-terminal pair standing in for the line to the unit. The program opens the slave
// by path; the test is the far end, reading every byte with the time it arrived.
class PtyPair
{
public:
    struct Byte
    {
        unsigned char value;
        qint64 nanoseconds; // steady clock
    };

    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    bool isValid() const { return m_master >= 0; }
    QString slavePath() const { return m_slavePath; }
    int masterFd() const { return m_master; }

    // The far end speaks to the program.
    bool send(const QByteArray &bytes);
    // Bytes the far end sent that wait at the program's end, not yet read by anyone.
    qsizetype waitingAtSlave() const;
    // The far end hangs up.
    void closeMaster();

    QList<Byte> received() const;
    QByteArray receivedBytes() const;
    void clearReceived();
    // Waits, processing the test's own events, until at least n bytes have arrived. The
    // deadline only bounds a failing test: a loaded machine starting a program of ours may
    // take many seconds, and that must make a test slower, not red.
    bool waitForBytes(qsizetype n, int timeoutMs = 60000) const;
    // Waits until nothing has arrived for quietMs.
    void waitForQuiet(int quietMs = 100, int timeoutMs = 10000) const;

    static QList<double> gapsMilliseconds(const QList<Byte> &bytes);

    // Points a symlink at target in one step, as udev swaps a device's stable name, so the
    // path never names nothing in between.
    static bool pointLink(const QString &link, const QString &target);

    // CPU time the far end's reader thread has used, for a benchmark to take off its own
    // process's figure.
    double readerCpuSeconds();

    // Empty when the bytes arrived late but never early, else what is wrong: for any two
    // bytes i < j, arrival j - arrival i >= (j - i) * pauseMs - lateMs. The kernel may hand a
    // byte of a pseudo-terminal over late, and bunch it with the next, but never before it was
    // written, so this holds however loaded the machine; the exact gaps are judged at the
    // program's writes (WriteStamps).
    static QString arrivalProblem(const QList<Byte> &bytes, double pauseMs = 10.0, double lateMs = 100.0);

private:
    void readLoop();

    int m_master = -1;
    int m_slaveKeepAlive = -1;
    int m_stopPipe[2] = {-1, -1};
    QString m_slavePath;
    mutable std::mutex m_mutex;
    QList<Byte> m_received;
    std::thread m_reader;
};
