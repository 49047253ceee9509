// SPDX-License-Identifier: GPL-3.0-or-later
#include "SerialChannel.h"

#include "HeldLocks.h"
#include "Report.h"
#include "SerialLock.h"
#include "SerialReasons.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using SerialReasons::resultOf;
using SerialReasons::systemReason;

namespace {
// A link to the device in this user's own folder, named for the user and the device; empty
// where the port's lock file by that name would be longer than a file name may be.
QString portAlias(const QString &devicePath)
{
    QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (folder.isEmpty() || !QFileInfo(folder).isWritable())
        folder = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    if (folder.isEmpty())
        return {};
    const QByteArray digest = QCryptographicHash::hash(QFile::encodeName(devicePath), QCryptographicHash::Sha1).toHex().left(16);
    const QString alias = QStringLiteral("%1/kavelwin-%2-%3").arg(folder).arg(::geteuid()).arg(QLatin1StringView(digest));
    if (QFileInfo(SerialLock::pathFor(alias)).fileName().toUtf8().size() > NAME_MAX)
        return {};
    return alias;
}
} // namespace

namespace {
constexpr std::array<QSerialPort::Parity, 5> kParities{QSerialPort::NoParity, QSerialPort::OddParity,
                                                       QSerialPort::EvenParity, QSerialPort::MarkParity,
                                                       QSerialPort::SpaceParity};
constexpr std::array<QSerialPort::StopBits, 3> kStopBits{QSerialPort::OneStop, QSerialPort::OneAndHalfStop,
                                                         QSerialPort::TwoStop};
constexpr std::array<QSerialPort::FlowControl, 3> kFlowControls{QSerialPort::NoFlowControl,
                                                                QSerialPort::HardwareControl,
                                                                QSerialPort::SoftwareControl};

// Terminals that are no line to a unit: what is written there reaches a person's screen or
// nothing at all, while every byte would be reported sent. Serial devices of every kind and
// pseudo-terminal slaves (a stand-in unit) are lines.
QString terminalThatIsNoLine(dev_t device)
{
    const unsigned int kind = major(device);
    const unsigned int number = minor(device);
    if (kind == 5 && number == 0)
        return QStringLiteral("the controlling terminal");
    if (kind == 5 && number == 1)
        return QStringLiteral("the system console");
    if ((kind == 5 && number == 2) || kind == 2)
        return QStringLiteral("a pseudo-terminal master");
    if (kind == 4 && number < 64)
        return QStringLiteral("a virtual console");
    return {};
}

template<typename T, std::size_t N>
quint8 indexIn(const std::array<T, N> &table, T value)
{
    const auto it = std::find(table.begin(), table.end(), value);
    return quint8(it == table.end() ? 0 : it - table.begin());
}
} // namespace

SerialChannel::SerialChannel(QObject *driver, qint16 handle, const QString &deviceName, quint16 inQueueSize)
    : CommChannel(driver, handle, deviceName)
    , m_serial(new QSerialPort(this))
{
    m_serial->setReadBufferSize(inQueueSize);
}

SerialChannel::~SerialChannel()
{
    if (m_serial->isOpen())
        m_serial->close();
    releaseLocks();
}

void SerialChannel::releaseLocks()
{
    HeldLocks::release(std::exchange(m_heldLock, -1));
    HeldLocks::release(std::exchange(m_heldPortLock, -1));
    SerialLock::give(std::exchange(m_nameLock, {}));
    if (m_deviceLock >= 0)
        ::close(std::exchange(m_deviceLock, -1));
}

