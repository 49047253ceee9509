// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QString>

// Reading a script for the unit: an ordinary file, sent up to its first Ctrl-Z. Nothing here
// throws; each failure is a value, and messageFor() gives the words the operator sees.
namespace Script {
Q_NAMESPACE

enum class Error {
    None,
    FileNotFound,
    InvalidFilename,
    TooManyOpenFiles,
    AccessDenied,
    InvalidDrive,
    IoError,
};
Q_ENUM_NS(Error)

// The message for an error, without a closing full stop; systemError is the errno behind an
// IoError.
QString messageFor(Error error, int systemError = 0);

// The byte that ends a script wherever it stands.
constexpr int kEndOfScript = 26;

// A fixed script name as it stands in the current folder, matched ignoring case (scripts
// travel between machines whose file systems ignore case); empty when there is none. Only an
// ordinary file, or a link to one, is a script: a folder, a FIFO or a link to a device of that
// name is missing alike.
QString findFixed(const QString &name);

class Reader
{
public:
    Reader() = default;
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    // Opens a script; only ordinary files are scripts (a device or a pipe would stream for
    // ever, and a FIFO must not freeze the window in open()). It is read up to the size it has
    // now, whatever is appended meanwhile.
    Error open(const QString &path);
    qint64 size() const { return m_size; }

    // The next byte to send, or kEnd at the end of the file or its first Ctrl-Z, or kFailed
    // with error() telling why.
    static constexpr int kEnd = -1;
    static constexpr int kFailed = -2;
    int next();

    // Whether the end next() gave was a Ctrl-Z rather than the end of the file.
    bool endedAtControlZ() const { return m_endedAtControlZ; }

    Error close();
    Error error() const { return m_error; }
    int systemError() const { return m_systemError; }
    QString message() const { return messageFor(m_error, m_systemError); }

private:
    Error fail(int systemError);

    QByteArray m_path;
    int m_fd = -1;
    qint64 m_size = 0;
    qint64 m_read = 0;
    Error m_error = Error::None;
    int m_systemError = 0;
    bool m_ended = false;
    bool m_endedAtControlZ = false;
    char m_buffer[4096];
    qsizetype m_pos = 0;
    qsizetype m_filled = 0;
};

} // namespace Script
