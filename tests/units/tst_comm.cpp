// SPDX-License-Identifier: GPL-3.0-or-later
#include "Comm.h"
#include "FakeCommDriver.h"

#include <QEventLoop>
#include <QMetaEnum>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace {
using State = FakeCommDriver::State;
using Operation = std::function<void(TComm &, State &)>;
using TPort = TComm::TPort;
using TBaudRate = TComm::TBaudRate;
using TCommEvent = TComm::TCommEvent;
using TCommEvents = TComm::TCommEvents;

// Tests also store it in openResult to let an open succeed; a value below zero there stands for a
// failed open.
constexpr int kHandle = 3; // what the fake hands out
// The mask handed along when pending events are fetched. With all 16 bits set, the fetch leaves
// nothing pending, whether or not the component asked for that event.
constexpr quint16 kClearAll = 0xFFFF;

// Full set of the twelve elements, used to ask for everything at once and to check that each
// driver bit finds its way back to an element.
const TCommEvents kEveryEvent{TCommEvent::tceBreak, TCommEvent::tceCts,    TCommEvent::tceCtss,
                              TCommEvent::tceDsr,   TCommEvent::tceErr,    TCommEvent::tcePErr,
                              TCommEvent::tceRing,  TCommEvent::tceRlsd,   TCommEvent::tceRlsds,
                              TCommEvent::tceRxChar, TCommEvent::tceRxFlag, TCommEvent::tceTxEmpty};

// Notifications reach the component through Qt's event queue, so a test that calls notify() or
// failDevice() sees no effect until this runs. It handles what is queued at once, without entering
// an event loop.
void deliver()
{
    QCoreApplication::sendPostedEvents();
}

// The four fields an open writes into the port's record. The defaults mirror the component's own
// (9600, eight bits, no parity, one stop bit), so a plain LineFields describes an open with no
// property changed.
struct LineFields
{
    // A driver code, not a rate: 0xFF16 stands for 9600 and 0xFF18 for 19200.
    quint16 baud = 0xFF16;
    quint8 byteSize = 8;
    quint8 parity = 0;
    // Also a code, not a count: 0 is one stop bit, 1 is one and a half, 2 is two.
    quint8 stopBits = 0;
};

// What a successful open is expected to pass to the driver. The defaults are those of a component
// with only Port set to tptTwo, so a test changes just the members its case is about.
struct OpenArgs
{
    // The port's name stays in the open call even when setDevice() has chosen another path; the
    // path travels in a separate call.
    QString device = QStringLiteral("COM2:");
    // Follows ReadBufferSize, while outQueue follows WriteBufferSize.
    int inQueue = 2048;
    int outQueue = 2048;
    LineFields line;
    // Zero because Events starts as the empty set.
    quint16 eventMask = 0;
    // Follows RxFullCount, while txThreshold follows TxLowCount. Both go to the driver in one
    // call.
    int rxThreshold = 1024;
    int txThreshold = 1024;
};

// The record as the component sends it back: the fetched one with the given fields set.
CommLineSettings record(const CommLineSettings &fetched, std::optional<quint16> baud = {},
                        std::optional<quint8> byteSize = {}, std::optional<quint8> parity = {},
                        std::optional<quint8> stopBits = {})
{
    CommLineSettings r = fetched;
    // The id is set whatever the fetched record held, because a stored record has to name the port
    // it is meant for.
    r.id = kHandle;
    // An empty optional leaves the fetched field alone, while zero is a real value to store:
    // parity 0 means no parity. That is why the fields are not plain integers with 0 as the
    // default.
    if (baud)
        r.baudRate = *baud;
    if (byteSize)
        r.byteSize = *byteSize;
    if (parity)
        r.parity = *parity;
    if (stopBits)
        r.stopBits = *stopBits;
    return r;
}

// A successful open: four fetch-and-store rounds, each changing one more field of what a
// fresh port reports, then the event mask and the notification.
QStringList openCalls(const OpenArgs &a = {})
{
    // A default State supplies the record a port reports before anything was stored, so the
    // expected lists follow the fake if its starting values change.
    const CommLineSettings fresh = State{}.lineAtOpen;
    // Each record builds on the one before, as every fetch returns what the previous store left.
    // The rounds go baud, parity, size, stop bits, whereas the parameters of record() go baud,
    // size, parity, stop bits, so the empty braces must be counted with care.
    const CommLineSettings afterBaud = record(fresh, a.line.baud);
    const CommLineSettings afterParity = record(afterBaud, {}, {}, a.line.parity);
    const CommLineSettings afterSize = record(afterParity, {}, a.line.byteSize);
    const CommLineSettings afterStop = record(afterSize, {}, {}, {}, a.line.stopBits);
    // A store is listed with its whole record, so a round that lost a field set by an earlier one
    // would show up as a different call. The event mask and the thresholds follow only once the
    // line is fully set.
    return {FakeCommDriver::openComm(a.device, a.inQueue, a.outQueue),
            FakeCommDriver::getCommState(kHandle),
            FakeCommDriver::setCommState(afterBaud),
            FakeCommDriver::getCommState(kHandle),
            FakeCommDriver::setCommState(afterParity),
            FakeCommDriver::getCommState(kHandle),
            FakeCommDriver::setCommState(afterSize),
            FakeCommDriver::getCommState(kHandle),
            FakeCommDriver::setCommState(afterStop),
            FakeCommDriver::setCommEventMask(kHandle, a.eventMask),
            FakeCommDriver::enableCommNotification(kHandle, a.rxThreshold, a.txThreshold)};
}

// Arguments of a default open that differs in the baud code alone, for example 0xFF18 for a
// component set to tbr19200.
OpenArgs withBaud(quint16 code)
{
    OpenArgs a;
    a.line.baud = code;
    return a;
}

// One line-setting step on the port as the default open left it.
QStringList lineStep(std::optional<quint16> baud, std::optional<quint8> byteSize, std::optional<quint8> parity,
                     std::optional<quint8> stopBits)
{
    // The record after a default open, written out: 9600, eight bits, no parity, one stop bit. A
    // setter used while open makes one fetch and one store on top of it; with four empty arguments
    // the store repeats the fetched record unchanged.
    const CommLineSettings opened = record(State{}.lineAtOpen, 0xFF16, 8, 0, 0);
    return {FakeCommDriver::getCommState(kHandle),
            FakeCommDriver::setCommState(record(opened, baud, byteSize, parity, stopBits))};
}

