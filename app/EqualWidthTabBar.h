// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QTabBar>

// The notebook's tab row: all tabs in one row of equal width spanning the notebook.
class EqualWidthTabBar : public QTabBar
{
    Q_OBJECT
public:
    explicit EqualWidthTabBar(QWidget *parent = nullptr);

    static constexpr int kTabHeight = 22;

protected:
    QSize tabSizeHint(int index) const override;
    QSize minimumTabSizeHint(int index) const override;
};
