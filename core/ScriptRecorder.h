// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "OutputFile.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

// The bytes that went to the line, kept as a script: raw, in the order they were written, with
// nothing added, so "Send", S1 to S6 and --send-file replay them byte for byte. A unit's setup
// clicked once is restored after a reset, or given to a second unit.
class ScriptRecorder : public QObject
{
    Q_OBJECT

public:
    explicit ScriptRecorder(QObject *parent = nullptr);
    ~ScriptRecorder() override;

    // Records into path from now on, replacing what it held; any recording before ends. On
    // failure records nothing and errorString() says why. Never blocks: only a plain file will do.
    bool start(const QString &path);
    // The device the line is on, asked at each start: a recording is never made on it.
    void setLineDevice(std::function<QString()> lineDevice) { m_lineDevice = std::move(lineDevice); }
    void stop();
    bool isRecording() const { return m_file.isOpen(); }
    QString path() const { return m_path; }
    QString errorString() const { return m_error; }
    // What the recording holds.
    qint64 bytes() const { return m_bytes; }
    // How the last recording ended when it was not stopped on purpose ("lost" when its file
    // went); empty while one runs, after a stop, and before any.
    QString ending() const { return m_ending; }

    // A command whose every byte reached the line. Written at once, so a killed program loses
    // nothing it had recorded. A write that fails is said once, and the recording stops there;
    // so does one whose file was renamed or removed, or whose folder went, as its bytes would
    // go where nobody looks for them.
    void record(const QByteArray &command);

    // Whether path is the file being recorded, by whatever name.
    bool isRecordingTo(const QString &path) const { return m_file.holds(path); }
    // An upload of the file being recorded begins, size bytes of it to go. Said, since its
    // bytes are recorded after the ones it sends.
    void replayBegins(const QString &path, qint64 size);

signals:
    // Started, stopped, or grown.
    void changed();
    // What standard error has been told as well: a byte 26 recorded, or the recording stopped
    // by a failing write.
    void warned(const QString &text);

private:
    void stopWith(const QString &text, const QString &ending);

    OutputFile m_file;
    std::function<QString()> m_lineDevice;
    QString m_path;
    QString m_error;
    QString m_ending;
    qint64 m_bytes = 0;
};
