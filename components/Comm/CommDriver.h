// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "LineOptions.h"

#include <QDebug>
#include <QEvent>
#include <QString>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QObject;

// The communications driver as the serial component sees it: one call per driver service,
// with the arguments the component passes and the results it takes back. Port handles are
// small non-negative numbers; every negative result is a failure.

// Results a driver gives for a failed call.
namespace CommResult {
constexpr int BadDevice = -1;   // no such device name, or not a serial device
constexpr int InUse = -2;       // the device is open already
constexpr int NotOpen = -3;     // the handle names no open port
constexpr int Unsupported = -4; // the device refuses a setting
constexpr int Hardware = -10;   // the device could not be opened or has failed
constexpr int QueueFull = -11;  // the output queue could not take every byte
constexpr int NotFound = -12;   // nothing at the device's path
constexpr int PermissionDenied = -13; // the device refuses this user
constexpr int StaleLock = -14;        // a lock file of a program that has ended, not ours to remove
constexpr int Connecting = -15;       // the device is being reached; a CommWatchEvent tells how it went
} // namespace CommResult

// The driver's baud codes, in the order of TComm's TBaudRate, each with the rate it stands
// for; they are not consecutive after 19200. Codes from kFirstBaudCode up name a rate by this
// table, anything below is a plain baud number.
struct BaudCode
{
    quint16 code;
    qint32 baud;
};
inline constexpr std::array<BaudCode, 13> kBaudCodes{{{0xFF10, 110},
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
inline constexpr quint16 kFirstBaudCode = 0xFF00;

// Line settings of one port. The component changes four fields and hands the rest back as
// the driver reported them.
struct CommLineSettings
{
    qint16 id = -1;          // the port these settings belong to
    quint16 baudRate = 0;    // a baud code (0xFF10 and up) or a plain baud number
    quint8 byteSize = 8;     // data bits, 4 to 8
    quint8 parity = 0;       // 0 none, 1 odd, 2 even, 3 mark, 4 space
    quint8 stopBits = 0;     // 0 one, 1 one and a half, 2 two
    quint8 flowControl = 0;  // 0 none, 1 hardware, 2 software

    friend bool operator==(const CommLineSettings &, const CommLineSettings &) = default;
};
QDebug operator<<(QDebug debug, const CommLineSettings &settings);

// Queue levels of one port.
struct CommStatus
{
    quint8 status = 0;
    quint16 inQueue = 0;  // bytes waiting to be read
    quint16 outQueue = 0; // bytes waiting to be sent

    friend bool operator==(const CommStatus &, const CommStatus &) = default;
};
QDebug operator<<(QDebug debug, const CommStatus &status);

// Notification codes; a notification carries exactly one of them.
constexpr quint16 CN_RECEIVE = 0x0001;
constexpr quint16 CN_TRANSMIT = 0x0002;
constexpr quint16 CN_EVENT = 0x0004;

// Event bits of the event mask and of the pending events.
constexpr quint16 EV_RXCHAR = 0x0001;
constexpr quint16 EV_RXFLAG = 0x0002;
constexpr quint16 EV_TXEMPTY = 0x0004;
constexpr quint16 EV_CTS = 0x0008;
constexpr quint16 EV_DSR = 0x0010;
constexpr quint16 EV_RLSD = 0x0020;
constexpr quint16 EV_BREAK = 0x0040;
constexpr quint16 EV_ERR = 0x0080;
constexpr quint16 EV_RING = 0x0100;
constexpr quint16 EV_PERR = 0x0200;
constexpr quint16 EV_CTSS = 0x0400;
constexpr quint16 EV_DSRS = 0x0800;
constexpr quint16 EV_RLSDS = 0x1000;

// Delivered to the window registered with EnableCommNotification by whichever event loop runs,
// nested waits included: posted, or, raised by the line's own readiness in a pass of a loop,
// sent as that loop turns, which spares the loop a wake-up of its own for it.
class CommNotifyEvent : public QEvent
{
public:
    static QEvent::Type eventType();

    // done runs when the event has been delivered or thrown away, so a driver knows that
    // it may post the next one.
    CommNotifyEvent(qint16 portHandle, quint32 notifyStatus, std::function<void()> done = {});
    ~CommNotifyEvent() override;
    CommNotifyEvent(const CommNotifyEvent &) = delete;
    CommNotifyEvent &operator=(const CommNotifyEvent &) = delete;

    qint16 portHandle() const { return m_portHandle; }
    // Low 16 bits: the notification code.
    quint32 notifyStatus() const { return m_notifyStatus; }

private:
    qint16 m_portHandle;
    quint32 m_notifyStatus;
    std::function<void()> m_done;
};

// Posted to the registered window once when an open port fails for good (the line hung up,
// the adapter was pulled). The driver has closed the device by then.
class CommFailedEvent : public QEvent
{
public:
    static QEvent::Type eventType();

    explicit CommFailedEvent(qint16 portHandle);
    qint16 portHandle() const { return m_portHandle; }

private:
    qint16 m_portHandle;
};

// Posted to the window that a driver watches a device for (CommDriver::WatchDevice): the
// device is ready to open (OpenComm now takes it at once), or it is still not, for a new reason.
class CommWatchEvent : public QEvent
{
public:
    static QEvent::Type eventType();

    CommWatchEvent(const QString &deviceName, bool ready, const QString &problem, int result = 0);
    QString deviceName() const { return m_deviceName; }
    bool ready() const { return m_ready; }
    // Why it is not ready, in words for the user; empty when it is.
    QString problem() const { return m_problem; }
    // The CommResult the try that failed gave, as an open would have; 0 when ready.
    int result() const { return m_result; }

private:
    QString m_deviceName;
    bool m_ready;
    QString m_problem;
    int m_result;
};

class CommDriver
{
public:
    virtual ~CommDriver() = default;

    // Opens a device by its name ("COM2:") with queues of the given sizes; returns the
    // port handle or a negative CommResult.
    virtual int OpenComm(const QString &deviceName, quint16 inQueueSize, quint16 outQueueSize) = 0;
    virtual int CloseComm(int portHandle) = 0;
    virtual int GetCommState(int portHandle, CommLineSettings *settings) = 0;
    // The record names its port.
    virtual int SetCommState(const CommLineSettings &settings) = 0;
    virtual bool SetCommEventMask(int portHandle, quint16 eventMask) = 0;
    // Returns the pending event bits, then clears those of clearMask.
    virtual quint16 GetCommEventMask(int portHandle, quint16 clearMask) = 0;
    // Thresholds below zero switch that notification off.
    virtual bool EnableCommNotification(int portHandle, QObject *window, int rxThreshold, int txThreshold) = 0;
    // Fills the queue levels and returns the error bits, which it clears.
    virtual int GetCommError(int portHandle, CommStatus *status) = 0;
    // Return the number of bytes taken or delivered, or a negative CommResult.
    virtual int WriteComm(int portHandle, const void *buffer, int count) = 0;
    virtual int ReadComm(int portHandle, void *buffer, int count) = 0;

    // The device the port's next OpenComm opens, in place of the driver's own choice; the
    // caller keeps its choice and gives it again before each open.
    virtual void SetDevicePath(const QString & /*deviceName*/, const QString & /*path*/) {}
    // Where a device name leads on this machine when the caller chose no device.
    virtual QString DefaultDevice(const QString &deviceName) const { return deviceName; }
    // Changes whenever the thing at the path does (replugged, replaced, given new permissions);
    // empty while nothing is there.
    virtual QByteArray DeviceStamp(const QString & /*path*/) const { return {}; }
    // Why the last OpenComm failed, in words for the user; empty after a good one.
    virtual QString LastOpenError() const { return {}; }
    // Why an open port failed for good, in words for the user; empty where the driver has no
    // words of its own for it. Of a port that works, what the user should know of it, if anything.
    virtual QString PortProblem(int /*portHandle*/) const { return {}; }
    // Where coming back is not a node reappearing at a path but a connection made anew, the
    // driver watches for the device itself: it tries again in its own time and posts a
    // CommWatchEvent to window when the device is ready or the reason changed. Returns whether
    // it took the watch; false leaves watching to the caller. A null window ends the watch.
    virtual bool WatchDevice(const QString & /*deviceName*/, const QString & /*path*/, QObject * /*window*/)
    {
        return false;
    }
    // A device the driver watches (WatchDevice) is tried once at once, and the waits after a
    // failed try start again from the shortest. Returns whether the driver watches it.
    virtual bool TryDeviceNow(const QString & /*deviceName*/) { return false; }
    // What the user can do when the device does not open, in the words of whoever chose the
    // device (only they know how it was chosen); added to the driver's report. Empty for none.
    virtual void SetOpenRemedy(const QString & /*deviceName*/, const QString & /*remedy*/) {}
    // Bytes written to the port that have not reached the far end yet, where the driver can
    // tell (a connection's bytes its peer has not acknowledged); 0 where writes reach the line
    // as they are made.
    virtual int Undelivered(int /*portHandle*/) const { return 0; }
    // The bytes written to the port since the last call make one command, whole, where the
    // line has a use for it (a far end that serves others between two commands).
    virtual void CommandEnded(int /*portHandle*/) {}
    // When the port's last write returned from the device, or nothing where the driver does
    // not know: pauses are measured from there, not from whatever the driver did after it.
    virtual std::optional<std::chrono::steady_clock::time_point> LastWriteTime(int /*portHandle*/) const
    {
        return std::nullopt;
    }
};

// The driver of this machine's serial ports and of every other kind of line, each chosen by
// its address.
std::unique_ptr<CommDriver> createCommDriver(const LineOptions &options = {});