// Leaves the component as constructed, thus before Loaded(), when setters only store their values.
const Operation nothing = [](TComm &, State &) {};
// Port is still tptNone, so Loaded() opens nothing, but from here on the component acts on its
// setters: a later setPort() opens the port at once.
const Operation loadedClosed = [](TComm &c, State &) { c.Loaded(); };
// The port is set first, when that only stores it, so Loaded() makes the one open. A test that
// wants this open to fail must set openResult beforehand.
const Operation openTwo = [](TComm &c, State &) {
    c.setPort(TPort::tptTwo);
    c.Loaded();
};

// A component on a fake driver, with the driver's state within the test's reach. Tests steer the
// fake through that state and read the recorded calls from it.
struct Fixture
{
    // Shared, so that the calls can still be read after comm was reset. It has to be declared
    // before comm, since members are initialised in order and the driver is built from it.
    std::shared_ptr<State> state = std::make_shared<State>();
    std::unique_ptr<TComm> comm = std::make_unique<TComm>(nullptr, std::make_unique<FakeCommDriver>(state));
};
} // namespace

// Lets an Operation be a column of a test table, as addColumn and QFETCH carry values through Qt's
// meta types. The macro specialises a Qt template and therefore stands outside the unnamed
// namespace.
Q_DECLARE_METATYPE(Operation)

class TestComm : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs the private slots in this order. They share no fixture, so a test can be run
    // alone or moved without affecting the others.
    void startsWithTheStoredDefaults();
    void takesPropertiesByTheirStoredNames();
    void eventSetKeepsTwelveBits();

    // Qt Test finds a table by its name: the slot with the suffix _data fills it, then the slot
    // without the suffix runs once for each row.
    void causesExactlyTheseDriverCalls_data();
    void causesExactlyTheseDriverCalls();
    void putsEachBaudRateCodeInTheRecord_data();
    void putsEachBaudRateCodeInTheRecord();

    void setsTheStickyErrorFlag_data();
    void setsTheStickyErrorFlag();

    void handsOnReceiveTheWaitingCount();
    void handsOnTransmitTheOutputQueueCount();
    void handsOnEventOnlyRequestedReportedEvents_data();
    void handsOnEventOnlyRequestedReportedEvents();
    void leavesEventBitsPendingWithoutOnEvent();
    void deliversNotificationsInsideANestedWait();

    void passesTheCallersBytesToTheDriver();
    void readAskingForMoreThanWaitingKeepsTheRestOfTheBuffer();

    void tellsTheLineStateAndWhy_data();
    void tellsTheLineStateAndWhy();
    void anotherDeviceReopensWithTheSameSettings();
    void aLostDeviceIsOpenedAgainOnlyWhenANewOneIsThere();
    void looksForADeviceOnlyWhileItIsMissing();

    void destructionReleasesTheReceiverBeforeClosing();
    void destructionDropsAQueuedNotification();
};

// Loaded() is never called here, so these are the values the constructor leaves. OpenArgs and
// LineFields repeat them in the driver's terms; a changed default has to be changed there too.
void TestComm::startsWithTheStoredDefaults()
{
    Fixture f;
    TComm &c = *f.comm;
    QCOMPARE(c.Port(), TPort::tptNone);
    QCOMPARE(c.BaudRate(), TBaudRate::tbr9600);
    QCOMPARE(c.Parity(), TComm::TParity::tpNone);
    QCOMPARE(c.DataBits(), TComm::TDataBits::tdbEight);
    QCOMPARE(c.StopBits(), TComm::TStopBits::tsbOne);
    QCOMPARE(c.WriteBufferSize(), quint16(2048));
    QCOMPARE(c.ReadBufferSize(), quint16(2048));
    QCOMPARE(c.RxFullCount(), quint16(1024));
    QCOMPARE(c.TxLowCount(), quint16(1024));
    QCOMPARE(c.Events(), TCommEvents{});
    QVERIFY(!c.OnEvent());
    QVERIFY(!c.OnReceive());
    QVERIFY(!c.OnTransmit());
    QVERIFY(!c.errorFlag());
    QVERIFY(!c.isOpen());
    // Constructing the component must not touch the driver.
    QCOMPARE(f.state->calls, QStringList());
}

// The enumerator names act as text values: Qt turns a string into an enum property by looking up
// the key, and setProperty() returns false for a name it cannot find. Renaming an enumerator would
// therefore break settings kept as text.
void TestComm::takesPropertiesByTheirStoredNames()
{
    Fixture f;
    QVERIFY(f.comm->setProperty("Port", QStringLiteral("tptTwo")));
    QVERIFY(f.comm->setProperty("BaudRate", QStringLiteral("tbr19200")));
    QVERIFY(f.comm->setProperty("StopBits", QStringLiteral("tsbTwo")));
    QCOMPARE(f.comm->Port(), TPort::tptTwo);
    QCOMPARE(f.comm->BaudRate(), TBaudRate::tbr19200);
    QCOMPARE(f.comm->StopBits(), TComm::TStopBits::tsbTwo);
    // The opposite direction, from value to name.
    QCOMPARE(QMetaEnum::fromType<TComm::TPort>().valueToKey(int(TPort::tptEight)), "tptEight");
}

void TestComm::eventSetKeepsTwelveBits()
{
    // An element's bit is its place in the enumeration: tceBreak is bit 0, tceRxChar bit 9. These
    // places are not the driver's EV_ bits, so the component has to translate between the two.
    QCOMPARE(TCommEvents{TCommEvent::tceBreak}.bits(), quint16(0x0001));
    QCOMPARE(TCommEvents{TCommEvent::tceRxChar}.bits(), quint16(1 << 9));
    QCOMPARE(kEveryEvent.bits(), quint16(0x0FFF));
    // The upper four bits have no element and are dropped. If they were kept, 0xFFFF and the full
    // set would compare unequal.
    QCOMPARE(TCommEvents::fromBits(0xFFFF), kEveryEvent);
}

