// SPDX-License-Identifier: GPL-3.0-or-later
#include "VerticalGauge.h"

#include <QColor>
#include <QPainter>

#include <algorithm>

namespace {
const QColor kGaugeBack{0x00, 0xFF, 0xFF};
const QColor kGaugeBar{0xFF, 0x00, 0x00};
} // namespace

VerticalGauge::VerticalGauge(QWidget *parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void VerticalGauge::setMaxValue(int value)
{
    if (value < 0 || value == m_max)
        return;
    m_max = value;
    m_progress = std::min(m_progress, m_max);
    update();
}

void VerticalGauge::setProgress(int value)
{
    if (value < 0 || value > m_max || value == m_progress)
        return;
    m_progress = value;
    update();
}

void VerticalGauge::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), kGaugeBack);
    if (m_max <= 0 || m_progress <= 0)
        return;
    const int filled = int(qint64(height()) * m_progress / m_max);
    painter.fillRect(QRect(0, height() - filled, width(), filled), kGaugeBar);
}
