// SPDX-License-Identifier: GPL-3.0-or-later
#include "PortChoice.h"

#include <QMetaEnum>

// Puts a serial line's state and settings into words. lineNotice gives a short phrase led by the
// device, and lineHint a text of several lines with the state's story and what a click does.
// lineHint takes the settings as a finished string, in the kind of wording lineSettings makes from
// a TComm. The functions keep no state, so the same arguments give the same text.
QString lineNotice(TComm::LineState state, const QString &device)
{
    using State = TComm::LineState;
    switch (state) {
    case State::Open:
        return QStringLiteral("%1 open").arg(device);
    case State::NotFound:
        return QStringLiteral("%1 not found").arg(device);
    case State::PermissionDenied:
        return QStringLiteral("%1 permission denied").arg(device);
    case State::InUse:
        return QStringLiteral("%1 in use").arg(device);
    case State::Unplugged:
        return QStringLiteral("%1 unplugged").arg(device);
    case State::Unusable:
        return QStringLiteral("%1 cannot be used").arg(device);
    case State::Closed:
        break;
    }
    // A closed line ends here, and its device is left out of the notice.
    return QStringLiteral("no port");
}

QString lineHint(TComm::LineState state, const QString &device, const QString &problem, const QString &settings,
                 Com2Source source)
{
    using State = TComm::LineState;
    QString story;
    switch (state) {
    case State::Open:
        story = QStringLiteral("Open at %1.").arg(settings);
        break;
    case State::NotFound:
        story = QStringLiteral("Not found (%1). It is opened as soon as it appears.").arg(problem);
        break;
    case State::Unplugged:
        // The problem follows a colon, so it is put in lower case, along with any names inside it.
        story = QStringLiteral("Unplugged: %1. It is opened again as soon as it is back.").arg(problem.toLower());
        break;
    // The problem is the whole sentence here; its full stop is added, so it has to come without
    // one.
    case State::PermissionDenied:
    case State::InUse:
        story = problem + u'.';
        break;
    case State::Unusable:
        story = QStringLiteral("Cannot be used: %1.").arg(problem);
        break;
    case State::Closed:
        story = QStringLiteral("Closed.");
        break;
    }
    // A built-in port that is not found gets the longer advice and reads, for example, "/dev/ttyS1
    // (the built-in default)". Once it is open, only the name still tells that it was not chosen.
    const bool guessed = source == Com2Source::BuiltIn;
    // A first start on a machine whose second serial port is not the unit's: the way out.
    const QString choose = guessed && state != State::Open && state != State::Closed
                               ? QStringLiteral("No port chosen yet. Click here or right-click the monitor "
                                                "(Port\u2026)\nto choose the unit's port, or start kavelwin with "
                                                "--port DEVICE.")
                               : QStringLiteral("Click to choose the port.");
    // Emptiness is tested first, so an empty built-in device reads "none".
    const QString name = device.isEmpty() ? QStringLiteral("none")
                         : guessed        ? QStringLiteral("%1 (the built-in default)").arg(device)
                                          : device;
    return QStringLiteral("COM2: %1\n%2\n%3").arg(name, story, choose);
}

QString lineSettings(const TComm &comm)
{
    // tbr9600 reads as 9600, tdbEight as 8, tpNone as N, tsbOnePointFive as 1.5.
    const QString baud = QString::fromLatin1(QMetaEnum::fromType<TComm::TBaudRate>().valueToKey(int(comm.BaudRate()))).mid(3);
    // The enumerators count up from four data bits: tdbEight has the value 4, and 4 + 4 gives 8.
    const int dataBits = int(comm.DataBits()) + 4;
    static const char kParity[] = "NOEMS";
    // The value indexes the five letters, 0 giving N and 4 giving S; 5 or more gives a question
    // mark instead of reading past them. A new parity needs its letter here, in enumerator order.
    const char parity = int(comm.Parity()) < 5 ? kParity[int(comm.Parity())] : '?';
    static const char *const kStopBits[] = {"1", "1.5", "2"};
    const char *stopBits = int(comm.StopBits()) < 3 ? kStopBits[int(comm.StopBits())] : "?";
    return QStringLiteral("%1 baud, %2%3%4").arg(baud).arg(dataBits).arg(QLatin1Char(parity)).arg(QLatin1StringView(stopBits));
}
