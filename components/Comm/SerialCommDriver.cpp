// SPDX-License-Identifier: GPL-3.0-or-later
#include "SerialCommDriver.h"

#include "HeldLocks.h"
#include "Report.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <QPointer>
#include <QScopeGuard>
#include <QDir>
#include <QSerialPort>
#include <QSerialPortInfo>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {
constexpr std::array<QSerialPort::Parity, 5> kParities{QSerialPort::NoParity, QSerialPort::OddParity,
                                                       QSerialPort::EvenParity, QSerialPort::MarkParity,
                                                       QSerialPort::SpaceParity};
constexpr std::array<QSerialPort::StopBits, 3> kStopBits{QSerialPort::OneStop, QSerialPort::OneAndHalfStop,
                                                         QSerialPort::TwoStop};
constexpr std::array<QSerialPort::FlowControl, 3> kFlowControls{QSerialPort::NoFlowControl,
                                                                QSerialPort::HardwareControl,
                                                                QSerialPort::SoftwareControl};

template<typename T, std::size_t N>
quint8 indexIn(const std::array<T, N> &table, T value)
{
    const auto it = std::find(table.begin(), table.end(), value);
    return quint8(it == table.end() ? 0 : it - table.begin());
}

// Per kind of notification: how many are on their way, and whether more happened meanwhile.
struct NotifyState
{
    int posted = 0;
    bool again = false;
};

void reportToStderr(const QString &text)
{
    Report::say(text);
}

// "COM2:" as people write it.
QString portName(QString deviceName)
{
    if (deviceName.endsWith(u':'))
        deviceName.chop(1);
    return deviceName;
}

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

// A reason as it reads after a colon: "Permission denied" becomes "permission denied", while
// a word in capitals keeps them.
QString asClause(const QString &reason)
{
    if (reason.size() > 1 && reason.front().isUpper() && !reason.at(1).isUpper())
        return reason.front().toLower() + reason.mid(1);
    return reason;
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

QString systemReason(int error, const QString &path)
{
    if (error == EACCES || error == EPERM) {
        struct stat info{};
        // A folder on the way that cannot be searched: the device's group is beside the point.
        if (::stat(QFile::encodeName(path).constData(), &info) != 0)
            return SerialCommDriver::permissionProblem(QString(), false);
        const group *owner = ::getgrgid(info.st_gid);
        return SerialCommDriver::permissionProblem(owner ? QString::fromLocal8Bit(owner->gr_name) : QString(),
                                                   inGroup(info.st_gid));
    }
    if (error == EBUSY)
        return QStringLiteral("In use by another program (%1)").arg(QString::fromLocal8Bit(std::strerror(error)));
    return QString::fromLocal8Bit(std::strerror(error));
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

// The lock file the serial port keeps for a device while it is open.
struct SerialLock
{
    QString path;
    qint64 heldBy = 0; // a live process whose lock it is
    QString owner;     // that process's name
    bool stale = false;

    static SerialLock examine(const QString &devicePath)
    {
        SerialLock lock;
        lock.path = SerialCommDriver::lockFilePath(devicePath);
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
            return lock;
        }
        lock.stale = true;
        return lock;
    }

    bool claim() const { return ::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT; }
};
} // namespace

// One open port: the device, its notification target and its pending events.
class SerialChannel : public QObject
{
    Q_OBJECT

public:
    SerialChannel(QObject *driver, qint16 handle, const QString &deviceName, quint16 inQueueSize)
        : QObject(driver)
        , m_serial(new QSerialPort(this))
        , m_handle(handle)
        , m_deviceName(deviceName)
    {
        m_serial->setReadBufferSize(inQueueSize);
    }

    ~SerialChannel() override
    {
        if (m_serial->isOpen())
            m_serial->close();
        HeldLocks::release(m_heldLock);
    }

    QString path() const { return m_path; }
    bool failed() const { return m_failed; }

