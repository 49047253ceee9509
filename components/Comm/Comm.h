// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDebug>
#include <QObject>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>

class CommDriver;
class CommNotifyEvent;
class CommWatchEvent;
class CommWindow;
struct CommLineSettings;
class QTimer;

// One serial port of the communications driver: opened once the owner has finished loading,
// configured from the properties, its notifications turned into OnReceive, OnTransmit and
// OnEvent. Write and Read go straight to the driver's queues.
class TComm : public QObject
{
    Q_OBJECT

public:
    enum class TPort : quint8 { tptNone, tptOne, tptTwo, tptThree, tptFour, tptFive, tptSix, tptSeven, tptEight };
    Q_ENUM(TPort)
    enum class TBaudRate : quint8 {
        tbr110,
        tbr300,
        tbr600,
        tbr1200,
        tbr2400,
        tbr4800,
        tbr9600,
        tbr14400,
        tbr19200,
        tbr38400,
        tbr56000,
        tbr128000,
        tbr256000
    };
    Q_ENUM(TBaudRate)
    enum class TParity : quint8 { tpNone, tpOdd, tpEven, tpMark, tpSpace };
    Q_ENUM(TParity)
    enum class TDataBits : quint8 { tdbFour, tdbFive, tdbSix, tdbSeven, tdbEight };
    Q_ENUM(TDataBits)
    enum class TStopBits : quint8 { tsbOne, tsbOnePointFive, tsbTwo };
    Q_ENUM(TStopBits)
    enum class TCommEvent : quint8 {
        tceBreak,
        tceCts,
        tceCtss,
        tceDsr,
        tceErr,
        tcePErr,
        tceRing,
        tceRlsd,
        tceRlsds,
        tceRxChar,
        tceRxFlag,
        tceTxEmpty
    };
    Q_ENUM(TCommEvent)

    // A set of TCommEvent in 16 bits: element n is bit n, bits 12 to 15 always clear.
    class TCommEvents
    {
    public:
        static constexpr quint16 kAllBits = 0x0FFF;

        constexpr TCommEvents() = default;
        constexpr TCommEvents(std::initializer_list<TCommEvent> events)
        {
            for (TCommEvent event : events)
                insert(event);
        }
        static constexpr TCommEvents fromBits(quint16 bits)
        {
            TCommEvents events;
            events.m_bits = bits & kAllBits;
            return events;
        }

        constexpr quint16 bits() const { return m_bits; }
        constexpr bool isEmpty() const { return m_bits == 0; }
        constexpr bool contains(TCommEvent event) const { return (m_bits & bitOf(event)) != 0; }
        constexpr TCommEvents &insert(TCommEvent event)
        {
            m_bits = quint16((m_bits | bitOf(event)) & kAllBits);
            return *this;
        }

        friend constexpr bool operator==(TCommEvents, TCommEvents) = default;

    private:
        static constexpr quint16 bitOf(TCommEvent event) { return quint16(1u << quint8(event)); }
        quint16 m_bits = 0;
    };

    // What the line is doing, for whoever shows it or must not send into the void.
    // Connecting: a line reached through a connection that is being made (a remote site).
    enum class LineState : quint8 { Closed, Open, NotFound, PermissionDenied, InUse, Unplugged, Unusable, Connecting };
    Q_ENUM(LineState)

    using TNotifyEventEvent = std::function<void(QObject *Sender, TCommEvents CommEvent)>;
    using TNotifyReceiveEvent = std::function<void(QObject *Sender, quint16 Count)>;
    using TNotifyTransmitEvent = std::function<void(QObject *Sender, quint16 Count)>;

    Q_PROPERTY(TPort Port READ Port WRITE setPort)
    Q_PROPERTY(TBaudRate BaudRate READ BaudRate WRITE setBaudRate)
    Q_PROPERTY(TParity Parity READ Parity WRITE setParity)
    Q_PROPERTY(TDataBits DataBits READ DataBits WRITE setDataBits)
    Q_PROPERTY(TStopBits StopBits READ StopBits WRITE setStopBits)
    Q_PROPERTY(quint16 WriteBufferSize READ WriteBufferSize WRITE setWriteBufferSize)
    Q_PROPERTY(quint16 ReadBufferSize READ ReadBufferSize WRITE setReadBufferSize)
    Q_PROPERTY(quint16 RxFullCount READ RxFullCount WRITE setRxFullCount)
    Q_PROPERTY(quint16 TxLowCount READ TxLowCount WRITE setTxLowCount)
    Q_PROPERTY(TCommEvents Events READ Events WRITE setEvents)

    // Uses the serial ports of this machine.
    explicit TComm(QObject *owner = nullptr);
    TComm(QObject *owner, std::unique_ptr<CommDriver> driver);
    ~TComm() override;

    TPort Port() const { return m_port; }
    void setPort(TPort port);
    TBaudRate BaudRate() const { return m_baudRate; }
    void setBaudRate(TBaudRate baudRate);
    TParity Parity() const { return m_parity; }
    void setParity(TParity parity);
    TDataBits DataBits() const { return m_dataBits; }
    void setDataBits(TDataBits dataBits);
    TStopBits StopBits() const { return m_stopBits; }
    void setStopBits(TStopBits stopBits);
    quint16 WriteBufferSize() const { return m_outQueueSize; }
    void setWriteBufferSize(quint16 size);
    quint16 ReadBufferSize() const { return m_inQueueSize; }
    void setReadBufferSize(quint16 size);
    quint16 RxFullCount() const { return m_rxThreshold; }
    void setRxFullCount(quint16 count);
    quint16 TxLowCount() const { return m_txThreshold; }
    void setTxLowCount(quint16 count);
    TCommEvents Events() const { return m_events; }
    void setEvents(TCommEvents events);

