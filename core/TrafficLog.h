// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QFile>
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
    // errorString() says why.
    bool open(const QString &path);
    void close();
    bool isOpen() const { return m_file.isOpen(); }
    QString path() const { return m_file.fileName(); }
    QString errorString() const { return m_error; }

    // onLine: whether the port was open to take it; a command that goes nowhere says so.
    void sent(const QByteArray &bytes, bool onLine = true);
    // Bytes that arrive together go on one line, written once the bytes stop coming in this
    // pass of the event loop, at a line feed, or before the next record.
    void received(char byte);
    // Something about the line itself (opened, unplugged).
    void note(const QString &text);

    // "\r", "\n", "\t", "\\" and "\xHH" for every other byte outside printable ASCII.
    static QString escaped(const QByteArray &bytes);

private:
    void flushReceived();
    void write(const char *mark, const QString &text);

    QFile m_file;
    QString m_error;
    QByteArray m_pending;
    QTimer *m_flush = nullptr;
};
