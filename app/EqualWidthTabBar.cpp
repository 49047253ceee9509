// SPDX-License-Identifier: GPL-3.0-or-later
#include "EqualWidthTabBar.h"

EqualWidthTabBar::EqualWidthTabBar(QWidget *parent)
    : QTabBar(parent)
{
    setUsesScrollButtons(false);
    setElideMode(Qt::ElideNone);
    setExpanding(false);
    setDrawBase(false);
}

QSize EqualWidthTabBar::tabSizeHint(int index) const
{
    // Share the notebook's width out so the row ends exactly at its right edge.
    const int total = parentWidget() ? parentWidget()->width() : width();
    const int tabs = count();
    if (tabs <= 0)
        return QTabBar::tabSizeHint(index);
    const int width = total * (index + 1) / tabs - total * index / tabs;
    return QSize(width, kTabHeight);
}

QSize EqualWidthTabBar::minimumTabSizeHint(int index) const
{
    return tabSizeHint(index);
}