// Each row gives a setup, whose calls are thrown away, an operation, and the exact list of driver
// calls the operation has to cause. Handlers add their own name to the same list, which fixes
// their place among the driver calls.
void TestComm::causesExactlyTheseDriverCalls_data()
{
    QTest::addColumn<Operation>("setup");
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QStringList>("calls");

    // The rate is captured by value because the returned Operation is kept in the table and runs
    // long after this call has ended.
    auto baud = [](TBaudRate rate) { return Operation([rate](TComm &c, State &) { c.setBaudRate(rate); }); };

    // Loading and opening
    QTest::newRow("loading with Port tptTwo opens COM2: with every default")
        << Operation([](TComm &c, State &) { c.setPort(TPort::tptTwo); }) << Operation([](TComm &c, State &) {
               c.Loaded();
           }) << openCalls();
    QTest::newRow("loading with Port tptNone opens nothing") << nothing << loadedClosed << QStringList();
    // Even Write is ignored at this stage, and no setter may open the port early.
    QTest::newRow("before loading every property only stores")
        << nothing << Operation([](TComm &c, State &) {
               c.setPort(TPort::tptTwo);
               c.setBaudRate(TBaudRate::tbr300);
               c.setParity(TComm::TParity::tpOdd);
               c.setDataBits(TComm::TDataBits::tdbSeven);
               c.setStopBits(TComm::TStopBits::tsbTwo);
               c.setReadBufferSize(100);
               c.setWriteBufferSize(200);
               c.setRxFullCount(1);
               c.setTxLowCount(2);
               c.setEvents({TCommEvent::tceRing});
               c.Write("x", 1);
           }) << QStringList();
    // The failed open is the only call: no line settings, event mask or thresholds follow, and
    // Write and Read must notice that there is no handle.
    QTest::newRow("a failed open calls nothing more, and writes and reads reach nothing")
        << Operation([](TComm &, State &s) { s.openResult = CommResult::Hardware; })
        << Operation([](TComm &c, State &) {
               c.setPort(TPort::tptTwo);
               c.Loaded();
               char byte = 0;
               c.Write(&byte, 1);
               c.Read(&byte, 1);
           })
        << QStringList{FakeCommDriver::openComm(QStringLiteral("COM2:"), 2048, 2048)};

    // Line settings
    QTest::newRow("BaudRate written before loading is applied at the open")
        << nothing << Operation([](TComm &c, State &) {
               c.setBaudRate(TBaudRate::tbr19200);
               c.setPort(TPort::tptTwo);
               c.Loaded();
           }) << openCalls(withBaud(0xFF18));
    // Once loaded, setPort() itself makes the open, with the rate stored a moment before.
    QTest::newRow("BaudRate written while closed only stores, the next open applies it")
        << loadedClosed << Operation([](TComm &c, State &) {
               c.setBaudRate(TBaudRate::tbr256000);
               c.setPort(TPort::tptTwo);
           }) << openCalls(withBaud(0xFF27));
    QTest::newRow("BaudRate written while open changes the baud field alone")
        << openTwo << baud(TBaudRate::tbr38400) << lineStep(0xFF1B, {}, {}, {});
    // The table holds thirteen codes, at indexes 0 to 12, so 13 is the first one past it. The
    // fetch and the store still take place, but the baud field keeps its fetched value.
    QTest::newRow("a baud rate outside the table hands the record back as fetched")
        << openTwo << baud(TBaudRate(13)) << lineStep({}, {}, {}, {});
    QTest::newRow("Parity written while open")
        << openTwo << Operation([](TComm &c, State &) { c.setParity(TComm::TParity::tpSpace); })
        << lineStep({}, {}, 4, {});
    QTest::newRow("DataBits written while open")
        << openTwo << Operation([](TComm &c, State &) { c.setDataBits(TComm::TDataBits::tdbFour); })
        << lineStep({}, 4, {}, {});
    QTest::newRow("StopBits written while open")
        << openTwo << Operation([](TComm &c, State &) { c.setStopBits(TComm::TStopBits::tsbOnePointFive); })
        << lineStep({}, {}, {}, 1);

    // Reopening
    QStringList reopen{FakeCommDriver::closeComm(kHandle)};
    // A setter that returned early on an unchanged value would fail this row: writing the same
    // port is a way to force a reopen. In the expected value + binds tighter than <<, so the row
    // receives one joined list.
    QTest::newRow("Port written with its own value closes and reopens")
        << openTwo << Operation([](TComm &c, State &) { c.setPort(TPort::tptTwo); }) << reopen + openCalls();
    QTest::newRow("ReadBufferSize written with its own value closes and reopens")
        << openTwo << Operation([](TComm &c, State &) { c.setReadBufferSize(2048); }) << reopen + openCalls();
    QTest::newRow("WriteBufferSize written with its own value closes and reopens")
        << openTwo << Operation([](TComm &c, State &) { c.setWriteBufferSize(2048); }) << reopen + openCalls();
    // The queue sizes are arguments of the open call, so a new size can only take effect by
    // closing and opening again.
    OpenArgs bigInput;
    bigInput.inQueue = 4096;
    QTest::newRow("ReadBufferSize written while open reopens with the new input queue")
        << openTwo << Operation([](TComm &c, State &) { c.setReadBufferSize(4096); }) << reopen + openCalls(bigInput);
    OpenArgs smallOutput;
    smallOutput.outQueue = 16;
    QTest::newRow("WriteBufferSize written while open reopens with the new output queue")
        << openTwo << Operation([](TComm &c, State &) { c.setWriteBufferSize(16); }) << reopen + openCalls(smallOutput);
    OpenArgs eight;
    eight.device = QStringLiteral("COM8:");
    // The close has to come first, so that the component holds one handle at a time.
    QTest::newRow("another Port closes the old one before opening the new")
        << openTwo << Operation([](TComm &c, State &) { c.setPort(TPort::tptEight); }) << reopen + openCalls(eight);
    // The Write afterwards adds no call, which shows that the old handle is no longer used.
    QTest::newRow("Port tptNone closes and opens nothing")
        << openTwo << Operation([](TComm &c, State &) {
               c.setPort(TPort::tptNone);
               c.Write("x", 1);
           }) << reopen;
    OpenArgs settingsOfMany;
    settingsOfMany.device = QStringLiteral("COM1:");
    // Field order is baud, byteSize, parity, stopBits: the code for 110, five bits, mark parity,
    // two stop bits. Every value differs from its default, so a setting that was forgotten would
    // show.
    settingsOfMany.line = {0xFF10, 5, 3, 2};
    settingsOfMany.eventMask = EV_RING | EV_RXCHAR;
    settingsOfMany.rxThreshold = 16;
    settingsOfMany.txThreshold = 8;
    // Port is written last on purpose. The other setters only store while the port is closed, and
    // setPort() then makes a single open with all of them; written earlier, it would add the calls
    // of each later setter to the list.
    QTest::newRow("a reopen applies every stored setting")
        << loadedClosed << Operation([](TComm &c, State &) {
               c.setBaudRate(TBaudRate::tbr110);
               c.setDataBits(TComm::TDataBits::tdbFive);
               c.setParity(TComm::TParity::tpMark);
               c.setStopBits(TComm::TStopBits::tsbTwo);
               c.setEvents({TCommEvent::tceRing, TCommEvent::tceRxChar});
               c.setRxFullCount(16);
               c.setTxLowCount(8);
               c.setPort(TPort::tptOne);
           }) << openCalls(settingsOfMany);

    // Thresholds and events
    QTest::newRow("RxFullCount written while open registers both thresholds again")
        << openTwo << Operation([](TComm &c, State &) { c.setRxFullCount(1); })
        << QStringList{FakeCommDriver::enableCommNotification(kHandle, 1, 1024)};
    QTest::newRow("TxLowCount written while open registers both thresholds again")
        << openTwo << Operation([](TComm &c, State &) { c.setTxLowCount(0); })
        << QStringList{FakeCommDriver::enableCommNotification(kHandle, 1024, 0)};
    // The mask depends on the set alone, not on the order in which its elements are listed.
    QTest::newRow("Events written while open replace the event mask")
        << openTwo << Operation([](TComm &c, State &) {
               c.setEvents({TCommEvent::tceRxChar, TCommEvent::tceTxEmpty, TCommEvent::tceBreak});
           }) << QStringList{FakeCommDriver::setCommEventMask(kHandle, EV_RXCHAR | EV_TXEMPTY | EV_BREAK)};
    // The driver has thirteen event bits, 0x1FFF together. EV_DSRS, 0x0800, has no element in the
    // set, which leaves 0x17FF with twelve bits.
    QTest::newRow("every event asks for every driver bit but the DSR state")
        << openTwo << Operation([](TComm &c, State &) { c.setEvents(kEveryEvent); })
        << QStringList{FakeCommDriver::setCommEventMask(kHandle, 0x17FF)};

    // Write and Read
    QTest::newRow("Write hands the bytes over, then clears the pending events")
        << openTwo << Operation([](TComm &c, State &) { c.Write("K71", 3); })
        << QStringList{FakeCommDriver::writeComm(kHandle, 3), FakeCommDriver::getCommEventMask(kHandle, kClearAll)};
    QTest::newRow("Read takes the bytes, then clears the pending events")
        << openTwo << Operation([](TComm &c, State &) {
               char buffer[4];
               c.Read(buffer, 4);
           }) << QStringList{FakeCommDriver::readComm(kHandle, 4), FakeCommDriver::getCommEventMask(kHandle, kClearAll)};
    QTest::newRow("Write and Read while closed reach nothing") << loadedClosed << Operation([](TComm &c, State &) {
        char byte = 'x';
        c.Write(&byte, 1);
        c.Read(&byte, 1);
    }) << QStringList();

    // Notifications
    QTest::newRow("a receive notification without OnReceive fetches nothing")
        << openTwo << Operation([](TComm &, State &s) {
               s.inQueue = "abc";
               s.notify(CN_RECEIVE);
               deliver();
           }) << QStringList();
    // The first getCommError brings the count that OnReceive is given, the second comes after the
    // handler has returned. A transmit notification makes only the first one.
    QTest::newRow("a receive notification fetches the count, calls OnReceive, clears the errors")
        << openTwo << Operation([](TComm &c, State &s) {
               c.setOnReceive([&s](QObject *, quint16) { s.calls << QStringLiteral("OnReceive"); });
               s.notify(CN_RECEIVE);
               deliver();
           }) << QStringList{FakeCommDriver::getCommError(kHandle), QStringLiteral("OnReceive"),
                             FakeCommDriver::getCommError(kHandle)};
    // The upper half of the value is filled with other bits here; comparing all 32 bits would miss
    // the notification.
    QTest::newRow("only the low 16 bits of a notification name its kind")
        << openTwo << Operation([](TComm &c, State &s) {
               c.setOnReceive([](QObject *, quint16) {});
               s.notify(0xABCD0000 | CN_RECEIVE);
               deliver();
           }) << QStringList{FakeCommDriver::getCommError(kHandle), FakeCommDriver::getCommError(kHandle)};
    // The second getCommError is absent because the handler closed the port. The component has to
    // look at its state again after calling a handler instead of going on with the old handle.
    QTest::newRow("an OnReceive that closes the port ends the handling there")
        << openTwo << Operation([](TComm &c, State &s) {
               c.setOnReceive([&c](QObject *, quint16) { c.setPort(TPort::tptNone); });
               s.notify(CN_RECEIVE);
               deliver();
           }) << QStringList{FakeCommDriver::getCommError(kHandle), FakeCommDriver::closeComm(kHandle)};
    QTest::newRow("a transmit notification without OnTransmit fetches nothing")
        << openTwo << Operation([](TComm &, State &s) {
               s.notify(CN_TRANSMIT);
               deliver();
           }) << QStringList();
    QTest::newRow("a transmit notification fetches the count and calls OnTransmit")
        << openTwo << Operation([](TComm &c, State &s) {
               c.setOnTransmit([&s](QObject *, quint16) { s.calls << QStringLiteral("OnTransmit"); });
               s.notify(CN_TRANSMIT);
               deliver();
           }) << QStringList{FakeCommDriver::getCommError(kHandle), QStringLiteral("OnTransmit")};
    QTest::newRow("an event notification without OnEvent fetches nothing")
        << openTwo << Operation([](TComm &, State &s) {
               s.pendingEvents = EV_RXCHAR;
               s.notify(CN_EVENT);
               deliver();
           }) << QStringList();
    // The events are taken before the handler runs, so those that arrive while it is running stay
    // pending for the next notification.
    QTest::newRow("an event notification fetches and clears the events, then calls OnEvent")
        << openTwo << Operation([](TComm &c, State &s) {
               c.setOnEvent([&s](QObject *, TCommEvents) { s.calls << QStringLiteral("OnEvent"); });
               s.notify(CN_EVENT);
               deliver();
           }) << QStringList{FakeCommDriver::getCommEventMask(kHandle, kClearAll), QStringLiteral("OnEvent")};
    // The kind is compared as a whole value. Testing single bits would call both handlers here.
    QTest::newRow("a notification of two kinds at once is none of them")
        << openTwo << Operation([](TComm &c, State &s) {
               c.setOnReceive([&s](QObject *, quint16) { s.calls << QStringLiteral("OnReceive"); });
               c.setOnEvent([&s](QObject *, TCommEvents) { s.calls << QStringLiteral("OnEvent"); });
               s.notify(CN_RECEIVE | CN_EVENT);
               deliver();
           }) << QStringList();
    // All three handlers are set, so only the closed port can keep them from being called. The one
    // expected call is the close itself.
    QTest::newRow("a notification after the port closed fetches nothing")
        << openTwo << Operation([](TComm &c, State &s) {
               c.setOnReceive([&s](QObject *, quint16) { s.calls << QStringLiteral("OnReceive"); });
               c.setOnTransmit([&s](QObject *, quint16) { s.calls << QStringLiteral("OnTransmit"); });
               c.setOnEvent([&s](QObject *, TCommEvents) { s.calls << QStringLiteral("OnEvent"); });
               c.setPort(TPort::tptNone);
               s.notify(CN_RECEIVE);
               s.notify(CN_TRANSMIT);
               s.notify(CN_EVENT);
               deliver();
           }) << reopen;
}