    // On failure, returns a negative CommResult and fills reason with words for the user.
    int open(const QString &path, QString *reason)
    {
        const QByteArray native = QFile::encodeName(path);
        struct stat info{};
        if (::stat(native.constData(), &info) != 0) {
            const int error = errno;
            *reason = systemReason(error, path);
            return resultOf(error);
        }
        // Anything but a character device (a directory, a plain file) is never written to.
        if (!S_ISCHR(info.st_mode)) {
            *reason = S_ISDIR(info.st_mode) ? systemReason(EISDIR, path) : QStringLiteral("Not a serial device");
            return CommResult::BadDevice;
        }
        // /dev/null and its kind are character devices too, but no lines. Asked through a
        // descriptor of our own that stays open until the port has its own, so a real line
        // sees one uninterrupted open (no drop of its modem lines).
        const int probe = ::open(native.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (probe < 0) {
            const int error = errno;
            *reason = systemReason(error, path);
            return resultOf(error);
        }
        const auto closeProbe = qScopeGuard([probe] { ::close(probe); });
        if (!::isatty(probe)) {
            *reason = QStringLiteral("Not a serial device");
            return CommResult::BadDevice;
        }
        // The port refuses a device whose lock file exists until the file is 30 s old, even
        // when whoever wrote it is long gone or wrote something else than a lock.
        const SerialLock lock = SerialLock::examine(path);
        if (lock.heldBy > 0) {
            *reason = lock.owner.isEmpty() ? QStringLiteral("In use by process %1").arg(lock.heldBy)
                                           : QStringLiteral("In use by %1 (process %2)").arg(lock.owner).arg(lock.heldBy);
            return CommResult::InUse;
        }
        if (lock.stale && !lock.claim()) {
            *reason = QStringLiteral("In use: the lock file %1 cannot be removed").arg(lock.path);
            return CommResult::InUse;
        }
        m_path = path;
        m_serial->setPortName(path);
        if (!m_serial->open(QIODevice::ReadWrite))
            return openFailure(path, reason);
        m_heldLock = HeldLocks::hold(SerialCommDriver::lockFilePath(path));
        // The device keeps what arrived before we came; none of it is for us.
        m_serial->clear();
        connect(m_serial, &QSerialPort::readyRead, this, &SerialChannel::bytesArrived);
        connect(m_serial, &QSerialPort::errorOccurred, this, &SerialChannel::serialError);
        return 0;
    }

    void settings(CommLineSettings *settings) const
    {
        settings->id = m_handle;
        const qint32 baud = m_serial->baudRate();
        const auto known = std::find_if(kBaudCodes.begin(), kBaudCodes.end(),
                                        [baud](const BaudCode &c) { return c.baud == baud; });
        if (known != kBaudCodes.end())
            settings->baudRate = known->code;
        else
            settings->baudRate = baud > 0 && baud < kFirstBaudCode ? quint16(baud) : 0;
        settings->byteSize = quint8(m_serial->dataBits());
        settings->parity = indexIn(kParities, m_serial->parity());
        settings->stopBits = indexIn(kStopBits, m_serial->stopBits());
        settings->flowControl = indexIn(kFlowControls, m_serial->flowControl());
    }

    bool setSettings(const CommLineSettings &settings)
    {
        // A refused setting is not a dead line: errors raised meanwhile do not close the port.
        m_configuring = true;
        bool ok = true;
        qint32 baud = 0;
        if (settings.baudRate >= kFirstBaudCode) {
            const auto known = std::find_if(kBaudCodes.begin(), kBaudCodes.end(),
                                            [&](const BaudCode &c) { return c.code == settings.baudRate; });
            baud = known == kBaudCodes.end() ? 0 : known->baud;
        } else {
            baud = settings.baudRate;
        }
        if (baud <= 0)
            ok = false;
        else if (baud != m_serial->baudRate())
            ok = m_serial->setBaudRate(baud) && ok;
        if (settings.byteSize < 5 || settings.byteSize > 8)
            ok = false;
        else if (settings.byteSize != m_serial->dataBits())
            ok = m_serial->setDataBits(QSerialPort::DataBits(settings.byteSize)) && ok;
        if (settings.parity >= kParities.size())
            ok = false;
        else if (kParities[settings.parity] != m_serial->parity())
            ok = m_serial->setParity(kParities[settings.parity]) && ok;
        if (settings.stopBits >= kStopBits.size())
            ok = false;
        else if (kStopBits[settings.stopBits] != m_serial->stopBits())
            ok = m_serial->setStopBits(kStopBits[settings.stopBits]) && ok;
        if (settings.flowControl >= kFlowControls.size())
            ok = false;
        else if (kFlowControls[settings.flowControl] != m_serial->flowControl())
            ok = m_serial->setFlowControl(kFlowControls[settings.flowControl]) && ok;
        m_configuring = false;
        return ok;
    }

    void setEventMask(quint16 mask) { m_eventMask = mask; }

    quint16 takeEvents(quint16 clearMask)
    {
        const quint16 pending = m_pendingEvents;
        m_pendingEvents &= quint16(~clearMask);
        return pending;
    }

    // Writes go straight to the device, so there is no output queue of ours to fall below a
    // transmit threshold: the threshold is taken and never reached.
    void enableNotification(QObject *window, int rxThreshold)
    {
        m_window = window;
        m_rxThreshold = rxThreshold;
        // Bytes that are already waiting are announced to the new registration.
        if (inQueue() > 0 && m_rxThreshold >= 0 && m_notify[receiveIndex].posted == 0)
            post(CN_RECEIVE);
    }

    void status(CommStatus *status) const
    {
        status->status = 0;
        status->inQueue = quint16(std::min<qint64>(inQueue(), 0xFFFF));
        status->outQueue = quint16(std::min<qint64>(m_serial->isOpen() ? m_serial->bytesToWrite() : 0, 0xFFFF));
    }

    int write(const char *buffer, int count)
    {
        if (m_failed || !m_serial->isOpen())
            return CommResult::Hardware;
        // Straight to the device rather than through the port's own buffer: a byte is on its
        // way when this returns, at the moment the sender chose, or the line refuses it now
        // and it stays with the sender. Nothing is held here to leave later in a burst.
        ssize_t written;
        do
            written = ::write(int(m_serial->handle()), buffer, size_t(count));
        while (written < 0 && errno == EINTR);
        if (written < 0) {
            if (errno == EAGAIN)
                return CommResult::QueueFull;
            serialError(QSerialPort::WriteError);
            return CommResult::Hardware;
        }
        m_lastWriteTime = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
        raiseEvents(EV_TXEMPTY);
        return written < count ? CommResult::QueueFull : int(written);
    }

    qint64 lastWriteTime() const { return m_lastWriteTime; }

    int read(char *buffer, int count)
    {
        int delivered = 0;
        if (!m_leftover.isEmpty()) {
            delivered = int(std::min<qsizetype>(count, m_leftover.size()));
            std::memcpy(buffer, m_leftover.constData(), size_t(delivered));
            m_leftover.remove(0, delivered);
        }
        if (delivered < count && m_serial->isOpen() && !m_failed) {
            const qint64 got = m_serial->read(buffer + delivered, count - delivered);
            if (got < 0)
                return delivered > 0 ? delivered : CommResult::Hardware;
            delivered += int(got);
        }
        m_lastInQueue = inQueue();
        if (delivered == 0 && m_failed)
            return CommResult::Hardware;
        return delivered;
    }

private:
    static constexpr int receiveIndex = 0;
    static constexpr int transmitIndex = 1;
    static constexpr int eventIndex = 2;

    static int indexOf(quint16 code)
    {
        return code == CN_RECEIVE ? receiveIndex : code == CN_TRANSMIT ? transmitIndex : eventIndex;
    }

    qint64 inQueue() const { return m_leftover.size() + (m_serial->isOpen() ? m_serial->bytesAvailable() : 0); }

    void post(quint16 code)
    {
        if (!m_window)
            return;
        ++m_notify[indexOf(code)].posted;
        QPointer<SerialChannel> self(this);
        QCoreApplication::postEvent(m_window, new CommNotifyEvent(m_handle, code, [self, code] {
                                        if (self)
                                            self->delivered(code);
                                    }));
    }

    // A notification has been handled or thrown away. What happened while it was on its way
    // gets one more, so nothing waits unannounced; nothing new, nothing more, so an ignored
    // notification never turns into a busy loop.
    void delivered(quint16 code)
    {
        NotifyState &state = m_notify[indexOf(code)];
        --state.posted;
        if (state.posted > 0 || !state.again)
            return;
        state.again = false;
        if (code == CN_RECEIVE && inQueue() > 0)
            post(CN_RECEIVE);
        else if (code == CN_EVENT && m_pendingEvents != 0)
            post(CN_EVENT);
    }

    void raiseEvents(quint16 bits)
    {
        bits &= m_eventMask;
        if (bits == 0)
            return;
        m_pendingEvents |= bits;
        if (m_notify[eventIndex].posted == 0)
            post(CN_EVENT);
        else
            m_notify[eventIndex].again = true;
    }

    void bytesArrived()
    {
        if (m_failed)
            return;
        raiseEvents(EV_RXCHAR);
        if (m_rxThreshold < 0)
            return;
        const qint64 waiting = inQueue();
        const bool reachedThreshold = m_lastInQueue < m_rxThreshold && waiting >= m_rxThreshold;
        m_lastInQueue = waiting;
        NotifyState &state = m_notify[receiveIndex];
        if (state.posted == 0 || reachedThreshold)
            post(CN_RECEIVE);
        else
            state.again = true;
    }

    void serialError(QSerialPort::SerialPortError error)
    {
        if (error == QSerialPort::NoError || error == QSerialPort::TimeoutError
            || error == QSerialPort::UnsupportedOperationError || m_configuring || m_failed)
            return;
        // A line that cannot take more just now (flow control, a far end that reads slowly)
        // reports a full output buffer; the rest goes out once there is room.
        if (error == QSerialPort::ResourceError && m_serial->bytesToWrite() > 0 && deviceAnswers()) {
            m_serial->clearError();
            return;
        }
        // A hung-up line keeps reporting the same error as fast as it can; one report, and
        // the device is closed once its own signal handling has unwound.
        m_failed = true;
        reportToStderr(
            QStringLiteral("%1 is %2: %3; port closed").arg(portName(m_deviceName), m_path, failureReason(error)));
        if (m_window)
            QCoreApplication::postEvent(m_window, new CommFailedEvent(m_handle));
        QMetaObject::invokeMethod(this, &SerialChannel::closeFailedDevice, Qt::QueuedConnection);
    }

    void closeFailedDevice()
    {
        if (!m_serial->isOpen())
            return;
        // What had arrived is still for the reader.
        m_leftover += m_serial->readAll();
        m_serial->close();
        HeldLocks::release(m_heldLock);
        m_heldLock = -1;
    }

    // A hung-up or removed device no longer answers for its settings.
    bool deviceAnswers() const
    {
        termios settings{};
        return m_serial->isOpen() && ::tcgetattr(int(m_serial->handle()), &settings) == 0;
    }

    QString failureReason(QSerialPort::SerialPortError error) const
    {
        // A hung-up line reads as end of file or fails with whatever error was left over,
        // so the system's words would mislead here.
        switch (error) {
        case QSerialPort::ReadError:
        case QSerialPort::WriteError:
        case QSerialPort::ResourceError:
            return QStringLiteral("the line hung up or the device is gone");
        default:
            return m_serial->errorString();
        }
    }

    int openFailure(const QString &path, QString *reason) const
    {
        switch (m_serial->error()) {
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
            *reason = m_serial->errorString();
            return CommResult::Hardware;
        }
    }

    QSerialPort *m_serial;
    qint16 m_handle;
    QString m_deviceName;
    QString m_path;
    QPointer<QObject> m_window;
    int m_rxThreshold = -1;
    quint16 m_eventMask = 0;
    quint16 m_pendingEvents = 0;
    std::array<NotifyState, 3> m_notify{};
    qint64 m_lastInQueue = 0;
    qint64 m_lastWriteTime = -1;
    bool m_configuring = false;
    bool m_failed = false;
    int m_heldLock = -1; // the lock file, for an immediate end
    QByteArray m_leftover;
};

SerialCommDriver::SerialCommDriver(QObject *parent)
    : QObject(parent)
{
}

SerialCommDriver::~SerialCommDriver() = default;

QString SerialCommDriver::devicePath(const QString &deviceName)
{
    // "COMn" or "COMn:", any case, n from 1 to 99 without a leading zero.
    QStringView name(deviceName);
    if (name.endsWith(u':'))
        name.chop(1);
    if (!name.startsWith(u"COM", Qt::CaseInsensitive))
        return {};
    const QStringView digits = name.sliced(3);
    const auto isDigit = [](QChar c) { return c >= u'0' && c <= u'9'; };
    if (digits.isEmpty() || digits.size() > 2 || digits.front() == u'0'
        || !std::all_of(digits.begin(), digits.end(), isDigit))
        return {};
    const int number = digits.toInt();
    const QString override = qEnvironmentVariable(qPrintable(QStringLiteral("KAVEL_COM%1").arg(number)));
    if (!override.isEmpty())
        return override;
#ifdef Q_OS_WIN
    return QStringLiteral("COM%1").arg(number);
#else
    return QStringLiteral("/dev/ttyS%1").arg(number - 1);
#endif
}

SerialChannel *SerialCommDriver::channel(int portHandle) const
{
    const auto it = m_channels.find(portHandle);
    return it == m_channels.end() ? nullptr : it->second.get();
}

QString SerialCommDriver::lockFilePath(const QString &path)
{
    // Where the serial port puts it: the first lock folder that can take it, the device's
    // name below /dev with its slashes as underscores.
    static const QStringList folders{QStringLiteral("/var/lock"),       QStringLiteral("/etc/locks"),
                                     QStringLiteral("/var/spool/locks"), QStringLiteral("/var/spool/uucp"),
                                     QStringLiteral("/tmp"),             QStringLiteral("/var/tmp"),
                                     QStringLiteral("/var/lock/lockdev"), QStringLiteral("/run/lock"),
                                     QStandardPaths::writableLocation(QStandardPaths::TempLocation)};
    QString name = path;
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

QList<SerialPortEntry> SerialCommDriver::availablePorts()
{
    // udev's names by id point at the kernel's names, which change from plug to plug.
    const QDir byId(QStringLiteral("/dev/serial/by-id"));
    const QFileInfoList links = byId.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    QList<SerialPortEntry> ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        SerialPortEntry entry{info.systemLocation(), {}, info.description(), info.manufacturer(), info.serialNumber()};
        const QString target = QFileInfo(entry.device).canonicalFilePath();
        for (const QFileInfo &link : links) {
            if (link.canonicalFilePath() == target) {
                entry.stableName = link.absoluteFilePath();
                break;
            }
        }
        ports.append(entry);
    }
    return ports;
}

QString SerialCommDriver::permissionProblem(const QString &deviceGroup, bool userInGroup)
{
    if (deviceGroup == u"dialout" && !userInGroup)
        return QStringLiteral("Permission denied: add your user to the dialout group and log in again");
    return QStringLiteral("Permission denied");
}

void SerialCommDriver::SetDevicePath(const QString &deviceName, const QString &path)
{
    setForPort(m_paths, deviceName, path);
}

void SerialCommDriver::SetOpenRemedy(const QString &deviceName, const QString &remedy)
{
    setForPort(m_remedies, deviceName, remedy);
}

QString SerialCommDriver::DevicePath(const QString &deviceName) const
{
    const auto mapped = m_paths.find(portKey(deviceName));
    if (mapped != m_paths.end())
        return mapped->second;
    return devicePath(deviceName);
}

QByteArray SerialCommDriver::DeviceStamp(const QString &deviceName) const
{
    const QString path = DevicePath(deviceName);
    struct stat info{};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    // A new node, a new device behind it or new permissions all read as a change.
    return QByteArray::number(quint64(info.st_dev)) + ':' + QByteArray::number(quint64(info.st_ino)) + ':'
        + QByteArray::number(quint64(info.st_rdev)) + ':' + QByteArray::number(quint64(info.st_mode)) + ':'
        + QByteArray::number(quint64(info.st_uid)) + ':' + QByteArray::number(quint64(info.st_gid));
}

int SerialCommDriver::OpenComm(const QString &deviceName, quint16 inQueueSize, quint16 /*outQueueSize*/)
{
    const QString path = DevicePath(deviceName);
    if (path.isEmpty()) {
        m_lastOpenError = QStringLiteral("Not a serial port name");
        reportToStderr(QStringLiteral("cannot open %1: not a serial port name").arg(deviceName));
        return CommResult::BadDevice;
    }
    for (const auto &[handle, open] : m_channels) {
        if (open->path() == path) {
            m_lastOpenError = QStringLiteral("In use: already open here");
            reportOpenFailure(deviceName, path, CommResult::InUse);
            return CommResult::InUse;
        }
    }
    int handle = 0;
    while (m_channels.count(handle))
        ++handle;
    auto opened = std::make_unique<SerialChannel>(this, qint16(handle), deviceName, inQueueSize);
    QString reason;
    if (const int result = opened->open(path, &reason); result < 0) {
        m_lastOpenError = reason;
        reportOpenFailure(deviceName, path, result);
        return result;
    }
    m_lastOpenError.clear();
    m_channels.emplace(handle, std::move(opened));
    if (m_lostPaths.erase(path))
        reportToStderr(QStringLiteral("%1 is %2: the device is back; port open").arg(portName(deviceName), path));
    return handle;
}

void SerialCommDriver::reportOpenFailure(const QString &deviceName, const QString &path, int result) const
{
    // "Not found" is all a user needs of the system's several words for it.
    QString line = QStringLiteral("%1 is %2: %3")
                       .arg(portName(deviceName), path,
                            result == CommResult::NotFound ? QStringLiteral("not found") : asClause(m_lastOpenError));
    const auto remedy = m_remedies.find(portKey(deviceName));
    if (remedy != m_remedies.end())
        line += QStringLiteral("; ") + remedy->second;
    reportToStderr(line);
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
    m_channels.erase(it);
    return 0;
}

int SerialCommDriver::GetCommState(int portHandle, CommLineSettings *settings)
{
    SerialChannel *port = channel(portHandle);
    if (!port)
        return CommResult::NotOpen;
    port->settings(settings);
    return 0;
}

int SerialCommDriver::SetCommState(const CommLineSettings &settings)
{
    SerialChannel *port = channel(settings.id);
    if (!port)
        return CommResult::NotOpen;
    return port->setSettings(settings) ? 0 : CommResult::Unsupported;
}

bool SerialCommDriver::SetCommEventMask(int portHandle, quint16 eventMask)
{
    SerialChannel *port = channel(portHandle);
    if (!port)
        return false;
    port->setEventMask(eventMask);
    return true;
}

quint16 SerialCommDriver::GetCommEventMask(int portHandle, quint16 clearMask)
{
    SerialChannel *port = channel(portHandle);
    return port ? port->takeEvents(clearMask) : 0;
}

bool SerialCommDriver::EnableCommNotification(int portHandle, QObject *window, int rxThreshold, int /*txThreshold*/)
{
    SerialChannel *port = channel(portHandle);
    if (!port)
        return false;
    port->enableNotification(window, rxThreshold);
    return true;
}

int SerialCommDriver::GetCommError(int portHandle, CommStatus *status)
{
    SerialChannel *port = channel(portHandle);
    if (!port)
        return CommResult::NotOpen;
    port->status(status);
    return 0;
}

int SerialCommDriver::WriteComm(int portHandle, const void *buffer, int count)
{
    SerialChannel *port = channel(portHandle);
    if (!port)
        return CommResult::NotOpen;
    if (count <= 0)
        return 0;
    return port->write(static_cast<const char *>(buffer), count);
}

qint64 SerialCommDriver::LastWriteTime(int portHandle) const
{
    const SerialChannel *port = channel(portHandle);
    return port ? port->lastWriteTime() : -1;
}

int SerialCommDriver::ReadComm(int portHandle, void *buffer, int count)
{
    SerialChannel *port = channel(portHandle);
    if (!port)
        return CommResult::NotOpen;
    if (count <= 0)
        return 0;
    return port->read(static_cast<char *>(buffer), count);
}

#include "SerialCommDriver.moc"
