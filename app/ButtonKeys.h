// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

class QWidget;

// Return and keypad Enter press the focused push button of form, as Space does: the key a
// technician reaches for after moving the focus with Tab. One press, one click; a held key
// does not repeat the command, just as a held Space does not.
void pressButtonsOnEnter(QWidget *form);