void TestComm::causesExactlyTheseDriverCalls()
{
    QFETCH(Operation, setup);
    QFETCH(Operation, operation);
    QFETCH(QStringList, calls);

    Fixture f;
    setup(*f.comm, *f.state);
    // Drops what the setup caused, so a row lists only the calls of its operation.
    f.state->calls.clear();
    operation(*f.comm, *f.state);
    // Compares the complete lists: a missing, additional or reordered call fails the row.
    QCOMPARE(f.state->calls, calls);
}

// Pairs each enumerator with its driver code by position, so the codes must stand in the order of
// the enumeration.
void TestComm::putsEachBaudRateCodeInTheRecord_data()
{
    QTest::addColumn<TBaudRate>("rate");
    QTest::addColumn<quint16>("code");

    const QMetaEnum names = QMetaEnum::fromType<TBaudRate>();
    // The codes have gaps after 0xFF18, so they cannot be had by adding the index to the first:
    // index 9 is 0xFF1B, not 0xFF19.
    const quint16 codes[] = {0xFF10, 0xFF11, 0xFF12, 0xFF13, 0xFF14, 0xFF15, 0xFF16,
                             0xFF17, 0xFF18, 0xFF1B, 0xFF1F, 0xFF23, 0xFF27};
    // Guards the loop below: on a mismatch QCOMPARE leaves the function before an index can run
    // past the array. It also fails when a rate is added without its code.
    QCOMPARE(names.keyCount(), int(std::size(codes)));
    for (int i = 0; i < names.keyCount(); ++i)
        QTest::newRow(names.key(i)) << TBaudRate(names.value(i)) << codes[i];
}

