// SPDX-License-Identifier: GPL-3.0-or-later
#include "Comm.h"

#include "CommDriver.h"

#include <QDebugStateSaver>
#include <QMetaEnum>
#include <QTimer>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

namespace {
constexpr std::array<quint8, 5> kParityFields{0, 1, 2, 3, 4};
constexpr std::array<quint8, 5> kByteSizes{4, 5, 6, 7, 8};
constexpr std::array<quint8, 3> kStopBitsFields{0, 1, 2};

// Driver event bit of each TCommEvent, in TCommEvent order.
constexpr std::array<quint16, 12> kEventBits{EV_BREAK, EV_CTS,  EV_CTSS,  EV_DSR,    EV_ERR,    EV_PERR,
                                             EV_RING,  EV_RLSD, EV_RLSDS, EV_RXCHAR, EV_RXFLAG, EV_TXEMPTY};

constexpr quint16 kClearAllEvents = 0xFFFF;

// A device that went away is looked for this often; a replugged adapter is back in use
// within two of these.
constexpr std::chrono::milliseconds kDeviceWatch{1000};

// A value outside its table leaves the field as the driver reported it.
template<typename Field, std::size_t N, typename Enum>
void setFromTable(Field &field, const std::array<Field, N> &table, Enum value)
{
    const auto ordinal = std::size_t(value);
    if (ordinal < table.size())
        field = table[ordinal];
}

QString deviceName(TComm::TPort port)
{
    const int ordinal = int(port);
    if (ordinal > 9)
        return QStringLiteral("COM%1:").arg(ordinal);
    QString name = QStringLiteral("COM1:");
    name[3] = QChar(u'0' + ordinal);
    return name;
}
} // namespace

// The hidden receiver of the driver's notifications; lives exactly as long as its component
// wants them.
class CommWindow : public QObject
{
    Q_OBJECT

public:
    explicit CommWindow(TComm *comm)
        : QObject(comm)
        , m_comm(comm)
    {
    }

    bool event(QEvent *event) override
    {
        if (event->type() == CommNotifyEvent::eventType()) {
            m_comm->messageRoutine(*static_cast<CommNotifyEvent *>(event));
            return true;
        }
        if (event->type() == CommFailedEvent::eventType()) {
            m_comm->deviceFailed();
            return true;
        }
        if (event->type() == CommWatchEvent::eventType()) {
            m_comm->watchNews(*static_cast<CommWatchEvent *>(event));
            return true;
        }
        return QObject::event(event);
    }

private:
    TComm *m_comm;
};

TComm::TComm(QObject *owner)
    : TComm(owner, createCommDriver())
{
}

TComm::TComm(QObject *owner, std::unique_ptr<CommDriver> driver)
    : QObject(owner)
    , m_driver(std::move(driver))
    , m_window(new CommWindow(this))
    , m_watch(new QTimer(this))
{
    m_watch->setInterval(kDeviceWatch);
    // Whole seconds are fine here, and let the system bundle the wake-ups.
    m_watch->setTimerType(Qt::VeryCoarseTimer);
    connect(m_watch, &QTimer::timeout, this, &TComm::lookForDevice);
}

TComm::~TComm()
{
    // The receiver goes first, taking any notification still queued for it, so no handler
    // runs on a half-destroyed component.
    delete m_window;
    m_window = nullptr;
    if (m_portHandle >= 0)
        m_driver->CloseComm(m_portHandle);
    m_portHandle = -1;
}

void TComm::setPort(TPort port)
{
    m_port = port;
    openSequence();
}

void TComm::setDevice(const QString &path)
{
    m_device = path;
    openSequence();
}

QString TComm::lineDevice() const
{
    if (m_port == TPort::tptNone)
        return {};
    if (!m_device.isEmpty())
        return m_device;
    return m_driver->DefaultDevice(deviceName(m_port));
}

