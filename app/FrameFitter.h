// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QMargins>
#include <QObject>
#include <QPoint>
#include <QSize>

class QWidget;

// Once the window manager reports its frame, the client area is set so that frame and client
// together take the window's outer size, its frame's corner at the given place on the screen.
// Only a change of the frame refits; a size the user gives the window afterwards stays.
class FrameFitter : public QObject
{
    Q_OBJECT

public:
    FrameFitter(QWidget *form, QSize outerSize, QPoint outerPosition);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void fit();

    QWidget *m_form;
    QSize m_outerSize;
    QPoint m_outerPosition;
    QMargins m_fitted;
};
