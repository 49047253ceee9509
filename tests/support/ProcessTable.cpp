// SPDX-License-Identifier: GPL-3.0-or-later
#include "ProcessTable.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

// /proc/PID/stat: "pid (name) state ppid ... starttime(22nd)"; the name may hold anything,
// so the fields are read after its last parenthesis.
std::optional<ProcessEntry> processEntry(pid_t pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray stat = file.readAll();
    const qsizetype open = stat.indexOf('(');
    // The last one, as a name may hold parentheses: "12 (a) b) S 1" gives the name "a) b".
    const qsizetype close = stat.lastIndexOf(')');
    if (open < 0 || close < open)
        return std::nullopt;
    // Skips the parenthesis and the space after it, so fields[0] is the third field of the line
    // and the 22nd is fields[19].
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    // Guards the fixed indexes below.
    if (fields.size() < 20)
        return std::nullopt;
    ProcessEntry entry;
    entry.name = stat.mid(open + 1, close - open - 1);
    entry.state = fields[0].isEmpty() ? '?' : fields[0][0];
    entry.parent = pid_t(fields[1].toInt());
    entry.started = fields[19].toULongLong();
    return entry;
}

std::map<pid_t, ProcessEntry> allProcesses()
{
    std::map<pid_t, ProcessEntry> processes;
    const QStringList names = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        bool number = false;
        const pid_t pid = pid_t(name.toInt(&number));
        // /proc also holds folders that are no process, such as "sys".
        if (!number)
            continue;
        // A process may end between the listing and this read; it is then left out.
        if (const std::optional<ProcessEntry> entry = processEntry(pid))
            processes[pid] = *entry;
    }
    return processes;
}

bool isAlive(pid_t pid, unsigned long long started)
{
    const std::optional<ProcessEntry> entry = processEntry(pid);
    // A later process with the same id has another start tick, so it does not count as the one
    // asked about.
    return entry && entry->started == started && !entry->isZombie();
}
