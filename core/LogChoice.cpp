// SPDX-License-Identifier: GPL-3.0-or-later
#include "LogChoice.h"

#include "Report.h"

#include <QSettings>

namespace {
// Keeps the log file's path in the user's settings; each call opens its own QSettings, so nothing
// is cached here.
QSettings settings()
{
    return QSettings(Report::programName(), Report::programName());
}
const QString kLogKey = QStringLiteral("log/file");
} // namespace

QString rememberedLogFile()
{
    return settings().value(kLogKey).toString();
}

bool rememberLogFile(const QString &path)
{
    QSettings store = settings();
    if (path.isEmpty())
        store.remove(kLogKey);
    else
        store.setValue(kLogKey, path);
    // Writes at once, so that status reports this write's failure.
    store.sync();
    return store.status() == QSettings::NoError;
}

QString logChoiceStore()
{
    return settings().fileName();
}
