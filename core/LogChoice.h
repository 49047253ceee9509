// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// The "Log to File…" choice, kept beside the port's in the user's configuration folder, so a
// station's window logs to the same file at every start until Stop Logging.
QString rememberedLogFile();
// An empty path forgets the choice. False when the settings cannot be written: the choice
// then holds for this session only.
bool rememberLogFile(const QString &path);
// Where the choice is kept, for telling a user which file could not be written.
QString logChoiceStore();