    TNotifyEventEvent OnEvent() const { return m_onEvent; }
    void setOnEvent(TNotifyEventEvent handler) { m_onEvent = std::move(handler); }
    TNotifyReceiveEvent OnReceive() const { return m_onReceive; }
    void setOnReceive(TNotifyReceiveEvent handler) { m_onReceive = std::move(handler); }
    TNotifyTransmitEvent OnTransmit() const { return m_onTransmit; }
    void setOnTransmit(TNotifyTransmitEvent handler) { m_onTransmit = std::move(handler); }

    // The device behind the port, in place of the driver's own choice for its name; empty
    // leaves the choice to the driver. Writing it reopens an open port with the same settings.
    QString Device() const { return m_device; }
    void setDevice(const QString &path);
    // What the user can do when the port does not open, from whoever chose the device; the
    // driver adds it to what it reports. Takes effect at the next open.
    QString Remedy() const { return m_remedy; }
    void setRemedy(const QString &remedy) { m_remedy = remedy; }

    LineState lineState() const { return m_lineState; }
    // The device the port's name leads to.
    QString lineDevice() const;
    // Why the line is not open, in the driver's words; while it is, what the driver has to say
    // about it (a far end that did not confirm the settings), mostly nothing.
    QString lineProblem() const { return m_lineProblem; }

    // The owner has applied every setting: open the port that Port names.
    void Loaded();

    // The line is not open and is tried again by itself (a site, a device server, a device
    // looked for at its path), so a try at once means something.
    bool canReconnectNow() const;
    // One try at once, and the waits after a failed one from the shortest again; false when
    // the line is not tried again (canReconnectNow).
    bool reconnectNow();

    // Returns what the driver took: the bytes written, CommResult::QueueFull when the line
    // takes nothing now, CommResult::NotOpen when closed, or another negative driver error.
    int Write(const void *Buffer, quint16 Count);
    // Bytes written that have not reached the far end yet, where the line can tell (a
    // connection's bytes its peer has not acknowledged); 0 where writes reach the line as they
    // are made, and when closed.
    int Undelivered() const;
    // The bytes written since the last call make one command, whole.
    void commandEnded();
    // When the last write returned from the device, where the driver knows.
    std::optional<std::chrono::steady_clock::time_point> lastWriteTime() const;
    // Returns the bytes delivered into Buffer: 0 when closed or nothing is waiting, negative
    // on a driver error. Bytes of Buffer beyond those delivered keep their content.
    int Read(void *Buffer, quint16 Count);

    // Set when the port could not be opened or failed later; stays set.
    bool errorFlag() const { return m_error; }
    bool isOpen() const { return m_portHandle >= 0; }

signals:
    // The state, the device or the reason changed.
    void lineStateChanged(TComm::LineState state);

private:
    friend class CommWindow;

    void openSequence();
    void setLineState(LineState state, const QString &problem);
    void watchForDevice();
    void lookForDevice();
    void applyBaudRate();
    void applyParity();
    void applyDataBits();
    void applyStopBits();
    void applyLineSetting(const std::function<void(CommLineSettings &)> &setField);
    void applyEvents();
    void enableNotification();

    void messageRoutine(const CommNotifyEvent &notification);
    void receiveHandling();
    void transmitHandling();
    void eventHandling();
    void deviceFailed();
    void watchNews(const CommWatchEvent &news);
    // What the line is after an open that gave result.
    static LineState failedOpenState(int result, bool wasUnplugged);
    // Hands the watch for the device to the driver where it keeps one of its own.
    bool driverWatches();

    TPort m_port = TPort::tptNone;
    TBaudRate m_baudRate = TBaudRate::tbr9600;
    TParity m_parity = TParity::tpNone;
    TDataBits m_dataBits = TDataBits::tdbEight;
    TStopBits m_stopBits = TStopBits::tsbOne;
    quint16 m_inQueueSize = 2048;
    quint16 m_outQueueSize = 2048;
    quint16 m_rxThreshold = 1024;
    quint16 m_txThreshold = 1024;
    TCommEvents m_events;
    TNotifyEventEvent m_onEvent;
    TNotifyReceiveEvent m_onReceive;
    TNotifyTransmitEvent m_onTransmit;
    std::unique_ptr<CommDriver> m_driver;
    CommWindow *m_window = nullptr;
    QTimer *m_watch = nullptr;
    QString m_device;
    QString m_remedy;
    LineState m_lineState = LineState::Closed;
    QString m_lineDevice;
    QString m_lineProblem;
    // What stood at the device's path when the watch began; empty when nothing did.
    QByteArray m_watchedStamp;
    QByteArray m_openedStamp; // the node that was opened, told apart from one put in its place
    bool m_reopening = false;
    QString m_driverWatch; // the port whose device the driver watches for us, if any
    qint16 m_portHandle = -1;
    bool m_loaded = false;
    bool m_error = false;
};

QDebug operator<<(QDebug debug, TComm::TCommEvents events);
