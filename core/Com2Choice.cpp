// SPDX-License-Identifier: GPL-3.0-or-later
#include "Com2Choice.h"

#include "RemotePort.h"
#include "Report.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace {
QSettings settings()
{
    return QSettings(Report::programName(), Report::programName());
}
const QString kCom2Key = QStringLiteral("port/com2");

// A line at a site in the one form every text that means it shares, so a shell's --port and
// the window's own compare equal; a malformed one as given, for the driver to say why.
QString remoteText(const QString &text)
{
    const std::optional<RemotePort::Address> address = RemotePort::parse(text);
    return address ? RemotePort::text(*address) : text;
}

QString chosenText(const QString &text)
{
    return RemotePort::isRemote(text) ? remoteText(text) : text;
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
    return {kDefaultCom2Device, Com2Source::BuiltIn};
}

Com2Choice startingCom2Choice(const QString &option)
{
    return com2Choice(option, qEnvironmentVariable("KAVEL_COM2"), rememberedCom2Device());
}

QString com2Remedy(Com2Source source)
{
    if (source != Com2Source::BuiltIn)
        return {};
    return QStringLiteral(
        "choose the unit's port with --port DEVICE or the port chooser (right-click the monitor, Port\u2026)");
}

QString fullDevicePath(const QString &name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return {};
    // An address, not a file here.
    if (RemotePort::isRemote(trimmed))
        return remoteText(trimmed);
    if (!trimmed.contains(u'/'))
        return QStringLiteral("/dev/") + trimmed;
    // Cleaned, but links are kept: a name by id must stay a name by id.
    return QDir::cleanPath(QFileInfo(trimmed).absoluteFilePath());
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
