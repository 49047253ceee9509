// SPDX-License-Identifier: GPL-3.0-or-later
#include "ScriptRecorder.h"

#include "Escapes.h"
#include "Report.h"
#include "ScriptReader.h"

namespace {
// A script is read up to its first Ctrl-Z: a recorded one ends its replay there.
constexpr char kScriptEnd = Script::kEndOfScript;
} // namespace

ScriptRecorder::ScriptRecorder(QObject *parent)
    : QObject(parent)
{
}

ScriptRecorder::~ScriptRecorder() = default;

bool ScriptRecorder::start(const QString &path)
{
    stop();
    // Only a plain file is kept, opened without blocking: a named pipe nobody reads would hold
    // the window, and a device is no script.
    if (!m_file.open(path, OutputFile::Mode::Replace, &m_error, m_lineDevice ? m_lineDevice() : QString()))
        return false;
    m_path = path;
    m_bytes = 0;
    m_error.clear();
    m_ending.clear();
    emit changed();
    return true;
}

void ScriptRecorder::stop()
{
    if (!m_file.isOpen())
        return;
    m_file.close();
    emit changed();
}

void ScriptRecorder::record(const QByteArray &command)
{
    if (!m_file.isOpen() || command.isEmpty())
        return;
    // A part of a command would replay as a command the unit never got: the file keeps whole
    // commands only.
    if (!m_file.isAt(m_path)) {
        m_error = QStringLiteral("The file is no longer there");
        stopWith(QStringLiteral("recording to %1 stopped: the file was renamed or removed, or its folder went; "
                                "the %2 bytes recorded went with it")
                     .arg(m_path)
                     .arg(m_bytes),
                 QStringLiteral("lost"));
        return;
    }
    QString why;
    if (!m_file.writeAll(command, &why)) {
        m_error = why;
        stopWith(QStringLiteral("recording to %1 stopped: %2; it keeps the %3 bytes before").arg(m_path, why).arg(m_bytes),
                 QStringLiteral("stopped: ") + why);
        return;
    }
    m_bytes += command.size();
    emit changed();
    if (command.contains(kScriptEnd)) {
        const QString text = QStringLiteral("the command %1 holds a byte 26: a replay of %2 ends there")
                                 .arg(Escapes::encode(command), m_path);
        Report::say(text);
        emit warned(text);
    }
}

void ScriptRecorder::replayBegins(const QString &path, qint64 size)
{
    const QString text = QStringLiteral("%1 is being recorded: its upload sends the %2 bytes it held as the upload "
                                        "began, and the recording goes on after them")
                             .arg(path)
                             .arg(size);
    Report::say(text);
    emit warned(text);
}

void ScriptRecorder::stopWith(const QString &text, const QString &ending)
{
    Report::say(text);
    // Told before the stop is, so the title that the stop updates already says how it ended.
    m_ending = ending;
    m_file.close();
    emit changed();
    emit warned(text);
}
