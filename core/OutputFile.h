// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArrayView>
#include <QString>

// A file that takes records whole, for the traffic log and the recorder alike. It opens
// without blocking, so a named pipe nobody reads never holds the program; a record that does
// not fit (a full disk) is taken back rather than left cut, where a cut one would read as whole.
class OutputFile
{
public:
    enum class Mode {
        Append,  // records follow what the file held; a character device (/dev/null) will do too
        Replace, // the file is emptied once it is known to be a plain file
    };

    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Any file open before is closed first. On failure *why says why, in a user's words.
    bool open(const QString &path, Mode mode, QString *why);
    void close();
    bool isOpen() const { return m_fd >= 0; }

    // Writes all of data, or nothing of it where nobody else has appended meanwhile; *why
    // says why when it could not.
    bool writeAll(QByteArrayView data, QString *why);

private:
    int m_fd = -1;
    bool m_regular = false;
};
