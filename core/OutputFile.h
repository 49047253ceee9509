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
    // Takes the other's file, closing its own first; the other is left closed.
    void takeFrom(OutputFile &other);

    // Any file open before is closed first. On failure *why says why, in a user's words.
    // lineDevice: the device the line's commands go to; a path that leads to it, through a
    // link or another name of the same node, is refused, as the records would go to the unit.
    bool open(const QString &path, Mode mode, QString *why, const QString &lineDevice = {});
    void close();
    bool isOpen() const { return m_fd >= 0; }

    // Whether path still names the open file: false once it was renamed or removed, or its
    // folder went. A device is always where it was.
    bool isAt(const QString &path) const;
    // Whether both have one file open, whatever names they were opened by.
    bool isSameFileAs(const OutputFile &other) const;
    // Whether path names the open file.
    bool holds(const QString &path) const;

    // Writes all of data, or nothing of it where nobody else has appended meanwhile; *why
    // says why when it could not.
    bool writeAll(QByteArrayView data, QString *why);

private:
    int m_fd = -1;
    bool m_regular = false;
};
