// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QTimer;

// A plain-text record of the line's traffic, appended to a file as it happens: one line per
// command sent, one per run of received bytes, each stamped to the millisecond and marked
// "sent" or "recv" ("lost" for a command that found no open port). Control bytes are written
// as escapes, so every record is one line.
class TrafficLog : public QObject
{
    Q_OBJECT

public:
    explicit TrafficLog(QObject *parent = nullptr);
    ~TrafficLog() override;

    // Appends to path from now on, in place of any file before. On failure logs nothing and
    // errorString() says why. Never blocks: a named pipe, a socket or any other file that a
    // write could hold up is refused.
    bool open(const QString &path);
    void close();
    bool isOpen() const { return m_fd >= 0; }
    QString path() const { return m_path; }
    QString errorString() const { return m_error; }
    // Records that could not be written since the file was opened (a full disk), and why the
    // last of them could not; empty while every record reaches the file.
    qint64 lostRecords() const { return m_lost; }
    QString trouble() const { return m_trouble; }

    // onLine: whether the port was open to take it; a command that goes nowhere says so.
    void sent(const QByteArray &bytes, bool onLine = true);
    // Bytes that arrive together go on one line, written once the bytes stop coming in this
    // pass of the event loop, at a line feed, or before the next record.
    void received(char byte);
    // Something about the line itself (opened, unplugged). Escaped like the bytes, so a
    // device name cannot make records of its own.
    void note(const QString &text);

    // "\r", "\n", "\t", "\\" and "\xHH" for every other byte outside printable ASCII.
    static QString escaped(const QByteArray &bytes);

signals:
    // Records began to be lost, or reach the file again.
    void troubleChanged();

private:
    void flushReceived();
    void write(const char *mark, const QString &text);
    bool writeWhole(const QByteArray &data);

    int m_fd = -1;
    bool m_regular = false;
    QString m_path;
    QString m_error;
    QString m_trouble;
    qint64 m_lost = 0;
    QByteArray m_pending;
    QTimer *m_flush = nullptr;
};