void TComm::setLineState(LineState state, const QString &problem)
{
    const QString device = lineDevice();
    if (state == m_lineState && device == m_lineDevice && problem == m_lineProblem)
        return;
    m_lineState = state;
    m_lineDevice = device;
    m_lineProblem = problem;
    emit lineStateChanged(state);
}

void TComm::watchForDevice()
{
    m_watchedStamp = m_driver->DeviceStamp(lineDevice());
    m_watch->start();
}

void TComm::lookForDevice()
{
    const QByteArray stamp = m_driver->DeviceStamp(lineDevice());
    // The same node as before is the one that failed; only a new one is worth an open.
    if (stamp.isEmpty() || stamp == m_watchedStamp) {
        m_watchedStamp = stamp;
        return;
    }
    // Should this node fail too, it is the one waited past, not whatever is at the path by then.
    m_watchedStamp = stamp;
    m_reopening = true;
    openSequence();
    m_reopening = false;
}

void TComm::setBaudRate(TBaudRate baudRate)
{
    m_baudRate = baudRate;
    applyBaudRate();
}

void TComm::setParity(TParity parity)
{
    m_parity = parity;
    applyParity();
}

void TComm::setDataBits(TDataBits dataBits)
{
    m_dataBits = dataBits;
    applyDataBits();
}

void TComm::setStopBits(TStopBits stopBits)
{
    m_stopBits = stopBits;
    applyStopBits();
}

void TComm::setWriteBufferSize(quint16 size)
{
    m_outQueueSize = size;
    openSequence();
}

void TComm::setReadBufferSize(quint16 size)
{
    m_inQueueSize = size;
    openSequence();
}

void TComm::setRxFullCount(quint16 count)
{
    m_rxThreshold = count;
    enableNotification();
}

void TComm::setTxLowCount(quint16 count)
{
    m_txThreshold = count;
    enableNotification();
}

void TComm::setEvents(TCommEvents events)
{
    m_events = events;
    applyEvents();
}

void TComm::Loaded()
{
    m_loaded = true;
    openSequence();
}

void TComm::openSequence()
{
    if (!m_loaded)
        return;
    // An open the watch started keeps watching when it fails; one the caller asked for
    // (another device, another port) starts afresh.
    const bool fromWatch = m_reopening;
    const bool wasUnplugged = fromWatch && m_lineState == LineState::Unplugged;
    m_watch->stop();
    if (!fromWatch && !m_driverWatch.isEmpty()) {
        m_driver->WatchDevice(m_driverWatch, {}, nullptr);
        m_driverWatch.clear();
    }
    if (m_portHandle >= 0) {
        m_driver->CloseComm(m_portHandle);
        m_portHandle = -1;
    }
    if (m_port == TPort::tptNone) {
        setLineState(LineState::Closed, {});
        return;
    }

    const QString name = deviceName(m_port);
    if (!m_device.isEmpty())
        m_driver->SetDevicePath(name, m_device);
    m_driver->SetOpenRemedy(name, m_remedy);
    const int result = m_driver->OpenComm(name, m_inQueueSize, m_outQueueSize);
    if (result < 0) {
        m_portHandle = qint16(qMax(result, int(std::numeric_limits<qint16>::min())));
        m_error = true;
        const LineState state = failedOpenState(result, wasUnplugged);
        setLineState(state, m_driver->LastOpenError());
        if (driverWatches())
            return;
        // A missing device may be plugged in yet; one that came back half ready (its
        // permissions not yet set) gets another try when it changes.
        if (fromWatch)
            m_watch->start();
        else if (state == LineState::NotFound || state == LineState::Unplugged)
            watchForDevice();
        return;
    }
    m_portHandle = qint16(result);
    m_openedStamp = m_driver->DeviceStamp(lineDevice());
    // A line may open with a reservation of its own, such as settings its far end did not confirm.
    setLineState(LineState::Open, m_driver->PortProblem(m_portHandle));
    applyBaudRate();
    applyParity();
    applyDataBits();
    applyStopBits();
    applyEvents();
    enableNotification();
}

