// SPDX-License-Identifier: GPL-3.0-or-later
#include "SerialCommDriver.h"

#include "NetChannel.h"
#include "PortNames.h"
#include "RemoteChannel.h"
#include "RemotePort.h"
#include "RemoteWatch.h"
#include "Report.h"
#include "SerialChannel.h"
#include "SerialLock.h"
#include "SerialReasons.h"

#include <QFile>

#include <sys/stat.h>

namespace {
// "com2:" and "COM2" are one port to the driver's tables.
QString portKey(const QString &deviceName)
{
    return deviceName.toUpper().remove(u':');
}

// An empty value takes the port's entry out.
void setForPort(std::map<QString, QString> &table, const QString &deviceName, const QString &value)
{
    if (value.isEmpty())
        table.erase(portKey(deviceName));
    else
        table[portKey(deviceName)] = value;
}
} // namespace

SerialCommDriver::SerialCommDriver(LineOptions options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
{
}

std::unique_ptr<CommDriver> createCommDriver(const LineOptions &options)
{
    return std::make_unique<SerialCommDriver>(options);
}

// The watches are children of this object as well as owned by m_watches. Deleting them through
// their owner takes them off the child list, so QObject's own destructor does not meet them again.
SerialCommDriver::~SerialCommDriver()
{
    // Tries first, then the open lines: every ssh process of ours has ended when this returns.
    m_watches.clear();
    m_channels.clear();
}

// Null for a handle that is not open, which each caller turns into its own answer: NotOpen, false,
// or an empty value.
CommChannel *SerialCommDriver::channel(int portHandle) const
{
    const auto it = m_channels.find(portHandle);
    return it == m_channels.end() ? nullptr : it->second.get();
}

QString SerialCommDriver::lockFilePath(const QString &path)
{
    return SerialLock::pathFor(path);
}

// The path serves one OpenComm of this port and is then forgotten; an empty one withdraws the
// choice.
void SerialCommDriver::SetDevicePath(const QString &deviceName, const QString &path)
{
    setForPort(m_nextOpen, deviceName, path);
}

// Unlike the path, a remedy stays until it is replaced or emptied, and goes with each failure
// reported for the port.
void SerialCommDriver::SetOpenRemedy(const QString &deviceName, const QString &remedy)
{
    setForPort(m_remedies, deviceName, remedy);
}

QString SerialCommDriver::DefaultDevice(const QString &deviceName) const
{
    return PortNames::defaultDevice(deviceName);
}

QByteArray SerialCommDriver::DeviceStamp(const QString &path) const
{
    // stat follows links, so a path that is a link is stamped by the device it leads to, and
    // pointing it at another device changes the stamp.
    struct stat info{};
    // A remote line has no node here; it comes back by the driver's own watch.
    if (path.isEmpty() || LineAddress::isRemote(path) || ::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    // A new node, a new device behind it or new permissions all read as a change.
    return QByteArray::number(quint64(info.st_dev)) + ':' + QByteArray::number(quint64(info.st_ino)) + ':'
        + QByteArray::number(quint64(info.st_rdev)) + ':' + QByteArray::number(quint64(info.st_mode)) + ':'
        + QByteArray::number(quint64(info.st_uid)) + ':' + QByteArray::number(quint64(info.st_gid));
}

// Returns a handle from 0 up, or a CommResult that says why there is none. The path is settled
// first, then checked against the lines open here, and only then does its kind decide between
// openLocal and openRemote.
int SerialCommDriver::OpenComm(const QString &deviceName, quint16 inQueueSize, quint16 /*outQueueSize*/)
{
    const auto chosen = m_nextOpen.find(portKey(deviceName));
    QString path;
    if (chosen == m_nextOpen.end()) {
        path = DefaultDevice(deviceName);
    } else {
        path = chosen->second;
        // Taken out before the open is tried, so a failed open uses it up as well: the next one
        // goes to the default device unless SetDevicePath is called again.
        m_nextOpen.erase(chosen);
    }
    if (path.isEmpty()) {
        m_lastOpenError = QStringLiteral("Not a serial port name");
        Report::say(QStringLiteral("cannot open %1: not a serial port name").arg(deviceName));
        return CommResult::BadDevice;
    }
    // Paths are compared as text. One device under two names passes here, and for a local device
    // it is the exclusive flock in SerialChannel::open that refuses the second.
    for (const auto &[handle, open] : m_channels) {
        if (open->path() == path) {
            m_lastOpenError = QStringLiteral("In use: already open here");
            reportOpenFailure(deviceName, path, CommResult::InUse);
            return CommResult::InUse;
        }
    }
    if (!LineAddress::isRemote(path))
        return openLocal(deviceName, path, inQueueSize);
    QString malformed;
    const std::optional<LineAddress> address = LineAddress::parse(path, &malformed);
    if (!address) {
        m_lastOpenError = malformed;
        reportOpenFailure(deviceName, path, CommResult::BadDevice);
        return CommResult::BadDevice;
    }
    return openRemote(deviceName, path, linkMaker(deviceName, path, *address), inQueueSize);
}

// The one place a kind of line gets its channel.
LinkMaker SerialCommDriver::linkMaker(const QString &deviceName, const QString &path, const LineAddress &address) const
{
    // The makers capture everything by value, because a watch keeps its maker and calls it for
    // each new try, long after this call has returned.
    switch (address.kind()) {
    case LineAddress::Kind::Site:
        return [deviceName, path, address, program = m_options.remoteProgram](QObject *driver) {
            return std::unique_ptr<LinkChannel>(std::make_unique<RemoteChannel>(driver, deviceName, path, address, program));
        };
    case LineAddress::Kind::PortControl:
    case LineAddress::Kind::RawTcp:
        return [deviceName, path, address](QObject *driver) {
            return std::unique_ptr<LinkChannel>(std::make_unique<NetChannel>(driver, deviceName, path, address));
        };
    case LineAddress::Kind::Device:
        break;
    }
    // A local device has no link to make. Both callers come here only with a path that
    // LineAddress::isRemote accepted.
    return {};
}

int SerialCommDriver::openLocal(const QString &deviceName, const QString &path, quint16 inQueueSize)
{
    // The port name now means a local device, so a remote line watched under it is given up, even
    // if the open below fails.
    endWatch(deviceName);
    const int handle = freeHandle();
    auto opened = std::make_unique<SerialChannel>(this, qint16(handle), deviceName, inQueueSize);
    QString reason;
    if (const int result = opened->open(path, &reason); result < 0) {
        m_lastOpenError = reason;
        reportOpenFailure(deviceName, path, result);
        return result;
    }
    m_lastOpenError.clear();
    m_channels.emplace(handle, std::move(opened));
    // True only if this path was closed as failed by CloseComm; erasing it makes the news of its
    // return come once.
    if (m_lostPaths.erase(path))
        Report::say(SerialReasons::backLine(deviceName, path));
    return handle;
}

// The lowest number not in use: with 0 and 2 open it gives 1. A closed handle's number is
// therefore given out again.
int SerialCommDriver::freeHandle() const
{
    int handle = 0;
    while (m_channels.count(handle))
        ++handle;
    return handle;
}

// Gets the line in one of three ways: it takes the connection a watch has ready, it leaves the
// first try to a new watch and returns Connecting, or it connects here and waits for the outcome.
// A watch on another path under this port name is dropped on the way.
int SerialCommDriver::openRemote(const QString &deviceName, const QString &path, const LinkMaker &makeLink,
                                 quint16 inQueueSize)
{
    const QString key = portKey(deviceName);
    std::unique_ptr<LinkChannel> opened;
    if (const auto watched = m_watches.find(key); watched != m_watches.end() && watched->second->path() == path) {
        RemoteWatch &watch = *watched->second;
        // Once taken, the connection is no longer the watch's, so erasing the watch below does not
        // end it.
        opened = watch.takeConnection();
        // What came up in the background and went again is one more failed try, not a reason
        // to hold the window up for a try of its own.
        if (!opened && watch.wentAfterNews()) {
            const RemotePort::Failure failure = watch.failure();
            m_lastOpenError = failure.problem();
            return failure.result;
        }
    }
    if (!opened && m_options.connectInBackground) {
        // The window is not held up: the line is tried at once in the background, and the
        // watch tells how it went.
        m_watches.erase(key);
        // Count and last error are both cleared before the watch copies them. With no earlier
        // problem to match, the first failure in the background is a new reason and gets reported.
        m_failedTries.erase(key);
        m_lastOpenError.clear();
        startWatch(deviceName, path, makeLink, true);
        return CommResult::Connecting;
    }
    if (const auto watched = m_watches.find(key); watched != m_watches.end()) {
        // The failures in the background carry over: after 3 there, a failure here makes 4, and
        // the next watch starts with the wait for 4.
        m_failedTries[key] = watched->second->failedTries();
        m_watches.erase(watched);
    }
    if (!opened) {
        opened = makeLink(this);
        // If start fails there is nothing to wait for, and the isUp check below takes the failure.
        if (opened->start())
            opened->waitUntilReady(m_options.interruptDescriptor);
    }
    if (!opened->isUp()) {
        const RemotePort::Failure failure = opened->failure();
        m_lastOpenError = failure.problem();
        // Whoever stopped the wait says what it means; the line has not failed.
        if (RemotePort::interrupted(m_options.interruptDescriptor))
            return failure.result;
        // Counted for the watch that may follow, so its first wait grows with the failures in a
        // row.
        ++m_failedTries[key];
        reportOpenFailure(deviceName, path, failure.result);
        return failure.result;
    }
    // A link has no handle while it is being tried; it gets one only now that it is up.
    const int handle = freeHandle();
    opened->adopt(qint16(handle), inQueueSize);
    m_failedTries.erase(key);
    m_lastOpenError.clear();
    m_channels.emplace(handle, std::move(opened));
    if (m_lostPaths.erase(path))
        Report::say(SerialReasons::reconnectedLine(deviceName, path));
    return handle;
}

// True when the driver itself will tell the window that the line is back. A local path, a
// malformed address or a null window gives false, and any watch under the port name ends.
bool SerialCommDriver::WatchDevice(const QString &deviceName, const QString &path, QObject *window)
{
    const QString key = portKey(deviceName);
    const std::optional<LineAddress> address = LineAddress::isRemote(path) ? LineAddress::parse(path) : std::nullopt;
    if (!window || !address) {
        endWatch(deviceName);
        return false;
    }
    auto watched = m_watches.find(key);
    // One port name has one watch, so a watch on another path makes room for the new one.
    if (watched != m_watches.end() && watched->second->path() != path) {
        m_watches.erase(watched);
        watched = m_watches.end();
    }
    // A line that was open and went counts as one failure: the first wait is the shortest.
    if (watched == m_watches.end())
        watched = startWatch(deviceName, path, linkMaker(deviceName, path, *address), false);
    // A watch already on this path keeps its count, its wait and any try under way; only the
    // window to tell changes.
    watched->second->setWindow(window);
    return true;
}

// The watch starts from what the driver knows: the failures in a row (0 if the port has no entry
// yet) and the last error. As that error has been told already, a try that fails for the same
// reason stays quiet.
std::map<QString, std::unique_ptr<RemoteWatch>>::iterator
SerialCommDriver::startWatch(const QString &deviceName, const QString &path, const LinkMaker &makeLink, bool tryNow)
{
    const QString key = portKey(deviceName);
    auto watch = std::make_unique<RemoteWatch>(this, deviceName, path, makeLink, m_failedTries[key], m_lastOpenError,
                                              tryNow);
    connect(watch.get(), &RemoteWatch::reasonChanged, this, [this, deviceName, path](const RemotePort::Failure &failure) {
        // Set before the report, which takes its reason from m_lastOpenError.
        m_lastOpenError = failure.problem();
        reportOpenFailure(deviceName, path, failure.result);
    });
    // Replaces a watch still held under this name, which deletes the old one together with its
    // try.
    return m_watches.insert_or_assign(key, std::move(watch)).first;
}

// False when no watch runs for the port, so there is nothing to hurry.
bool SerialCommDriver::TryDeviceNow(const QString &deviceName)
{
    const auto watched = m_watches.find(portKey(deviceName));
    if (watched == m_watches.end())
        return false;
    watched->second->tryNow();
    return true;
}

// The count goes with the watch, so a later one for this port starts again from the shortest wait.
void SerialCommDriver::endWatch(const QString &deviceName)
{
    const QString key = portKey(deviceName);
    m_watches.erase(key);
    m_failedTries.erase(key);
}

QString SerialCommDriver::PortProblem(int portHandle) const
{
    const CommChannel *port = channel(portHandle);
    return port ? port->problem() : QString();
}

// Takes the reason from m_lastOpenError, so callers set that before they call; result alone does
// not carry the words.
void SerialCommDriver::reportOpenFailure(const QString &deviceName, const QString &path, int result) const
{
    const auto remedy = m_remedies.find(portKey(deviceName));
    Report::say(SerialReasons::openFailureLine(deviceName, path, result, m_lastOpenError,
                                               remedy == m_remedies.end() ? QString() : remedy->second));
}

int SerialCommDriver::CloseComm(int portHandle)
{
    const auto it = m_channels.find(portHandle);
    if (it == m_channels.end())
        return CommResult::NotOpen;
    // A device that failed is reported again when it is back, so standard error tells the
    // whole story of a panel left open for weeks.
    if (it->second->failed())
        m_lostPaths.insert(it->second->path());
    // The path had to be noted first, as it is the channel's own. Erasing destroys the channel,
    // and for a local device that closes the port and gives its locks back.
    m_channels.erase(it);
    return 0;
}

int SerialCommDriver::GetCommState(int portHandle, CommLineSettings *settings)
{
    CommChannel *port = channel(portHandle);
    if (!port)
        return CommResult::NotOpen;
    port->settings(settings);
    return 0;
}

int SerialCommDriver::SetCommState(const CommLineSettings &settings)
{
    // The handle travels inside the settings as id, so a structure filled by GetCommState can be
    // changed and handed straight back.
    CommChannel *port = channel(settings.id);
    if (!port)
        return CommResult::NotOpen;
    // On a local line each setting is applied by itself, so Unsupported can mean that the others
    // have already taken effect.
    return port->setSettings(settings) ? 0 : CommResult::Unsupported;
}

bool SerialCommDriver::SetCommEventMask(int portHandle, quint16 eventMask)
{
    CommChannel *port = channel(portHandle);
    if (!port)
        return false;
    port->setEventMask(eventMask);
    return true;
}

quint16 SerialCommDriver::GetCommEventMask(int portHandle, quint16 clearMask)
{
    CommChannel *port = channel(portHandle);
    return port ? port->takeEvents(clearMask) : 0;
}

// The transmit threshold is ignored; only the receive threshold reaches the channel.
bool SerialCommDriver::EnableCommNotification(int portHandle, QObject *window, int rxThreshold, int /*txThreshold*/)
{
    CommChannel *port = channel(portHandle);
    if (!port)
        return false;
    port->enableNotification(window, rxThreshold);
    return true;
}

int SerialCommDriver::GetCommError(int portHandle, CommStatus *status)
{
    CommChannel *port = channel(portHandle);
    if (!port)
        return CommResult::NotOpen;
    port->status(status);
    return 0;
}

int SerialCommDriver::WriteComm(int portHandle, const void *buffer, int count)
{
    CommChannel *port = channel(portHandle);
    if (!port)
        return CommResult::NotOpen;
    // Checked after the handle, so an empty write to a closed port still answers NotOpen. The
    // channels convert count to an unsigned size, where a negative one would become huge.
    if (count <= 0)
        return 0;
    return port->write(static_cast<const char *>(buffer), count);
}

int SerialCommDriver::Undelivered(int portHandle) const
{
    const CommChannel *port = channel(portHandle);
    return port ? port->undelivered() : 0;
}

void SerialCommDriver::CommandEnded(int portHandle)
{
    if (CommChannel *port = channel(portHandle))
        port->commandEnded();
}

// Empty both for a handle that is not open and for a channel that has no write time to give.
std::optional<std::chrono::steady_clock::time_point> SerialCommDriver::LastWriteTime(int portHandle) const
{
    const CommChannel *port = channel(portHandle);
    return port ? port->lastWriteTime() : std::nullopt;
}

int SerialCommDriver::ReadComm(int portHandle, void *buffer, int count)
{
    CommChannel *port = channel(portHandle);
    if (!port)
        return CommResult::NotOpen;
    // As in WriteComm, a count of zero or less stops here and does not reach the copy in the
    // channel's read.
    if (count <= 0)
        return 0;
    return port->read(static_cast<char *>(buffer), count);
}
