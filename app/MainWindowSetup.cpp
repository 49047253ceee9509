// SPDX-License-Identifier: GPL-3.0-or-later
#include "MainWindowSetup.h"

#include "ClassicPalette.h"
#include "Fonts.h"
#include "FrameFitter.h"
#include "KavelStyle.h"

#include <QApplication>
#include <QWidget>

namespace {
// The window's outer size, frame included, and where its frame's corner sits on the screen.
constexpr QSize kOuterSize{623, 450};
constexpr QPoint kOuterPosition{-1, -1};
} // namespace

void prepareMainWindow(QWidget *form)
{
    // The program does this before its window exists; a form built elsewhere (a test) gets it here.
    installFontSubstitutes();
    if (!qobject_cast<KavelStyle *>(QApplication::style()))
        QApplication::setStyle(new KavelStyle);
    form->setPalette(classicPalette());
    applyFontPixelSizes(form);
    adjustStandInFonts(form);

    form->move(kOuterPosition);
    new FrameFitter(form, kOuterSize, kOuterPosition);
}
