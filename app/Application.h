// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// The name under which the program shows its error boxes.
inline const QString ApplicationTitle = QStringLiteral("KAVEL  Win manager");

// Title of the plain message boxes: the program file's name without its folder.
QString ProgramFileName();
