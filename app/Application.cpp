// SPDX-License-Identifier: GPL-3.0-or-later
#include "Application.h"

#include "Report.h"

#include <QCoreApplication>
#include <QFileInfo>

// Falls back to Report::programName() when Qt reports no application file path, so titles keep a
// name.
QString ProgramFileName()
{
    const QString path = QCoreApplication::applicationFilePath();
    return path.isEmpty() ? Report::programName() : QFileInfo(path).fileName();
}