void TestComm::putsEachBaudRateCodeInTheRecord()
{
    QFETCH(TBaudRate, rate);
    QFETCH(quint16, code);

    Fixture f;
    // The open stores 9600 first, and the rate of the row then replaces it on the open port.
    openTwo(*f.comm, *f.state);
    f.comm->setBaudRate(rate);
    QCOMPARE(f.state->line.baudRate, code);
    // The rest of the record stays as the open left it.
    QCOMPARE(f.state->line, record(State{}.lineAtOpen, code, 8, 0, 0));
}

// The error flag and the open state are separate columns because neither follows from the other: a
// failed write leaves the port open, and closing the port leaves the flag set.
void TestComm::setsTheStickyErrorFlag_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<bool>("error");
    QTest::addColumn<bool>("open");

    // One byte is waiting and two are read. The second Read finds the queue empty, which is an
    // ordinary result and must not set the flag.
    QTest::newRow("clean open, write and read") << Operation([](TComm &c, State &s) {
        openTwo(c, s);
        s.inQueue = "a";
        char byte = 0;
        c.Write(&byte, 1);
        c.Read(&byte, 1);
        c.Read(&byte, 1);
    }) << false << true;
    // Using a closed port is ignored and does not count as an error, unlike an open that was tried
    // and failed.
    QTest::newRow("writes and reads with no port") << Operation([](TComm &c, State &) {
        c.Loaded();
        char byte = 0;
        c.Write(&byte, 1);
        c.Read(&byte, 1);
    }) << false << false;
    // The result is set before openTwo, as the open happens inside it.
    QTest::newRow("the open fails") << Operation([](TComm &c, State &s) {
        s.openResult = CommResult::InUse;
        openTwo(c, s);
    }) << true << false;
    QTest::newRow("a write fails") << Operation([](TComm &c, State &s) {
        openTwo(c, s);
        s.failWrites = true;
        c.Write("x", 1);
    }) << true << true;
    QTest::newRow("a read fails") << Operation([](TComm &c, State &s) {
        openTwo(c, s);
        s.failReads = true;
        char byte = 0;
        // QVERIFY leaves the enclosing function with a plain return, so it needs a lambda that
        // returns nothing. On failure it ends this lambda only, while the test is still marked as
        // failed.
        QVERIFY(c.Read(&byte, 1) < 0);
    }) << true << true;
    // The failure arrives through the event queue, hence deliver(). The port still counts as open
    // afterwards, because the handle is kept until the port is closed or reopened.
    QTest::newRow("the device fails while open") << Operation([](TComm &c, State &s) {
        openTwo(c, s);
        s.failDevice();
        deliver();
    }) << true << true;
    // Writing the same port again is what retries the open. It succeeds, yet the earlier failure
    // stays recorded.
    QTest::newRow("a later successful open leaves it set") << Operation([](TComm &c, State &s) {
        s.openResult = CommResult::Hardware;
        openTwo(c, s);
        s.openResult = kHandle;
        c.setPort(TPort::tptTwo);
    }) << true << true;
    QTest::newRow("closing the port leaves it set") << Operation([](TComm &c, State &s) {
        openTwo(c, s);
        s.failWrites = true;
        c.Write("x", 1);
        c.setPort(TPort::tptNone);
    }) << true << false;
}

