// SPDX-License-Identifier: GPL-3.0-or-later
#include "PortChoice.h"

#include "Report.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaEnum>
#include <QSettings>

namespace {
QSettings settings()
{
    return QSettings(Report::programName(), Report::programName());
}
const QString kCom2Key = QStringLiteral("port/com2");
} // namespace

Com2Choice com2Choice(const QString &option, const QString &environment, const QString &remembered)
{
    if (!option.trimmed().isEmpty())
        return {fullDevicePath(option), Com2Source::Option};
    if (!environment.isEmpty())
        return {environment, Com2Source::Environment};
    if (!remembered.isEmpty())
        return {remembered, Com2Source::Remembered};
    return {kDefaultCom2Device, Com2Source::BuiltIn};
}

Com2Source useStartingCom2Device(TComm &comm, const QString &option)
{
    const Com2Choice choice = com2Choice(option, qEnvironmentVariable("KAVEL_COM2"), rememberedCom2Device());
    comm.setRemedy(com2Remedy(choice.source));
    comm.setDevice(choice.device);
    return choice.source;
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
    if (!trimmed.contains(u'/'))
        return QStringLiteral("/dev/") + trimmed;
    // Cleaned, but links are kept: a name by id must stay a name by id.
    return QDir::cleanPath(QFileInfo(trimmed).absoluteFilePath());
}

QString rememberedCom2Device()
{
    return settings().value(kCom2Key).toString();
}

void rememberCom2Device(const QString &path)
{
    QSettings store = settings();
    store.setValue(kCom2Key, path);
    store.sync();
}

QString lineNotice(TComm::LineState state, const QString &device)
{
    using State = TComm::LineState;
    switch (state) {
    case State::Open:
        return QStringLiteral("%1 open").arg(device);
    case State::NotFound:
        return QStringLiteral("%1 not found").arg(device);
    case State::PermissionDenied:
        return QStringLiteral("%1 permission denied").arg(device);
    case State::InUse:
        return QStringLiteral("%1 in use").arg(device);
    case State::Unplugged:
        return QStringLiteral("%1 unplugged").arg(device);
    case State::Unusable:
        return QStringLiteral("%1 cannot be used").arg(device);
    case State::Closed:
        break;
    }
    return QStringLiteral("no port");
}

QString lineHint(TComm::LineState state, const QString &device, const QString &problem, const QString &settings,
                 Com2Source source)
{
    using State = TComm::LineState;
    QString story;
    switch (state) {
    case State::Open:
        story = QStringLiteral("Open at %1.").arg(settings);
        break;
    case State::NotFound:
        story = QStringLiteral("Not found (%1). It is opened as soon as it appears.").arg(problem);
        break;
    case State::Unplugged:
        story = QStringLiteral("Unplugged: %1. It is opened again as soon as it is back.").arg(problem.toLower());
        break;
    case State::PermissionDenied:
    case State::InUse:
        story = problem + u'.';
        break;
    case State::Unusable:
        story = QStringLiteral("Cannot be used: %1.").arg(problem);
        break;
    case State::Closed:
        story = QStringLiteral("Closed.");
        break;
    }
    const bool guessed = source == Com2Source::BuiltIn;
    // A first start on a machine whose second serial port is not the unit's: the way out.
    const QString choose = guessed && state != State::Open && state != State::Closed
                               ? QStringLiteral("No port chosen yet. Click here or right-click the monitor "
                                                "(Port\u2026)\nto choose the unit's port, or start kavelwin with "
                                                "--port DEVICE.")
                               : QStringLiteral("Click to choose the port.");
    const QString name = device.isEmpty() ? QStringLiteral("none")
                         : guessed        ? QStringLiteral("%1 (the built-in default)").arg(device)
                                          : device;
    return QStringLiteral("COM2: %1\n%2\n%3").arg(name, story, choose);
}

QString lineSettings(const TComm &comm)
{
    // tbr9600 reads as 9600, tdbEight as 8, tpNone as N, tsbOnePointFive as 1.5.
    const QString baud = QString::fromLatin1(QMetaEnum::fromType<TComm::TBaudRate>().valueToKey(int(comm.BaudRate()))).mid(3);
    const int dataBits = int(comm.DataBits()) + 4;
    static const char kParity[] = "NOEMS";
    const char parity = int(comm.Parity()) < 5 ? kParity[int(comm.Parity())] : '?';
    static const char *const kStopBits[] = {"1", "1.5", "2"};
    const char *stopBits = int(comm.StopBits()) < 3 ? kStopBits[int(comm.StopBits())] : "?";
    return QStringLiteral("%1 baud, %2%3%4").arg(baud).arg(dataBits).arg(QLatin1Char(parity)).arg(QLatin1StringView(stopBits));
}
