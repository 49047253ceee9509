// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

class QWidget;

// Gives every control of the window a name a screen reader can speak: each edit box and spin
// edit is named after the label or button beside it (or its hint where nothing stands beside
// it), and captions padded or letter-spaced for the eye are named in plain words. Call once,
// after the form's controls exist. Changes nothing that is drawn.
void nameControlsForScreenReaders(QWidget *form);

// A caption as words: "N O R M A L" reads "Normal", " BEEP" reads "Beep", "X : 0..10" reads
// "X: 0 to 10". Abbreviations that are spelled out stay in capitals (EEPROM, RTC).
QString spokenText(const QString &caption);