void TestComm::setsTheStickyErrorFlag()
{
    QFETCH(Operation, operation);
    QFETCH(bool, error);
    QFETCH(bool, open);

    Fixture f;
    operation(*f.comm, *f.state);
    QCOMPARE(f.comm->errorFlag(), error);
    QCOMPARE(f.comm->isOpen(), open);
}

// The count passed to the handler must be the number of bytes waiting, and the handler must be
// able to read them from within the call.
void TestComm::handsOnReceiveTheWaitingCount()
{
    Fixture f;
    openTwo(*f.comm, *f.state);
    f.state->inQueue = "hello";
    QObject *sender = nullptr;
    QList<quint16> counts;
    QByteArray typed;
    // As the monitor does it: one byte at a time, Count times.
    f.comm->setOnReceive([&](QObject *Sender, quint16 Count) {
        sender = Sender;
        counts << Count;
        for (quint16 i = 0; i < Count; ++i) {
            char byte = 0;
            QCOMPARE(f.comm->Read(&byte, 1), 1);
            typed += byte;
        }
    });
    f.state->notify(CN_RECEIVE);
    deliver();
    QCOMPARE(sender, f.comm.get());
    // One notification makes one call with the full count, 5 for "hello"; the single-byte reads
    // inside the handler cause no further calls.
    QCOMPARE(counts, QList<quint16>{5});
    QCOMPARE(typed, QByteArray("hello"));
    QVERIFY(!f.comm->errorFlag());
}

void TestComm::handsOnTransmitTheOutputQueueCount()
{
    Fixture f;
    openTwo(*f.comm, *f.state);
    // Differs from every default, so the 17 can only have come from the driver's output queue.
    f.state->outQueue = 17;
    QList<quint16> counts;
    f.comm->setOnTransmit([&](QObject *, quint16 Count) { counts << Count; });
    f.state->notify(CN_TRANSMIT);
    deliver();
    QCOMPARE(counts, QList<quint16>{17});
}

// The handler gets the intersection of what was requested and what the driver reported. It is
// called even when that is empty, so a handler must cope with an empty set.
void TestComm::handsOnEventOnlyRequestedReportedEvents_data()
{
    QTest::addColumn<TCommEvents>("requested");
    QTest::addColumn<quint16>("reported");
    QTest::addColumn<TCommEvents>("handed");

    QTest::newRow("requested and reported")
        << TCommEvents{TCommEvent::tceRxChar, TCommEvent::tceTxEmpty} << quint16(EV_RXCHAR | EV_TXEMPTY)
        << TCommEvents{TCommEvent::tceRxChar, TCommEvent::tceTxEmpty};
    QTest::newRow("reported but not requested are left out")
        << TCommEvents{TCommEvent::tceRxChar} << quint16(EV_RXCHAR | EV_BREAK | EV_RING)
        << TCommEvents{TCommEvent::tceRxChar};
    QTest::newRow("requested but not reported: called with the empty set")
        << TCommEvents{TCommEvent::tceCts, TCommEvent::tceDsr} << quint16(EV_RXCHAR) << TCommEvents{};
    QTest::newRow("nothing requested, nothing pending: called with the empty set")
        << TCommEvents{} << quint16(0) << TCommEvents{};
    QTest::newRow("the DSR state has no element") << kEveryEvent << quint16(EV_DSRS) << TCommEvents{};
    // 0xFFFF also holds the DSR state and bits without a meaning here; they must vanish instead of
    // turning into elements.
    QTest::newRow("every driver bit maps back to its element") << kEveryEvent << quint16(0xFFFF) << kEveryEvent;
    QTest::newRow("each element by its own bit")
        << kEveryEvent << quint16(EV_CTSS | EV_RLSDS | EV_PERR | EV_ERR)
        << TCommEvents{TCommEvent::tceCtss, TCommEvent::tceRlsds, TCommEvent::tcePErr, TCommEvent::tceErr};
}

void TestComm::handsOnEventOnlyRequestedReportedEvents()
{
    QFETCH(TCommEvents, requested);
    QFETCH(quint16, reported);
    QFETCH(TCommEvents, handed);

    Fixture f;
    openTwo(*f.comm, *f.state);
    f.comm->setEvents(requested);
    QList<TCommEvents> seen;
    QObject *sender = nullptr;
    f.comm->setOnEvent([&](QObject *Sender, TCommEvents CommEvent) {
        sender = Sender;
        seen << CommEvent;
    });
    // Set after setEvents() and directly in the fake, so it can hold bits that were never
    // requested.
    f.state->pendingEvents = reported;
    f.state->notify(CN_EVENT);
    deliver();
    QCOMPARE(seen, QList<TCommEvents>{handed});
    QCOMPARE(sender, f.comm.get());
    // The fetch clears all pending bits, including those that were left out of the handler's set.
    QCOMPARE(f.state->pendingEvents, quint16(0));
}

// Fetching the events also clears them, so without a handler to receive them the component must
// leave them where they are.
void TestComm::leavesEventBitsPendingWithoutOnEvent()
{
    Fixture f;
    openTwo(*f.comm, *f.state);
    f.state->pendingEvents = EV_RXCHAR | EV_RING;
    f.state->notify(CN_EVENT);
    deliver();
    QCOMPARE(f.state->pendingEvents, quint16(EV_RXCHAR | EV_RING));
}

