// SPDX-License-Identifier: GPL-3.0-or-later
#include "ClassicPalette.h"

#include <QColor>

namespace {
// Shared shades: kButtonFace colours windows, buttons and disabled fields alike, so changing it
// moves them together.
const QColor kButtonFace{0xC0, 0xC0, 0xC0};
const QColor kButtonShadow{0x80, 0x80, 0x80};
const QColor kButtonHighlight{0xFF, 0xFF, 0xFF};
const QColor kHighlight{0x00, 0x00, 0x80};
const QColor kInfoBack{0xFF, 0xFF, 0xE1};
} // namespace

QPalette classicPalette()
{
    // Argument order: window text, button, light, dark, mid, text, bright text, base, window.
    QPalette palette(Qt::black, kButtonFace, kButtonHighlight, kButtonShadow, QColor(0xA0, 0xA0, 0xA0), Qt::black,
                     Qt::white, Qt::white, kButtonFace);
    // The constructor has no parameter for this role or those set below, except Button.
    palette.setColor(QPalette::Midlight, QColor(0xDF, 0xDF, 0xDF));
    palette.setColor(QPalette::Shadow, Qt::black);
    palette.setColor(QPalette::Button, kButtonFace);
    palette.setColor(QPalette::ButtonText, Qt::black);
    palette.setColor(QPalette::Highlight, kHighlight);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::ToolTipBase, kInfoBack);
    palette.setColor(QPalette::ToolTipText, Qt::black);
    palette.setColor(QPalette::AlternateBase, kButtonFace);
    palette.setColor(QPalette::PlaceholderText, kButtonShadow);
    palette.setColor(QPalette::Link, Qt::blue);
    // Must follow the calls above: setColor() without a group sets all groups, so a later
    // ButtonText call would undo the grey.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, kButtonShadow);
    palette.setColor(QPalette::Disabled, QPalette::Base, kButtonFace);
    return palette;
}
