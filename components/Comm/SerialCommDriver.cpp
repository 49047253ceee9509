#include "SerialCommDriver.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QScopeGuard>
#include <QSerialPort>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {
struct BaudCode
{
    quint16 code;
    qint32 baud;
};
constexpr std::array<BaudCode, 13> kBaudCodes{{{0xFF10, 110},
                                               {0xFF11, 300},
                                               {0xFF12, 600},
                                               {0xFF13, 1200},
                                               {0xFF14, 2400},
                                               {0xFF15, 4800},
                                               {0xFF16, 9600},
                                               {0xFF17, 14400},
                                               {0xFF18, 19200},
                                               {0xFF1B, 38400},
                                               {0xFF1F, 56000},
                                               {0xFF23, 128000},
                                               {0xFF27, 256000}}};
// Codes from here up name a rate by table; anything below is a plain baud number.
constexpr quint16 kFirstBaudCode = 0xFF00;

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
    QString program = QCoreApplication::applicationName();
    if (program.isEmpty())
        program = QStringLiteral("kavelwin");
    const QByteArray line = (program + QStringLiteral(": ") + text + u'\n').toLocal8Bit();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

QString systemReason(int error)
{
    QString reason = QString::fromLocal8Bit(std::strerror(error));
    if (error == EACCES)
        reason += QStringLiteral(" \u2014 add your user to the dialout group");
    return reason;
}
} // namespace

// One open port: the device, its notification target and its pending events.
class SerialChannel : public QObject
{
    Q_OBJECT

public:
    SerialChannel(QObject *driver, qint16 handle, const QString &deviceName, quint16 inQueueSize,
                  quint16 outQueueSize)
        : QObject(driver)
        , m_serial(new QSerialPort(this))
        , m_handle(handle)
        , m_deviceName(deviceName)
        , m_outQueueSize(outQueueSize)
    {
        m_serial->setReadBufferSize(inQueueSize);
    }

    ~SerialChannel() override
    {
        if (m_serial->isOpen())
            m_serial->close();
    }

    QString path() const { return m_path; }

    // Fills reason with the system's words when the device cannot be used.
    bool open(const QString &path, QString *reason)
    {
        struct stat info{};
        if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
            *reason = systemReason(errno);
            return false;
        }
        // Anything but a character device (a directory, a plain file) is never written to.
        if (!S_ISCHR(info.st_mode)) {
            *reason = S_ISDIR(info.st_mode) ? systemReason(EISDIR) : QStringLiteral("Not a serial device");
            return false;
        }
        // /dev/null and its kind are character devices too, but no lines. Asked through a
        // descriptor of our own that stays open until the port has its own, so a real line
        // sees one uninterrupted open (no drop of its modem lines).
        const int probe = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (probe < 0) {
            *reason = systemReason(errno);
            return false;
        }
        const auto closeProbe = qScopeGuard([probe] { ::close(probe); });
        if (!::isatty(probe)) {
            *reason = QStringLiteral("Not a serial device");
            return false;
        }
        m_path = path;
        m_serial->setPortName(path);
        if (!m_serial->open(QIODevice::ReadWrite)) {
            *reason = openFailureReason(path);
            return false;
        }
        // The device keeps what arrived before we came; none of it is for us.
        m_serial->clear();
        connect(m_serial, &QSerialPort::readyRead, this, &SerialChannel::bytesArrived);
        connect(m_serial, &QSerialPort::bytesWritten, this, &SerialChannel::bytesSent);
        connect(m_serial, &QSerialPort::errorOccurred, this, &SerialChannel::serialError);
        return true;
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

    void enableNotification(QObject *window, int rxThreshold, int txThreshold)
    {
        m_window = window;
        m_rxThreshold = rxThreshold;
        m_txThreshold = txThreshold;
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
        raiseEvents(EV_TXEMPTY);
        return written < count ? CommResult::QueueFull : int(written);
    }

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

    void bytesSent()
    {
        const qint64 left = m_serial->bytesToWrite();
        if (left == 0)
            raiseEvents(EV_TXEMPTY);
        if (m_aboveTxThreshold && left < m_txThreshold) {
            m_aboveTxThreshold = false;
            if (m_notify[transmitIndex].posted == 0)
                post(CN_TRANSMIT);
        }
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
            QStringLiteral("%1 (%2) failed: %3; port closed").arg(m_deviceName, m_path, failureReason(error)));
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

    QString openFailureReason(const QString &path) const
    {
        // The port's own wording for a lock held elsewhere; the system's for the rest.
        if (::access(QFile::encodeName(path).constData(), R_OK | W_OK) != 0)
            return systemReason(errno);
        return m_serial->errorString();
    }

    QSerialPort *m_serial;
    qint16 m_handle;
    QString m_deviceName;
    QString m_path;
    quint16 m_outQueueSize;
    QPointer<QObject> m_window;
    int m_rxThreshold = -1;
    int m_txThreshold = -1;
    quint16 m_eventMask = 0;
    quint16 m_pendingEvents = 0;
    std::array<NotifyState, 3> m_notify{};
    qint64 m_lastInQueue = 0;
    bool m_aboveTxThreshold = false;
    bool m_configuring = false;
    bool m_failed = false;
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

int SerialCommDriver::OpenComm(const QString &deviceName, quint16 inQueueSize, quint16 outQueueSize)
{
    const QString path = devicePath(deviceName);
    if (path.isEmpty()) {
        reportToStderr(QStringLiteral("cannot open %1: not a serial port name").arg(deviceName));
        return CommResult::BadDevice;
    }
    for (const auto &[handle, open] : m_channels) {
        if (open->path() == path) {
            reportToStderr(QStringLiteral("cannot open %1 (%2): already open").arg(deviceName, path));
            return CommResult::InUse;
        }
    }
    int handle = 0;
    while (m_channels.count(handle))
        ++handle;
    auto opened = std::make_unique<SerialChannel>(this, qint16(handle), deviceName, inQueueSize, outQueueSize);
    QString reason;
    if (!opened->open(path, &reason)) {
        reportToStderr(QStringLiteral("cannot open %1 (%2): %3").arg(deviceName, path, reason));
        return CommResult::Hardware;
    }
    m_channels.emplace(handle, std::move(opened));
    return handle;
}

int SerialCommDriver::CloseComm(int portHandle)
{
    return m_channels.erase(portHandle) ? 0 : CommResult::NotOpen;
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

bool SerialCommDriver::EnableCommNotification(int portHandle, QObject *window, int rxThreshold, int txThreshold)
{
    SerialChannel *port = channel(portHandle);
    if (!port)
        return false;
    port->enableNotification(window, rxThreshold, txThreshold);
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
