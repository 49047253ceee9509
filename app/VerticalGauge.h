// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QWidget>

#include <chrono>

class QTimer;

// A vertical progress bar, red on aqua, filling from the bottom; no text, no border. A new value
// is drawn only when it moves the bar by a pixel, at most once a frame however fast the values
// come, and the last one always.
class VerticalGauge : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(int MaxValue READ MaxValue WRITE setMaxValue)
    Q_PROPERTY(int Progress READ Progress WRITE setProgress)
public:
    explicit VerticalGauge(QWidget *parent = nullptr);
    int MaxValue() const { return m_max; }
    // A maximum below the progress takes the progress down with it; negative ones are ignored.
    void setMaxValue(int value);
    int Progress() const { return m_progress; }
    // Values outside 0..MaxValue are ignored.
    void setProgress(int value);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    static constexpr std::chrono::milliseconds kFrameInterval{16};

    int filledHeight() const;
    // The rows that differ between the bar drawn last and the bar now.
    QRect staleRows() const;
    // After a change of the bar's height: drawn a frame after the last drawing, or at once.
    void drawSoon();

    QTimer *m_frame = nullptr;
    std::chrono::steady_clock::time_point m_paintedAt;
    // The bar's height in the last drawing; none yet before the first.
    int m_drawnHeight = -1;
    int m_max = 100;
    int m_progress = 0;
};