int SerialChannel::open(const QString &path, QString *reason)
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
    if (const QString what = terminalThatIsNoLine(info.st_rdev); !what.isEmpty()) {
        *reason = QStringLiteral("Not a serial device: ") + what;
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
    auto closeProbe = qScopeGuard([probe] { ::close(probe); });
    if (!::isatty(probe)) {
        *reason = QStringLiteral("Not a serial device");
        return CommResult::BadDevice;
    }
    // A live holder's lock file is honoured, named; a stale one never blocks.
    if (const int blocked = SerialLock::makeWay(path, reason); blocked < 0)
        return blocked;
    if (::flock(probe, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        *reason = error == EWOULDBLOCK ? QStringLiteral("In use by another program (it holds the device's lock)")
                                       : systemReason(error, path);
        return CommResult::InUse;
    }
    // The port's own lock file goes by the name it is opened with; opened through a link of
    // this user's, a copy of it left by a holder that was killed is this user's to clear, and
    // never another's way. The device's name is locked by the flock and the text lock below.
    const QString alias = portAlias(path);
    const QByteArray nativeAlias = QFile::encodeName(alias);
    ::unlink(nativeAlias.constData());
    const bool linked = !alias.isEmpty() && ::symlink(native.constData(), nativeAlias.constData()) == 0;
    m_path = path;
    m_serial->setPortName(linked ? alias : path);
    const bool opened = m_serial->open(QIODevice::ReadWrite);
    if (linked)
        ::unlink(nativeAlias.constData());
    if (!opened)
        return SerialReasons::openFailure(*m_serial, path, reason);
    closeProbe.dismiss();
    m_deviceLock = probe;
    m_nameLock = SerialLock::take(path);
    m_heldLock = HeldLocks::hold(m_nameLock);
    m_heldPortLock = HeldLocks::hold(SerialLock::pathFor(linked ? alias : path));
    // The device keeps what arrived before we came; none of it is for us.
    m_serial->clear();
    connect(m_serial, &QSerialPort::readyRead, this, &SerialChannel::bytesArrivedFromDevice);
    connect(m_serial, &QSerialPort::errorOccurred, this, &SerialChannel::serialError);
    return 0;
}

void SerialChannel::settings(CommLineSettings *settings) const
{
    settings->id = handle();
    const qint32 baud = m_serial->baudRate();
    const auto known =
        std::find_if(kBaudCodes.begin(), kBaudCodes.end(), [baud](const BaudCode &c) { return c.baud == baud; });
    if (known != kBaudCodes.end())
        settings->baudRate = known->code;
    else
        settings->baudRate = baud > 0 && baud < kFirstBaudCode ? quint16(baud) : 0;
    settings->byteSize = quint8(m_serial->dataBits());
    settings->parity = indexIn(kParities, m_serial->parity());
    settings->stopBits = indexIn(kStopBits, m_serial->stopBits());
    settings->flowControl = indexIn(kFlowControls, m_serial->flowControl());
}

bool SerialChannel::setSettings(const CommLineSettings &settings)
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

int SerialChannel::write(const char *buffer, int count)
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
    wrote();
    return written < count ? CommResult::QueueFull : int(written);
}

int SerialChannel::read(char *buffer, int count)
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
    bytesTaken();
    if (delivered == 0 && m_failed)
        return CommResult::Hardware;
    return delivered;
}

qint64 SerialChannel::inQueue() const
{
    return m_leftover.size() + (m_serial->isOpen() ? m_serial->bytesAvailable() : 0);
}

// The port says so from its read notifier only, in a pass of the loop that runs.
void SerialChannel::bytesArrivedFromDevice()
{
    if (!m_failed)
        bytesArrivedInPass();
}

void SerialChannel::serialError(QSerialPort::SerialPortError error)
{
    if (error == QSerialPort::NoError || error == QSerialPort::TimeoutError
        || error == QSerialPort::UnsupportedOperationError || m_configuring || m_failed)
        return;
    // A hung-up line keeps reporting the same error as fast as it can; one report, and the
    // device is closed once its own signal handling has unwound.
    m_failed = true;
    Report::say(SerialReasons::failureLine(deviceName(), m_path, *m_serial, error));
    postFailure();
    QMetaObject::invokeMethod(this, &SerialChannel::closeFailedDevice, Qt::QueuedConnection);
}

void SerialChannel::closeFailedDevice()
{
    if (!m_serial->isOpen())
        return;
    // What had arrived is still for the reader.
    m_leftover += m_serial->readAll();
    m_serial->close();
    releaseLocks();
}
