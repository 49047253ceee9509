// SPDX-License-Identifier: GPL-3.0-or-later
#include "PortNotice.h"

#include "LineAddress.h"
#include "Reconnect.h"

#include <QMetaEnum>

namespace {
using State = TComm::LineState;

// The state as the title says it after the device.
QString stateWords(State state)
{
    // Closed has no words and gives an empty string; both callers of the remote texts and
    // lineNotice deal with that state before they get here.
    switch (state) {
    case State::Open:
        return QStringLiteral("open");
    case State::NotFound:
        return QStringLiteral("not found");
    case State::PermissionDenied:
        return QStringLiteral("permission denied");
    case State::InUse:
        return QStringLiteral("in use");
    case State::Unplugged:
        return QStringLiteral("unplugged");
    case State::Unusable:
        return QStringLiteral("cannot be used");
    case State::Connecting:
        return QStringLiteral("connecting\u2026");
    case State::Closed:
        break;
    }
    return {};
}

// A remote line's problem reads "<notice>: <words>"; the title has room for the notice only.
QString noticePart(State state, const QString &problem)
{
    // With "refused: no answer" the title keeps "refused". An open line puts its own word first,
    // so "slow: data waits" gives "open, slow". Without a colon and blank, or with nothing before
    // them, the state's words stand alone.
    const qsizetype colon = problem.indexOf(QStringLiteral(": "));
    if (state == State::Open)
        return colon > 0 ? stateWords(state) + QStringLiteral(", ") + problem.first(colon) : stateWords(state);
    return colon > 0 ? problem.first(colon) : stateWords(state);
}

// Called by lineHint for a remote address in a state other than Closed. Unlike the title, it shows
// the problem in full.
QString remoteHint(State state, const QString &device, const QString &problem, const QString &settings)
{
    using std::chrono::seconds;
    QString story;
    if (state == State::Open) {
        story = QStringLiteral("Open at %1, at %2.").arg(settings, LineAddress::display(device));
        // An open line can still have a problem to tell; it goes on a line of its own, as a
        // sentence with a capital and a full stop.
        if (!problem.isEmpty())
            story += u'\n' + problem.left(1).toUpper() + problem.mid(1) + u'.';
    } else if (state == State::Connecting) {
        story = QStringLiteral("Connecting to %1; the title says how it went.").arg(LineAddress::display(device));
    } else {
        // The problem, or the state's words if there is none, is made a sentence: "no answer"
        // becomes "No answer.", and a full stop already there is not doubled. The waits named
        // below come from Reconnect's constants, cut to whole seconds, so a change there shows
        // here as well.
        story = problem.isEmpty() ? stateWords(state) : problem;
        story = story.left(1).toUpper() + story.mid(1) + (story.endsWith(u'.') ? QString() : QStringLiteral("."));
        // A malformed address fails the same way at every try: it needs the user, not a wait.
        if (LineAddress::parse(device))
            story += QStringLiteral("\nIt is tried again by itself, after %1 s and then at waits doubling up to %2 s,\n"
                                    "or at once with Reconnect Now (right-click the monitor).")
                         .arg(std::chrono::duration_cast<seconds>(Reconnect::kFirstWait).count())
                         .arg(std::chrono::duration_cast<seconds>(Reconnect::kLongestWait).count());
    }
    return QStringLiteral("COM2: %1\n%2\nClick to choose the port.").arg(device, story);
}
} // namespace

// The problem counts for remote addresses only. A local device gets fixed words, such as
// "/dev/ttyUSB0 not found", whatever the problem says.
QString lineNotice(State state, const QString &device, const QString &problem)
{
    // Has to come first, since stateWords has nothing for Closed and the notice would end after
    // the device.
    if (state == State::Closed)
        return QStringLiteral("no port");
    if (LineAddress::isRemote(device))
        return LineAddress::display(device) + u' ' + noticePart(state, problem);
    return device + u' ' + stateWords(state);
}

QString lineHint(TComm::LineState state, const QString &device, const QString &problem, const QString &settings,
                 Com2Source source)
{
    // A closed remote line goes on to the common text below, where it reads "Closed." and no retry
    // is promised.
    if (LineAddress::isRemote(device) && state != State::Closed)
        return remoteHint(state, device, problem, settings);
    QString story;
    switch (state) {
    case State::Open:
        story = QStringLiteral("Open at %1.").arg(settings);
        break;
    case State::NotFound:
        story = QStringLiteral("Not found (%1). It is opened as soon as it appears.").arg(problem);
        break;
    case State::Unplugged:
        // Lower case because the problem continues the sentence after the colon.
        story = QStringLiteral("Unplugged: %1. It is opened again as soon as it is back.").arg(problem.toLower());
        break;
    case State::PermissionDenied:
    case State::InUse:
        story = problem + u'.';
        break;
    case State::Unusable:
        story = QStringLiteral("Cannot be used: %1.").arg(problem);
        break;
    case State::Connecting:
        story = QStringLiteral("Connecting.");
        break;
    case State::Closed:
        story = QStringLiteral("Closed.");
        break;
    }
    // Connecting counts as not yet open, so a built-in port gets the advice then too. Remote lines
    // that are not closed have returned above and do not get it.
    const bool guessed = source == Com2Source::BuiltIn;
    // A first start on a machine whose second serial port is not the unit's: the way out.
    const QString choose = guessed && state != State::Open && state != State::Closed
                               ? QStringLiteral("No port chosen yet. Click here or right-click the monitor "
                                                "(Port\u2026)\nto choose the unit's port, or start kavelwin with "
                                                "--port DEVICE.")
                               : QStringLiteral("Click to choose the port.");
    // The order matters: an empty device is "none" even when it is the built-in one.
    const QString name = device.isEmpty() ? QStringLiteral("none")
                         : guessed        ? QStringLiteral("%1 (the built-in default)").arg(device)
                                          : device;
    // All three texts go in with one arg call, so a percent sign and digit inside a device name or
    // problem is not filled by a later text.
    return QStringLiteral("COM2: %1\n%2\n%3").arg(name, story, choose);
}

QString lineSettings(const TComm &comm)
{
    // tbr9600 reads as 9600, tdbEight as 8, tpNone as N, tsbOnePointFive as 1.5.
    const QString baud = QString::fromLatin1(QMetaEnum::fromType<TComm::TBaudRate>().valueToKey(int(comm.BaudRate()))).mid(3);
    // The enumerator's value plus 4 is the number of bits, so 3 means 7 and 4 means 8.
    const int dataBits = int(comm.DataBits()) + 4;
    static const char kParity[] = "NOEMS";
    // Each letter's place in kParity is its enumerator's value; a value past the end shows as a
    // question mark.
    const char parity = int(comm.Parity()) < 5 ? kParity[int(comm.Parity())] : '?';
    static const char *const kStopBits[] = {"1", "1.5", "2"};
    // Looked up like the parity, by value: 0, 1 and 2 give "1", "1.5" and "2". With 9600 baud,
    // eight bits and no parity, the value 0 makes the whole text "9600 baud, 8N1".
    const char *stopBits = int(comm.StopBits()) < 3 ? kStopBits[int(comm.StopBits())] : "?";
    return QStringLiteral("%1 baud, %2%3%4").arg(baud).arg(dataBits).arg(QLatin1Char(parity)).arg(QLatin1StringView(stopBits));
}