bool TComm::canReconnectNow() const
{
    // An open line needs no try; one that is connecting has its try under way.
    if (m_lineState == LineState::Open || m_lineState == LineState::Connecting)
        return false;
    return !m_driverWatch.isEmpty() || m_watch->isActive();
}

bool TComm::reconnectNow()
{
    if (!canReconnectNow())
        return false;
    if (!m_driverWatch.isEmpty())
        return m_driver->TryDeviceNow(m_driverWatch);
    // The device looked for at its path: opened now, and looked for on as before if it fails.
    m_reopening = true;
    openSequence();
    m_reopening = false;
    return true;
}

void TComm::applyLineSetting(const std::function<void(CommLineSettings &)> &setField)
{
    if (m_portHandle < 0)
        return;
    CommLineSettings settings;
    m_driver->GetCommState(m_portHandle, &settings);
    setField(settings);
    m_driver->SetCommState(settings);
}

void TComm::applyBaudRate()
{
    applyLineSetting([this](CommLineSettings &s) {
        if (const auto ordinal = std::size_t(m_baudRate); ordinal < kBaudCodes.size())
            s.baudRate = kBaudCodes[ordinal].code;
    });
}

void TComm::applyParity()
{
    applyLineSetting([this](CommLineSettings &s) { setFromTable(s.parity, kParityFields, m_parity); });
}

void TComm::applyDataBits()
{
    applyLineSetting([this](CommLineSettings &s) { setFromTable(s.byteSize, kByteSizes, m_dataBits); });
}

void TComm::applyStopBits()
{
    applyLineSetting([this](CommLineSettings &s) { setFromTable(s.stopBits, kStopBitsFields, m_stopBits); });
}

void TComm::applyEvents()
{
    if (m_portHandle < 0)
        return;
    quint16 mask = 0;
    for (std::size_t i = 0; i < kEventBits.size(); ++i)
        if (m_events.contains(TCommEvent(i)))
            mask |= kEventBits[i];
    m_driver->SetCommEventMask(m_portHandle, mask);
}

void TComm::enableNotification()
{
    if (m_portHandle < 0)
        return;
    m_driver->EnableCommNotification(m_portHandle, m_window, m_rxThreshold, m_txThreshold);
}

void TComm::messageRoutine(const CommNotifyEvent &notification)
{
    // Each notification names one kind; a combined code matches none of them.
    const quint16 code = quint16(notification.notifyStatus() & 0xFFFF);
    if (code == CN_EVENT)
        eventHandling();
    else if (code == CN_RECEIVE)
        receiveHandling();
    else if (code == CN_TRANSMIT)
        transmitHandling();
}

void TComm::receiveHandling()
{
    if (m_portHandle < 0 || !m_onReceive)
        return;
    CommStatus status;
    m_driver->GetCommError(m_portHandle, &status);
    // A copy, so a handler that replaces OnReceive does not pull the ground from under itself.
    const TNotifyReceiveEvent handler = m_onReceive;
    handler(this, status.inQueue);
    // Clears whatever error state arose while the handler ran.
    if (m_portHandle >= 0) {
        CommStatus discarded;
        m_driver->GetCommError(m_portHandle, &discarded);
    }
}

void TComm::transmitHandling()
{
    if (m_portHandle < 0 || !m_onTransmit)
        return;
    CommStatus status;
    m_driver->GetCommError(m_portHandle, &status);
    const TNotifyTransmitEvent handler = m_onTransmit;
    handler(this, status.outQueue);
}

void TComm::eventHandling()
{
    if (m_portHandle < 0 || !m_onEvent)
        return;
    const quint16 pending = m_driver->GetCommEventMask(m_portHandle, kClearAllEvents);
    TCommEvents occurred;
    for (std::size_t i = 0; i < kEventBits.size(); ++i)
        if (m_events.contains(TCommEvent(i)) && (pending & kEventBits[i]))
            occurred.insert(TCommEvent(i));
    const TNotifyEventEvent handler = m_onEvent;
    handler(this, occurred);
}

