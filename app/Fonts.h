// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QStringList>

class QFontMetrics;
class QWidget;

// Makes every font the window names resolve to an installed stand-in at the same pixel
// height. Call once, before the first window is created.
void installFontSubstitutes();

// The form description stores fonts without their pixel height; each control that names one
// carries it as the dynamic property "fontPixelSize", applied here to the control's font.
void applyFontPixelSizes(QWidget *root);

// Gives the stand-in of a display font the weight and width that make it fill its label the
// way the named font did, and narrows a stand-in that would run past its label's end. Fonts
// that are installed themselves are left as they are.
void adjustStandInFonts(QWidget *root);

// Where the ink of a one-line text ends, counted from its start; trailing blanks add nothing.
int inkWidth(const QFontMetrics &metrics, const QString &text);

// Whether fixed-size raster faces draw at their true size: only when one logical pixel is one
// device pixel.
bool rasterFontsDrawTrue();

// The families tried, in order, for a font the window names; empty for any other family.
QStringList standInFamilies(const QString &family);
