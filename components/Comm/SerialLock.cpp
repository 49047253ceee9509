// SPDX-License-Identifier: GPL-3.0-or-later
#include "SerialLock.h"

#include "CommDriver.h"
#include "Report.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// A lock file as whoever wrote it left it: held by a live process, stale, or not there.
struct LockFile
{
    QString path;
    qint64 heldBy = 0; // a live process whose lock it is
    QString owner;     // that process's name
    QString user;      // that process's user, where it is not ours
    bool stale = false;
};

LockFile examine(const QString &devicePath)
{
    LockFile lock;
    lock.path = SerialLock::pathFor(devicePath);
    QFile file(lock.path);
    if (lock.path.isEmpty() || !file.exists())
        return lock;
    // Text locks start with the owner's process number, alone on the first line.
    const QByteArray firstLine = file.open(QIODevice::ReadOnly) ? file.readLine(64).trimmed() : QByteArray();
    bool number = false;
    const qint64 pid = firstLine.toLongLong(&number);
    if (number && pid > 0 && pid <= std::numeric_limits<pid_t>::max()
        && (::kill(pid_t(pid), 0) == 0 || errno == EPERM)) {
        lock.heldBy = pid;
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        if (comm.open(QIODevice::ReadOnly))
            lock.owner = QString::fromLocal8Bit(comm.readAll().trimmed());
        // Another user's program is not one this user can end or ask to let go.
        struct stat process{};
        if (::stat(QStringLiteral("/proc/%1").arg(pid).toLocal8Bit().constData(), &process) == 0
            && process.st_uid != ::geteuid()) {
            const passwd *account = ::getpwuid(process.st_uid);
            lock.user = account ? QString::fromLocal8Bit(account->pw_name) : QString::number(process.st_uid);
        }
        return lock;
    }
    lock.stale = true;
    return lock;
}

// Removes a stale lock; true when none is left.
bool claim(const LockFile &lock)
{
    return ::unlink(QFile::encodeName(lock.path).constData()) == 0 || errno == ENOENT;
}
} // namespace

namespace SerialLock {

QString pathFor(const QString &devicePath)
{
    // Where the serial port puts it: the first lock folder that can take it, the device's
    // name below /dev with its slashes as underscores.
    static const QStringList folders{QStringLiteral("/var/lock"),       QStringLiteral("/etc/locks"),
                                     QStringLiteral("/var/spool/locks"), QStringLiteral("/var/spool/uucp"),
                                     QStringLiteral("/tmp"),             QStringLiteral("/var/tmp"),
                                     QStringLiteral("/var/lock/lockdev"), QStringLiteral("/run/lock"),
                                     QStandardPaths::writableLocation(QStandardPaths::TempLocation)};
    QString name = devicePath;
    if (name.startsWith(u"/dev/"))
        name.remove(0, 5);
    name.replace(u'/', u'_');
    name.prepend(QStringLiteral("/LCK.."));
    for (const QString &folder : folders) {
        const QFileInfo info(folder);
        if (info.isReadable() && (QFile::exists(folder + name) || info.isWritable()))
            return folder + name;
    }
    return {};
}

int makeWay(const QString &devicePath, QString *reason)
{
    // The port refuses a device whose lock file exists until the file is 30 s old, even when
    // whoever wrote it is long gone or wrote something else than a lock.
    const LockFile lock = examine(devicePath);
    if (lock.heldBy > 0) {
        const QString whose = lock.user.isEmpty() ? QString() : QStringLiteral(" of user %1").arg(lock.user);
        *reason = lock.owner.isEmpty()
            ? QStringLiteral("In use by process %1%2").arg(lock.heldBy).arg(whose)
            : QStringLiteral("In use by %1%2 (process %3)").arg(lock.owner, whose).arg(lock.heldBy);
        return CommResult::InUse;
    }
    if (lock.stale)
        claim(lock);
    return 0;
}

QString take(const QString &devicePath)
{
    const QString path = pathFor(devicePath);
    if (path.isEmpty())
        return {};
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return {};
    const QByteArray text = QByteArray::number(qint64(::getpid())).rightJustified(10, ' ') + '\n';
    const bool written = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    ::close(fd);
    if (!written) {
        ::unlink(QFile::encodeName(path).constData());
        return {};
    }
    return path;
}

void give(const QString &lockPath)
{
    if (lockPath.isEmpty())
        return;
    QFile file(lockPath);
    const QByteArray firstLine = file.open(QIODevice::ReadOnly) ? file.readLine(64).trimmed() : QByteArray();
    if (firstLine == QByteArray::number(qint64(::getpid())))
        ::unlink(QFile::encodeName(lockPath).constData());
}

} // namespace SerialLock
