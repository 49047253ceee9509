// SPDX-License-Identifier: GPL-3.0-or-later
#include "Report.h"

#include <QByteArray>
#include <QCoreApplication>

#include <cstdio>

QString Report::programName()
{
    return QStringLiteral("kavelwin");
}

void Report::say(const QString &text)
{
    const QString application = QCoreApplication::applicationName();
    const QString leader = application.isEmpty() ? programName() : application;
    const QByteArray line = (leader + QStringLiteral(": ") + text + u'\n').toLocal8Bit();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}
