// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <functional>

// Lines for whoever started the program: one line each on standard error, led by the
// program's name, the way every command-line tool speaks. The only place that knows both.
namespace Report {

// The program's name as a user types it.
QString programName();

// The system's own words for an errno value, as every part of the program gives them.
QString systemError(int error);

// What a user is told when the log file they named cannot be written: the program goes on
// without one. file names it (with where it was chosen, where that helps); why is the reason.
QString withoutLog(const QString &file, const QString &why);

// Writes "kavelwin: TEXT" and a line end to standard error at once, led by the application's
// name where one is set (a test program names itself). A reader that went away makes the
// write fail, and that is all.
void say(const QString &text);

// While set, say() hands its text here in place of standard error: a program whose standard
// error speaks a protocol of its own (the relay's status lines) keeps the parts' words out of
// it. An empty function gives standard error back.
void setSink(std::function<void(const QString &text)> sink);

} // namespace Report