// A notification has to get through while another handler is still running a loop of its own. If
// it were held back until that handler returned, waiting would already be false and the check
// would time out.
void TestComm::deliversNotificationsInsideANestedWait()
{
    Fixture f;
    openTwo(*f.comm, *f.state);
    f.state->inQueue = "z";
    bool waiting = false;
    bool receivedWhileWaiting = false;
    f.comm->setOnReceive([&](QObject *, quint16) { receivedWhileWaiting = waiting; });
    // The zero timer fires once QTRY_VERIFY starts processing events, so the code below runs
    // inside an event handler.
    QTimer::singleShot(0, [&] {
        // A handler that waits the way the sender does, with a loop of its own.
        waiting = true;
        f.state->notify(CN_RECEIVE);
        QEventLoop wait;
        // Ends the inner loop after 20 ms whether or not the notification arrived, so a failure
        // cannot hang the test.
        QTimer::singleShot(20, &wait, &QEventLoop::quit);
        wait.exec();
        waiting = false;
    });
    QTRY_VERIFY(receivedWhileWaiting);
}

void TestComm::passesTheCallersBytesToTheDriver()
{
    Fixture f;
    openTwo(*f.comm, *f.state);
    // The zero byte in the middle shows that the given length counts, not the end of a C string.
    const char command[] = {'T', '\0', 'x', '\r'};
    f.comm->Write(command, 4);
    f.comm->Write("Q", 1);
    // The length is given because a QByteArray built from the literal alone would stop at the zero
    // byte. The fifth byte comes from the second Write, which is appended to the first.
    QCOMPARE(f.state->written, QByteArray("T\0x\rQ", 5));
}

void TestComm::readAskingForMoreThanWaitingKeepsTheRestOfTheBuffer()
{
    Fixture f;
    openTwo(*f.comm, *f.state);
    f.state->inQueue = "ab";
    // The dots make every byte visible that Read touches beyond what it received.
    char buffer[8] = {'.', '.', '.', '.', '.', '.', '.', '.'};
    // Eight bytes are asked for and two are waiting: the result is 2, and positions 2 to 7 keep
    // their dots. The next Read returns 0 and changes nothing.
    QCOMPARE(f.comm->Read(buffer, 8), 2);
    QCOMPARE(QByteArray(buffer, 8), QByteArray("ab......"));
    QCOMPARE(f.comm->Read(buffer, 8), 0);
    QCOMPARE(QByteArray(buffer, 8), QByteArray("ab......"));
    QVERIFY(!f.comm->errorFlag());
}

// The receiver goes first, so nothing can be delivered into the component while it closes the port
// and is being taken apart.
void TestComm::destructionReleasesTheReceiverBeforeClosing()
{
    Fixture f;
    openTwo(*f.comm, *f.state);
    f.state->calls.clear();
    f.comm.reset();
    QCOMPARE(f.state->calls, (QStringList{FakeCommDriver::receiverDestroyed(), FakeCommDriver::closeComm(kHandle)}));

    // A component that never opened a port has nothing to close.
    Fixture closed;
    closed.comm.reset();
    QCOMPARE(closed.state->calls, QStringList());
}

// Covers a notification that is still queued when the component goes, and one sent afterwards.
// Neither may reach a handler of the destroyed object.
void TestComm::destructionDropsAQueuedNotification()
{
    Fixture f;
    openTwo(*f.comm, *f.state);
    bool called = false;
    f.comm->setOnReceive([&](QObject *, quint16) { called = true; });
    f.comm->setOnEvent([&](QObject *, TCommEvents) { called = true; });
    f.state->notify(CN_RECEIVE);
    f.state->notify(CN_EVENT);
    f.comm.reset();
    f.state->notify(CN_RECEIVE);
    deliver();
    QVERIFY(!called);
}

// The state is derived from the port and the result of the open. With tptNone it is Closed
// although openResult would allow an open, because none is attempted.
void TestComm::tellsTheLineStateAndWhy_data()
{
    QTest::addColumn<TPort>("port");
    QTest::addColumn<int>("openResult");
    QTest::addColumn<TComm::LineState>("state");

    using LineState = TComm::LineState;
    QTest::newRow("no port") << TPort::tptNone << kHandle << LineState::Closed;
    QTest::newRow("opened") << TPort::tptTwo << kHandle << LineState::Open;
    QTest::newRow("nothing there") << TPort::tptTwo << CommResult::NotFound << LineState::NotFound;
    QTest::newRow("not for this user") << TPort::tptTwo << CommResult::PermissionDenied << LineState::PermissionDenied;
    QTest::newRow("taken") << TPort::tptTwo << CommResult::InUse << LineState::InUse;
    // Two different results lead to the same state: for the user, a wrong kind of device and a
    // broken one are both unusable.
    QTest::newRow("no serial device") << TPort::tptTwo << CommResult::BadDevice << LineState::Unusable;
    QTest::newRow("broken") << TPort::tptTwo << CommResult::Hardware << LineState::Unusable;
}

void TestComm::tellsTheLineStateAndWhy()
{
    QFETCH(TPort, port);
    QFETCH(int, openResult);
    QFETCH(TComm::LineState, state);

    Fixture f;
    f.state->openResult = openResult;
    // Set in the successful rows too, so lineProblem() must stay empty after a good open whatever
    // text the driver holds.
    f.state->openError = QStringLiteral("the driver's words");
    QList<TComm::LineState> seen;
    connect(f.comm.get(), &TComm::lineStateChanged, this, [&](TComm::LineState s) { seen << s; });
    f.comm->setPort(port);
    QVERIFY(seen.isEmpty()); // nothing happens before loading
    f.comm->Loaded();
    QCOMPARE(f.comm->lineState(), state);
    QCOMPARE(f.comm->lineProblem(), openResult < 0 ? QStringLiteral("the driver's words") : QString());
    // The device is named after a failed open as well, so a message can say which one it was.
    QCOMPARE(f.comm->lineDevice(), port == TPort::tptNone ? QString() : QStringLiteral("COM2:"));
    // One signal for each actual change. The component starts as Closed, so a load without a port
    // reports nothing.
    QCOMPARE(seen, state == TComm::LineState::Closed ? QList<TComm::LineState>{} : QList<TComm::LineState>{state});
}

