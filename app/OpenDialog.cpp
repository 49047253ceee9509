// SPDX-License-Identifier: GPL-3.0-or-later
#include "OpenDialog.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

OpenDialog::OpenDialog(QObject *owner)
    : QObject(owner)
{
}

QString OpenDialog::defaultInitialDir()
{
    return QDir::home().filePath(QStringLiteral("KAVEL"));
}

bool OpenDialog::Execute()
{
    QWidget *owner = QApplication::activeWindow();
    if (auto *widget = qobject_cast<QWidget *>(parent()))
        owner = widget->window();

    // Qt's own dialog: its filters ignore case and it returns a typed name of a missing file.
    QFileDialog dialog(owner);
    dialog.setObjectName(QStringLiteral("OpenDialog1"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);

    QStringList filters;
    const QStringList parts = m_filter.split(u'|');
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        const QString patterns = QString(parts[i + 1]).replace(u';', u' ');
        // A filter of patterns alone is shown as it is; a description that only repeats the
        // patterns would otherwise read "*.IMG (*.IMG)".
        filters << (parts[i] == parts[i + 1] ? patterns : QStringLiteral("%1 (%2)").arg(parts[i], patterns));
    }
    if (!filters.isEmpty())
        dialog.setNameFilters(filters);

    const QFileInfo last(m_fileName);
    if (!m_fileName.isEmpty() && last.dir().exists()) {
        dialog.setDirectory(last.absolutePath());
        dialog.selectFile(last.fileName());
    } else if (QDir(m_initialDir).exists()) {
        dialog.setDirectory(m_initialDir);
    } else {
        dialog.setDirectory(QDir::currentPath());
    }

    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return false;
    m_fileName = QDir::toNativeSeparators(dialog.selectedFiles().constFirst());
    QDir::setCurrent(QFileInfo(m_fileName).absolutePath());
    return true;
}
