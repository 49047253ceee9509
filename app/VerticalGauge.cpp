// SPDX-License-Identifier: GPL-3.0-or-later
#include "VerticalGauge.h"

#include <QColor>
#include <QPaintEvent>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cstdlib>

namespace {
const QColor kGaugeBack{0x00, 0xFF, 0xFF};
const QColor kGaugeBar{0xFF, 0x00, 0x00};
} // namespace

VerticalGauge::VerticalGauge(QWidget *parent)
    : QWidget(parent)
    , m_frame(new QTimer(this))
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    // An upload moves the bar at every byte; the screen shows at most one frame of it. The
    // window may still draw the gauge in between, when it is exposed or restyled.
    m_frame->setObjectName(QStringLiteral("frameTimer"));
    m_frame->setSingleShot(true);
    m_frame->setTimerType(Qt::PreciseTimer);
    connect(m_frame, &QTimer::timeout, this, [this] {
        // Values that went and came back within the frame leave the bar as it is drawn; else
        // only the rows between the drawn top and the new one change.
        if (filledHeight() != m_drawnHeight)
            update(staleRows());
    });
}

QRect VerticalGauge::staleRows() const
{
    const int filled = filledHeight();
    if (m_drawnHeight < 0)
        return rect();
    return {0, height() - std::max(filled, m_drawnHeight), width(), std::abs(filled - m_drawnHeight)};
}

int VerticalGauge::filledHeight() const
{
    if (m_max <= 0 || m_progress <= 0)
        return 0;
    return int(qint64(height()) * m_progress / m_max);
}

void VerticalGauge::drawSoon()
{
    if (m_frame->isActive())
        return;
    using namespace std::chrono;
    const auto since = steady_clock::now() - m_paintedAt;
    const auto wait = since >= kFrameInterval ? milliseconds(0) : ceil<milliseconds>(kFrameInterval - since);
    m_frame->start(wait);
}

void VerticalGauge::setMaxValue(int value)
{
    if (value < 0 || value == m_max)
        return;
    m_max = value;
    m_progress = std::min(m_progress, m_max);
    if (filledHeight() != m_drawnHeight)
        drawSoon();
}

void VerticalGauge::setProgress(int value)
{
    if (value < 0 || value > m_max || value == m_progress)
        return;
    m_progress = value;
    if (filledHeight() != m_drawnHeight)
        drawSoon();
}

void VerticalGauge::paintEvent(QPaintEvent *event)
{
    m_paintedAt = std::chrono::steady_clock::now();
    // A drawing of part of the gauge, as an expose asks for, may leave stale rows elsewhere.
    if (event->region().contains(staleRows()))
        m_drawnHeight = filledHeight();
    QPainter painter(this);
    painter.fillRect(rect(), kGaugeBack);
    const int filled = filledHeight();
    if (filled <= 0)
        return;
    painter.fillRect(QRect(0, height() - filled, width(), filled), kGaugeBar);
}
