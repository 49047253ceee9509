// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QString>

// The open-file dialog as the upload uses it: a filter, an initial folder, and the last
// chosen name, which it offers again. The dialog itself exists only while it is shown.
class OpenDialog : public QObject
{
    Q_OBJECT

public:
    explicit OpenDialog(QObject *owner = nullptr);

    // "description|pattern|description|pattern..."
    void setFilter(const QString &filter) { m_filter = filter; }
    QString Filter() const { return m_filter; }
    void setInitialDir(const QString &dir) { m_initialDir = dir; }
    QString InitialDir() const { return m_initialDir; }
    QString FileName() const { return m_fileName; }
    void setFileName(const QString &name) { m_fileName = name; }

    // Shows the dialog; false when the user cancels. A typed name of a missing file is
    // returned as it is. The chosen file's folder becomes the current directory.
    bool Execute();

    // The folder the dialog starts in: KAVEL in the user's home folder.
    static QString defaultInitialDir();

private:
    QString m_filter;
    QString m_initialDir;
    QString m_fileName;
};
