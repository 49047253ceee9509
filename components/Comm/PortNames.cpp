// SPDX-License-Identifier: GPL-3.0-or-later
#include "PortNames.h"

#include <algorithm>

namespace PortNames {

int number(const QString &portName)
{
    QStringView name(portName);
    if (name.endsWith(u':'))
        name.chop(1);
    if (!name.startsWith(u"COM", Qt::CaseInsensitive))
        return 0;
    // The prefix check above ensures the three characters that sliced() needs.
    const QStringView digits = name.sliced(3);
    const auto isDigit = [](QChar c) { return c >= u'0' && c <= u'9'; };
    // Two digits at most keep the result within 99, and the leading zero test turns away both
    // "COM0" and "COM05"; "com12:" gives 12.
    if (digits.isEmpty() || digits.size() > 2 || digits.front() == u'0'
        || !std::all_of(digits.begin(), digits.end(), isDigit))
        return 0;
    return digits.toInt();
}

QString environmentDevice(int number)
{
    return qEnvironmentVariable(qPrintable(QStringLiteral("KAVEL_COM%1").arg(number)));
}

QString systemDevice(int number)
{
    // Device numbers start at 0, so COM1 is /dev/ttyS0.
    return QStringLiteral("/dev/ttyS%1").arg(number - 1);
}

QString defaultDevice(const QString &portName)
{
    const int port = number(portName);
    if (port == 0)
        return {};
    const QString chosen = environmentDevice(port);
    // A variable set to nothing counts as unset.
    return chosen.isEmpty() ? systemDevice(port) : chosen;
}

} // namespace PortNames
