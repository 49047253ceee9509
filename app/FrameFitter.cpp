// SPDX-License-Identifier: GPL-3.0-or-later
#include "FrameFitter.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <QWindow>

// Watches a window through an event filter and, whenever it is shown, moved or resized, compares
// its reported frame margins with the last ones fitted. New margins lead to a resize and a move
// where needed; unchanged ones leave the window alone. The form is also the QObject parent, so the
// fitter is destroyed with it.
FrameFitter::FrameFitter(QWidget *form, QSize outerSize, QPoint outerPosition)
    : QObject(form)
    , m_form(form)
    , m_outerSize(outerSize)
    , m_outerPosition(outerPosition)
{
    form->installEventFilter(this);
}

bool FrameFitter::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_form) {
        switch (event->type()) {
        case QEvent::Show:
            // Some window managers add their frame without moving or resizing the client.
            for (int delay : {50, 200, 600, 1500})
                QTimer::singleShot(delay, this, [this] { fit(); });
            fit();
            break;
        case QEvent::Move:
        case QEvent::Resize:
            fit();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

void FrameFitter::fit()
{
    QWindow *window = m_form->windowHandle();
    if (!window || !m_form->isVisible())
        return;
    const QMargins frame = window->frameMargins();
    // A null frame is not stored, so a later event tries again. The resize and move below can
    // re-enter here through the filter; storing the frame before them ends that.
    if (frame.isNull() || frame == m_fitted)
        return;
    m_fitted = frame;
    // An outer 800 x 600 with margins of 4 left, right and bottom and 30 on top leaves 792 x 566.
    const QSize client(m_outerSize.width() - frame.left() - frame.right(),
                       m_outerSize.height() - frame.top() - frame.bottom());
    if (m_form->size() != client)
        m_form->resize(client);
    if (m_form->pos() != m_outerPosition)
        m_form->move(m_outerPosition);
}
