// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "OutputFile.h"
#include "ScriptStream.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <vector>

class QTimer;

// A plain-text record of the line's traffic, appended to a file as it happens: one line per
// command sent, one per run of received bytes, each stamped to the millisecond and marked
// "sent" or "recv" ("lost" for a command that found no open port). Control bytes are written
// as escapes, so a record's text never holds a line feed of its own. An upload is one record:
// its first line says the script and how it ended, its bytes follow on continuation lines
// that begin with a space.
class TrafficLog : public QObject
{
    Q_OBJECT

public:
    explicit TrafficLog(QObject *parent = nullptr);
    ~TrafficLog() override;

    // Appends to path from now on, in place of any file before. On failure logs nothing and
    // errorString() says why. Never blocks: a named pipe, a socket or any other file that a
    // write could hold up is refused.
    // A path that leads to the line's own device is refused.
    bool open(const QString &path);
    void close();
    // The device the line is on, asked at each open.
    void setLineDevice(std::function<QString()> lineDevice) { m_lineDevice = std::move(lineDevice); }
    // Whether both write into one file, whatever names they were opened by.
    bool writesTo(const TrafficLog &other) const { return m_file.isSameFileAs(other.m_file); }
    // Opens the path anew, as a rotation tool asks once it has moved the file away; records
    // go on into what the path names now. Each record checks the path as well, so a rotation
    // is followed without being asked.
    void reopen();
    bool isOpen() const { return m_file.isOpen(); }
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

    // An upload of the script at path begins; 0 when nothing is logged. Its bytes gather and
    // reach the file as one record when endUpload() is told how it ended.
    quint64 beginUpload(const QString &path);
    // A byte of the upload reached the line. Told by the job that sent it, never guessed from
    // a command's value, so a one-byte command between two of its bytes stays a command.
    void uploaded(quint64 upload, char byte);
    // why: what went wrong, when it Failed.
    void endUpload(quint64 upload, const ScriptStream::Result &result, const QString &why = {});

signals:
    // Records began to be lost, or reach the file again.
    void troubleChanged();

private:
    struct Upload
    {
        quint64 id = 0;
        QString script;
        QByteArray bytes;
    };

    void flushReceived();
    void writeUpload(const Upload &upload, const QString &end);
    void write(const char *mark, const QString &text, const QStringList &continued = {});
    bool followPath(bool asked);
    QByteArray line(const char *mark, const QString &text) const;

    OutputFile m_file;
    std::function<QString()> m_lineDevice;
    QString m_path;
    QString m_error;
    QString m_trouble;
    qint64 m_lost = 0;
    QByteArray m_pending;
    QTimer *m_flush = nullptr;
    // Innermost last: a click's upload may start between two bytes of a shell's.
    std::vector<Upload> m_uploads;
    quint64 m_nextUpload = 0;
};