void TestComm::anotherDeviceReopensWithTheSameSettings()
{
    Fixture f;
    f.comm->setPort(TPort::tptTwo);
    f.comm->setDevice(QStringLiteral("/dev/ttyUSB3"));
    f.comm->setBaudRate(TBaudRate::tbr19200);
    QCOMPARE(f.state->calls, QStringList()); // stored only, before loading
    f.comm->Loaded();
    // The path is registered under the port's name before the open, which still asks for COM2:.
    // Only lineDevice() shows the chosen path.
    QCOMPARE(f.state->calls,
             QStringList{FakeCommDriver::setDevicePath(QStringLiteral("COM2:"), QStringLiteral("/dev/ttyUSB3"))}
                 + openCalls(withBaud(0xFF18)));
    QCOMPARE(f.comm->lineDevice(), QStringLiteral("/dev/ttyUSB3"));

    f.state->calls.clear();
    QSignalSpy changed(f.comm.get(), &TComm::lineStateChanged);
    f.comm->setDevice(QStringLiteral("/dev/serial/by-id/usb-x"));
    // The old handle is closed before the name points to the new path, and then the whole open
    // follows with the stored rate.
    QCOMPARE(f.state->calls, QStringList{FakeCommDriver::closeComm(kHandle)}
                                 + QStringList{FakeCommDriver::setDevicePath(QStringLiteral("COM2:"),
                                                                             QStringLiteral("/dev/serial/by-id/usb-x"))}
                                 + openCalls(withBaud(0xFF18)));
    QCOMPARE(f.comm->lineState(), TComm::LineState::Open);
    QCOMPARE(f.comm->lineDevice(), QStringLiteral("/dev/serial/by-id/usb-x"));
    QCOMPARE(changed.size(), 1); // a new device is news, though the state is the same
}

// The stamp tells one appearance of the device from the next. After a failure the component waits
// for a stamp that differs from that of the failed device. The test spends several seconds
// waiting, as the component looks only at intervals.
void TestComm::aLostDeviceIsOpenedAgainOnlyWhenANewOneIsThere()
{
    Fixture f;
    f.state->deviceStamp = "node 1";
    // Not the default rate, so a reopen that forgot the settings would show.
    f.comm->setBaudRate(TBaudRate::tbr19200);
    openTwo(*f.comm, *f.state);
    f.state->calls.clear();

    f.state->failDevice();
    deliver();
    QCOMPARE(f.comm->lineState(), TComm::LineState::Unplugged);
    QVERIFY(!f.comm->lineProblem().isEmpty());
    // The same node as the one that failed: nothing to open.
    QTest::qWait(2500);
    // Not even a close: the dead handle is kept until there is something to open.
    QCOMPARE(f.state->calls, QStringList());
    QCOMPARE(f.comm->lineState(), TComm::LineState::Unplugged);

    // Gone, then a new one: opened again with the settings it had.
    f.state->deviceStamp.clear();
    QTest::qWait(1500);
    QCOMPARE(f.state->calls, QStringList());
    f.state->deviceStamp = "node 2";
    QTRY_COMPARE_WITH_TIMEOUT(f.comm->lineState(), TComm::LineState::Open, 10000);
    // The kept handle is closed first, and then the full open runs again with the code for 19200.
    QCOMPARE(f.state->calls, QStringList{FakeCommDriver::closeComm(kHandle)} + openCalls(withBaud(0xFF18)));

    // Away again, and the user picks a device that is not there: that one is not found, and
    // it is the one looked for from now on.
    f.state->failDevice();
    deliver();
    QCOMPARE(f.comm->lineState(), TComm::LineState::Unplugged);
    // Must be set before setDevice(), which tries the new path at once.
    f.state->openResult = CommResult::NotFound;
    f.state->deviceStamp.clear();
    f.comm->setDevice(QStringLiteral("/dev/ttyUSB9"));
    QCOMPARE(f.comm->lineState(), TComm::LineState::NotFound);
    QCOMPARE(f.comm->lineDevice(), QStringLiteral("/dev/ttyUSB9"));
    f.state->openResult = kHandle;
    f.state->deviceStamp = "node 3";
    QTRY_COMPARE_WITH_TIMEOUT(f.comm->lineState(), TComm::LineState::Open, 10000);
}

void TestComm::looksForADeviceOnlyWhileItIsMissing()
{
    // Returns the interval of the first running timer among the component's children, or 0 if none
    // runs. It sees the watch timer only as long as that is a QObject child of the component.
    const auto watching = [](TComm &comm) {
        for (QTimer *timer : comm.findChildren<QTimer *>())
            if (timer->isActive())
                return timer->interval();
        return 0;
    };
    {
        Fixture f;
        openTwo(*f.comm, *f.state);
        // An open port needs no watching, so no timer may run.
        QCOMPARE(watching(*f.comm), 0);
        f.state->failDevice();
        deliver();
        // At most one wake-up a second while it is away.
        QVERIFY(watching(*f.comm) >= 1000);
        f.state->deviceStamp = "back";
        QTRY_COMPARE_WITH_TIMEOUT(f.comm->lineState(), TComm::LineState::Open, 10000);
        QCOMPARE(watching(*f.comm), 0);
    }
    {
        Fixture f;
        f.state->openResult = CommResult::NotFound;
        openTwo(*f.comm, *f.state);
        // A port that was not found at the start is watched in the same way as one lost later.
        QVERIFY(watching(*f.comm) >= 1000);
        // Plugged in after the start.
        f.state->openResult = kHandle;
        f.state->deviceStamp = "plugged";
        QTRY_COMPARE_WITH_TIMEOUT(f.comm->lineState(), TComm::LineState::Open, 10000);
        f.comm->setPort(TPort::tptNone);
        // Checks that no timer is left running once the user has given up the port.
        QCOMPARE(watching(*f.comm), 0);
    }
    // In these cases the device exists but cannot be used, so waiting for one to appear would be
    // pointless and no timer may start.
    for (int result : {CommResult::PermissionDenied, CommResult::InUse, CommResult::BadDevice}) {
        Fixture f;
        f.state->openResult = result;
        openTwo(*f.comm, *f.state);
        QCOMPARE(watching(*f.comm), 0);
    }
}

// Builds a QCoreApplication, which the queued notifications and timers need, and no GUI.
QTEST_GUILESS_MAIN(TestComm)
#include "tst_comm.moc"