void TComm::deviceFailed()
{
    m_error = true;
    // The driver has closed the device; the handle stays ours until the device is back.
    if (m_lineState != LineState::Open)
        return;
    const QString problem = m_driver->PortProblem(m_portHandle);
    setLineState(LineState::Unplugged, problem.isEmpty() ? QStringLiteral("The line hung up or the device is gone") : problem);
    if (driverWatches())
        return;
    // Waited for is a node other than the one that failed. It may be there already: after a
    // suspend the replaced adapter is at the path before the old one's hang-up is heard, and is
    // opened at the watch's first look.
    const QByteArray now = m_driver->DeviceStamp(lineDevice());
    m_watchedStamp = now == m_openedStamp ? now : QByteArray();
    m_watch->start();
}

TComm::LineState TComm::failedOpenState(int result, bool wasUnplugged)
{
    switch (result) {
    case CommResult::NotFound:
        return wasUnplugged ? LineState::Unplugged : LineState::NotFound;
    case CommResult::PermissionDenied:
        return LineState::PermissionDenied;
    case CommResult::InUse:
        return LineState::InUse;
    case CommResult::Connecting:
        return LineState::Connecting;
    default:
        return LineState::Unusable;
    }
}

bool TComm::driverWatches()
{
    const QString name = deviceName(m_port);
    if (!m_driver->WatchDevice(name, lineDevice(), m_window))
        return false;
    m_driverWatch = name;
    return true;
}

void TComm::watchNews(const CommWatchEvent &news)
{
    // News of a watch that has ended since, or of another port, is not for this line.
    if (m_driverWatch.isEmpty() || news.deviceName() != m_driverWatch)
        return;
    if (!news.ready()) {
        // A line that went stays unplugged until it is back; one never open says what it is now.
        const bool unplugged = m_lineState == LineState::Unplugged;
        setLineState(unplugged || news.result() >= 0 ? m_lineState : failedOpenState(news.result(), false),
                     news.problem());
        return;
    }
    m_reopening = true;
    openSequence();
    m_reopening = false;
}

int TComm::Write(const void *Buffer, quint16 Count)
{
    if (m_portHandle < 0)
        return CommResult::NotOpen;
    const int written = m_driver->WriteComm(m_portHandle, Buffer, Count);
    if (written < 0)
        m_error = true;
    m_driver->GetCommEventMask(m_portHandle, kClearAllEvents);
    return written;
}

void TComm::commandEnded()
{
    if (m_portHandle >= 0)
        m_driver->CommandEnded(m_portHandle);
}

int TComm::Undelivered() const
{
    if (m_portHandle < 0)
        return 0;
    return std::max(0, m_driver->Undelivered(m_portHandle));
}

std::optional<std::chrono::steady_clock::time_point> TComm::lastWriteTime() const
{
    if (m_portHandle < 0)
        return std::nullopt;
    return m_driver->LastWriteTime(m_portHandle);
}

int TComm::Read(void *Buffer, quint16 Count)
{
    if (m_portHandle < 0)
        return 0;
    const int delivered = m_driver->ReadComm(m_portHandle, Buffer, Count);
    if (delivered < 0)
        m_error = true;
    m_driver->GetCommEventMask(m_portHandle, kClearAllEvents);
    return delivered;
}

QDebug operator<<(QDebug debug, TComm::TCommEvents events)
{
    QDebugStateSaver saver(debug);
    const QMetaEnum names = QMetaEnum::fromType<TComm::TCommEvent>();
    debug.nospace().noquote() << "TCommEvents(";
    bool first = true;
    for (int i = 0; i < names.keyCount(); ++i) {
        if (!events.contains(TComm::TCommEvent(names.value(i))))
            continue;
        debug << (first ? "" : "|") << names.key(i);
        first = false;
    }
    debug << ')';
    return debug;
}

#include "Comm.moc"
