// SPDX-License-Identifier: GPL-3.0-or-later
#include "Com2Choice.h"

#include "LineAddress.h"
#include "PortNames.h"
#include "Report.h"

#include <QFileInfo>
#include <QSettings>

namespace {
QSettings settings()
{
    return QSettings(Report::programName(), Report::programName());
}
const QString kCom2Key = QStringLiteral("port/com2");
constexpr int kCom2 = 2;

// A line beyond this machine in the one form every text that means it shares; a device as the
// user gave it, where the driver opens it.
QString chosenText(const QString &text)
{
    return LineAddress::isRemote(text) ? LineAddress::canonical(text) : text;
}
} // namespace

Com2Choice com2Choice(const QString &option, const QString &environment, const QString &remembered)
{
    if (!option.trimmed().isEmpty())
        return {fullDevicePath(option), Com2Source::Option};
    if (!environment.isEmpty())
        return {chosenText(environment), Com2Source::Environment};
    if (!remembered.isEmpty())
        return {chosenText(remembered), Com2Source::Remembered};
    return {PortNames::systemDevice(kCom2), Com2Source::BuiltIn};
}

Com2Choice startingCom2Choice(const QString &option)
{
    return com2Choice(option, PortNames::environmentDevice(kCom2), rememberedCom2Device());
}

QString com2Remedy(Com2Source source)
{
    if (source != Com2Source::BuiltIn)
        return {};
    // What was looked at is named, so a choice that was made and not found shows where it was sought.
    return QStringLiteral("nothing chose it (no --port, no KAVEL_COM2, no port chooser's choice in %1); choose the "
                          "unit's port with --port DEVICE or the port chooser (right-click the monitor, Port\u2026)")
        .arg(settings().fileName());
}

QString fullDevicePath(const QString &name)
{
    return LineAddress::canonical(name);
}

QString rememberedCom2Device()
{
    return settings().value(kCom2Key).toString();
}

QString rememberCom2Device(const QString &path)
{
    QSettings store = settings();
    store.setValue(kCom2Key, path);
    store.sync();
    if (store.status() == QSettings::NoError)
        return {};
    // QSettings keeps no reason; what stands in the way is the file or its folder.
    const QFileInfo file(store.fileName());
    const QFileInfo folder(file.absolutePath());
    if (!folder.exists())
        return QStringLiteral("the folder %1 cannot be made").arg(folder.filePath());
    if (!folder.isDir() || !folder.isWritable())
        return QStringLiteral("the folder %1 cannot be written").arg(folder.filePath());
    return QStringLiteral("%1 cannot be written").arg(file.filePath());
}
