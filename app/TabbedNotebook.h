// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QFont>
#include <QPoint>
#include <QTabWidget>

// A stack of pages with one tab per page; the tab captions have a font of their own.
class TabbedNotebook : public QTabWidget
{
    Q_OBJECT
    Q_PROPERTY(QFont TabFont READ TabFont WRITE setTabFont)
    Q_PROPERTY(int TabFontPixelSize READ TabFontPixelSize WRITE setTabFontPixelSize)
public:
    explicit TabbedNotebook(QWidget *parent = nullptr);

    QFont TabFont() const;
    void setTabFont(const QFont &font);
    // The form description has no pixel sizes in its fonts, so the tab font's comes apart.
    int TabFontPixelSize() const { return m_tabPixelSize; }
    void setTabFontPixelSize(int pixels);

    // Where the pages' client area starts inside the notebook.
    static constexpr QPoint kPageOrigin{5, 26};
    static constexpr int kPageMargin = 5;
    static constexpr int kPaneTop = 20;

private:
    int m_tabPixelSize = -1;
};
