// SPDX-License-Identifier: GPL-3.0-or-later
#include "TabbedNotebook.h"

#include "EqualWidthTabBar.h"

// Keeps the tab captions at a set pixel size: once it is positive it overrides the size in the
// font given, whichever of the two setters runs last.
TabbedNotebook::TabbedNotebook(QWidget *parent)
    : QTabWidget(parent)
{
    // The bar comes first, as the settings below go to the current one.
    setTabBar(new EqualWidthTabBar(this));
    setUsesScrollButtons(false);
    setElideMode(Qt::ElideNone);
}

QFont TabbedNotebook::TabFont() const
{
    return tabBar()->font();
}

void TabbedNotebook::setTabFont(const QFont &font)
{
    QFont tabFont = font;
    if (m_tabPixelSize > 0)
        tabFont.setPixelSize(m_tabPixelSize);
    tabBar()->setFont(tabFont);
}

void TabbedNotebook::setTabFontPixelSize(int pixels)
{
    m_tabPixelSize = pixels;
    if (pixels > 0)
        setTabFont(tabBar()->font());
}
