// SPDX-License-Identifier: GPL-3.0-or-later
#include "SerialReasons.h"

#include "CommDriver.h"
#include "LineAddress.h"
#include "Report.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// A reason as it reads after a colon: "Permission denied" becomes "permission denied", while
// a word in capitals keeps them.
QString asClause(const QString &reason)
{
    if (reason.size() > 1 && reason.front().isUpper() && !reason.at(1).isUpper())
        return reason.front().toLower() + reason.mid(1);
    return reason;
}

// "COM2:" as people write it.
QString portName(QString deviceName)
{
    if (deviceName.endsWith(u':'))
        deviceName.chop(1);
    return deviceName;
}

bool inGroup(gid_t group)
{
    if (::getegid() == group)
        return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = ::getgroups(count, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, group) != groups.begin() + got;
}
} // namespace

namespace SerialReasons {

QString systemReason(int error, const QString &path)
{
    if (error == EACCES || error == EPERM) {
        struct stat info{};
        // A folder on the way that cannot be searched: the device's group is beside the point.
        if (::stat(QFile::encodeName(path).constData(), &info) != 0)
            return permissionProblem(QString(), false);
        const group *owner = ::getgrgid(info.st_gid);
        return permissionProblem(owner ? QString::fromLocal8Bit(owner->gr_name) : QString(), inGroup(info.st_gid));
    }
    if (error == EBUSY)
        return QStringLiteral("In use by another program (%1)").arg(Report::systemError(error));
    return Report::systemError(error);
}

int resultOf(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENODEV:
    case ENXIO:
        return CommResult::NotFound;
    case EACCES:
    case EPERM:
        return CommResult::PermissionDenied;
    case EBUSY:
        return CommResult::InUse;
    default:
        return CommResult::Hardware;
    }
}

QString permissionProblem(const QString &deviceGroup, bool userInGroup)
{
    if (deviceGroup == u"dialout" && !userInGroup)
        return QStringLiteral("Permission denied: add your user to the dialout group and log in again");
    return QStringLiteral("Permission denied");
}

int openFailure(const QSerialPort &serial, const QString &path, QString *reason)
{
    switch (serial.error()) {
    case QSerialPort::DeviceNotFoundError:
        *reason = systemReason(ENOENT, path);
        return CommResult::NotFound;
    case QSerialPort::PermissionError:
        // The port says so for a lock held elsewhere and for a device opened exclusively.
        if (::access(QFile::encodeName(path).constData(), R_OK | W_OK) != 0 && errno == EACCES) {
            *reason = systemReason(EACCES, path);
            return CommResult::PermissionDenied;
        }
        *reason = QStringLiteral("In use by another program");
        return CommResult::InUse;
    default:
        *reason = serial.errorString();
        return CommResult::Hardware;
    }
}

QString failureLine(const QString &deviceName, const QString &path, const QSerialPort &serial,
                    QSerialPort::SerialPortError error)
{
    // A hung-up line reads as end of file or fails with whatever error was left over, so the
    // system's words would mislead here.
    QString reason;
    switch (error) {
    case QSerialPort::ReadError:
    case QSerialPort::WriteError:
    case QSerialPort::ResourceError:
        reason = QStringLiteral("the line hung up or the device is gone");
        break;
    default:
        reason = serial.errorString();
        break;
    }
    return closedLine(deviceName, path, reason);
}

QString closedLine(const QString &deviceName, const QString &path, const QString &reason)
{
    return QStringLiteral("%1 is %2: %3; port closed").arg(portName(deviceName), path, reason);
}

QString backLine(const QString &deviceName, const QString &path)
{
    return QStringLiteral("%1 is %2: the device is back; port open").arg(portName(deviceName), path);
}

QString reconnectedLine(const QString &deviceName, const QString &path)
{
    return QStringLiteral("%1 is %2: connected again; port open").arg(portName(deviceName), path);
}

QString openFailureLine(const QString &deviceName, const QString &path, int result, const QString &reason,
                        const QString &remedy)
{
    // "Not found" is all a user needs of the system's several words for a device of this
    // machine; of a remote line, what was not found where is the whole point.
    const bool notFound = result == CommResult::NotFound && !LineAddress::isRemote(path);
    QString line = QStringLiteral("%1 is %2: %3")
                       .arg(portName(deviceName), path, notFound ? QStringLiteral("not found") : asClause(reason));
    if (!remedy.isEmpty())
        line += QStringLiteral("; ") + remedy;
    return line;
}

} // namespace SerialReasons
