// SPDX-License-Identifier: GPL-3.0-or-later
#include "HatchedShape.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

HatchedShape::HatchedShape(QWidget *parent)
    : QWidget(parent)
{
}

void HatchedShape::setBrushColor(const QColor &color)
{
    m_brushColor = color;
    update();
}

void HatchedShape::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRectF area = rect();
    const qreal corner = std::min(area.width(), area.height()) / 4.0;
    QPainterPath figure;
    figure.addRoundedRect(area, corner, corner);
    painter.setClipPath(figure);
    // Horizontal hatching every 8 pixels, the first line through the middle of a thin bar.
    painter.setPen(QPen(m_brushColor, 0));
    constexpr int kHatchStep = 8;
    for (int y = (height() / 2) % kHatchStep; y < height(); y += kHatchStep)
        painter.drawLine(0, y, width() - 1, y);
}
