// SPDX-License-Identifier: GPL-3.0-or-later
#include "Report.h"

#include <QByteArray>
#include <QCoreApplication>

#include <cstdio>
#include <cstring>

QString Report::programName()
{
    return QStringLiteral("kavelwin");
}

QString Report::systemError(int error)
{
    // Copied into a QString at once, since a later strerror() call may overwrite the text.
    return QString::fromLocal8Bit(std::strerror(error));
}

QString Report::withoutLog(const QString &file, const QString &why)
{
    // Both values go in through one arg() call, so a "%2" inside the file's name is left as it is.
    return QStringLiteral("cannot write the log file %1: %2; going on without a log").arg(file, why);
}

namespace {
std::function<void(const QString &)> g_sink;
} // namespace

void Report::setSink(std::function<void(const QString &text)> sink)
{
    g_sink = std::move(sink);
}

void Report::say(const QString &text)
{
    // The sink gets the bare text, without leader or line end.
    if (g_sink) {
        g_sink(text);
        return;
    }
    const QString application = QCoreApplication::applicationName();
    const QString leader = application.isEmpty() ? programName() : application;
    // Built whole first, so the line goes out in a single fwrite().
    const QByteArray line = (leader + QStringLiteral(": ") + text + u'\n').toLocal8Bit();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}
