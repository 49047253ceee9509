// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// Where COM2's device came from; BuiltIn when nobody chose one.
enum class Com2Source { Option, Environment, Remembered, BuiltIn };

struct Com2Choice
{
    QString device;
    Com2Source source = Com2Source::BuiltIn;
};

// Which device COM2 means: the first given of the command line's --port, the environment's
// KAVEL_COM2 and the device last chosen in the port chooser; else the second serial port.
// A line beyond this machine is in its canonical form wherever it came from.
Com2Choice com2Choice(const QString &option, const QString &environment, const QString &remembered);
// The same for this start, from its environment (as PortNames reads it) and its remembered choice.
Com2Choice startingCom2Choice(const QString &option);

// What to do when COM2 does not open, as the line on standard error says it. Only the built-in
// default is a guess worth leaving: a device the user chose is theirs, and it is waited for.
QString com2Remedy(Com2Source source);

// A line as the user names it, in its canonical form (LineAddress::canonical): a device made a
// full path, so a remembered choice means the same at the next start; a malformed address as
// given, for the driver to say why.
QString fullDevicePath(const QString &name);

// The port chooser's choice, kept in the user's configuration folder.
QString rememberedCom2Device();
// Returns why the choice could not be kept, naming the file; empty once it is kept.
QString rememberCom2Device(const QString &path);
